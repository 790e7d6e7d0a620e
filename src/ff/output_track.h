// SPDX-License-Identifier: GPL-3.0-or-later
// The output side's records: an output file being muxed (MuxOutput) and each of its tracks (OutputTrack),
// with what a track keeps between packets and frames: muxing state (held packets, DTS repair, copy start)
// and encoding state (frame-rate conversion, key frames, the last frame).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
}

#include "ff/forced_keyframes.h"
#include "ff/input/sources.h"  // CodecContextPtr
#include "ff/libav_owned.h"
#include "ff/frame_rate_mode.h"
#include "ff/mux_dts_repair.h"
#include "ff/mux_hold_queue.h"

using FramePtr = LibavOwned<AVFrame, av_frame_free>;

struct OutputSideState {
    MuxHoldQueue held;
    MuxDtsRepair dts_repair;
    // A copy starts at its first accepted input packet; bitstream filters may give it out later.
    bool copy_started = false;
    bool filters_drained = false;  // the bitstream filters were told that no packet follows

    // encoded video
    FrameRateConverter rate;  // settled when the encoder is set up
    ForcedKeyframes keyframes;
    FramePtr last_frame;  // the last filtered frame, for the copies the next one may need
    FramePtr filtered;    // reused for every frame taken from the filter graph
};

struct GraphOutput;
struct SourceStream;

// The libav objects a track keeps for the whole run.
using TrackPacketPtr = LibavOwned<AVPacket, av_packet_free>;
using BitstreamFilterPtr = LibavOwned<AVBSFContext, av_bsf_free>;
using CodecParametersPtr = LibavOwned<AVCodecParameters, avcodec_parameters_free>;

// The track's encoder: the codec and its context, what it was opened with, and where its output stands.
struct TrackEncoder {
    const AVCodec* codec = nullptr;
    CodecContextPtr ctx;    // also carries a copied stream's parameters to the muxer
    TrackPacketPtr packet;  // reused for every packet taken from the encoder
    AVDictionary* options = nullptr;
    AVDictionary* scale_options = nullptr;
    AVDictionary* resample_options = nullptr;
    AVRational asked_time_base{0, 0};  // -enc_time_base
    int64_t next_pts = 0;              // the next frame's stamp, in the encoder's time base
    int64_t first_pts = 0;
    int frames_sent = 0;
    std::string pass_log_prefix;           // -passlogfile
    FILE* pass_log = nullptr;              // first pass: the statistics written
    std::vector<uint8_t> subtitle_buffer;  // an encoded subtitle before it becomes a packet
};

// The options given for the track, resolved for its stream.
struct TrackOptions {
    std::string filters;  // -vf/-af/-filter, or the null filter
    std::string disposition;
    int64_t max_frames = INT64_MAX;
    // limits of the packets held until the file's header is written
    int max_held_packets = 128;
    size_t held_bytes_threshold = 50 * 1024 * 1024;

    // video
    int fps_mode = kFpsModeAuto;      // -fps_mode of this stream, else -vsync
    AVRational frame_rate{0, 0};      // -r
    AVRational max_frame_rate{0, 0};  // -fpsmax
    AVRational aspect{0, 0};          // -aspect
    std::string forced_keyframes;
    bool keep_pix_fmt = false;
    bool autoscale = true;
    int top_field_first = -1;
    bool force_fps = false;

    // audio
    std::string apad;
    std::string pan;  // -map_channel on a complex graph's output: pan arguments

    // stream copy
    int copy_prior_start = -1;
    bool copy_initial_nonkeyframes = false;
};

// Figures for the progress line and the end-of-run report.
struct TrackTotals {
    uint64_t bytes = 0;
    uint64_t packets = 0;
    uint64_t frames = 0;
    uint64_t samples = 0;
    int quality = 0;       // of the last encoded packet
    int picture_type = 0;  // of the last encoded packet
    int64_t sse[4]{};      // per plane, for -psnr
};

// kTrackEncoderDone / kTrackMuxerDone in OutputTrack::ended: what no longer takes data.
inline constexpr int kTrackEncoderDone = 1;
inline constexpr int kTrackMuxerDone = 2;

// One stream of an output file, encoded from a filter graph's output or copied from an input stream.
struct OutputTrack {
    int file_no = 0;     // in the run's mux_outputs
    int track_no = 0;    // in its file
    int source_no = -1;  // in the run's input_streams; -1 when made by a complex graph or an attachment
    AVStream* stream = nullptr;
    SourceStream* sync_source = nullptr;  // the stream a -map sync reference names
    GraphOutput* graph_output = nullptr;
    std::string attachment;  // -attach: the file written as this stream
    bool encodes = false;
    bool copies = false;

    TrackEncoder coder;
    TrackOptions opt;

    // muxing
    AVRational mux_time_base{0, 1};
    int64_t last_mux_dts = AV_NOPTS_VALUE;
    BitstreamFilterPtr bitstream_filters;
    CodecParametersPtr copy_params;  // a copied stream's parameters as the input gives them
    int64_t copy_end = INT64_MIN;    // stream copy: the end of the packets copied so far (AV_TIME_BASE)
    bool constant_rate = false;      // encoded video whose every packet lasts one frame of the output rate
    OutputSideState out;

    // where the track stands
    bool ready = false;         // encoder opened or copy set up, and the stream's parameters known
    int setup_error = 0;        // a failed set-up is not tried again
    int ended = 0;              // kTrackEncoderDone | kTrackMuxerDone
    bool unavailable = false;   // cannot take data for now (its graph waits on another input)
    bool inputs_ended = false;  // every input of its graph is at its end before the track was set up

    TrackTotals totals;
    ~OutputTrack();
};

// An output file: its muxer context and the limits that apply to all its tracks.
struct MuxOutput {
    AVFormatContext* muxer = nullptr;
    AVDictionary* muxer_options = nullptr;
    int header_written = 0;
    int first_track = 0;                 // in the run's output_tracks
    int64_t duration_limit = INT64_MAX;  // -t, -to (microseconds)
    int64_t start = AV_NOPTS_VALUE;      // -ss
    uint64_t size_limit = UINT64_MAX;    // -fs
    int shortest = 0;                    // -shortest
    ~MuxOutput();
};
