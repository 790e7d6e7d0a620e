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
#include "ff/frame_rate_mode.h"
#include "ff/mux_dts_repair.h"
#include "ff/mux_hold_queue.h"

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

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

struct OutputTrack {
    int file_index = 0;
    int index = 0;
    int source_index = -1;
    AVStream* st = nullptr;
    int encoding_needed = 0;
    int frame_number = 0;
    InputStream* sync_ist = nullptr;
    int64_t sync_opts = 0;  // next output pts in encoder time base
    int64_t first_pts = 0;
    int64_t last_mux_dts = AV_NOPTS_VALUE;
    AVRational mux_timebase{0, 1};
    AVRational enc_timebase{0, 0};
    AVBSFContext* bsf_ctx = nullptr;
    AVCodecContext* enc_ctx = nullptr;
    AVCodecParameters* ref_par = nullptr;
    const AVCodec* enc = nullptr;
    int64_t max_frames = INT64_MAX;
    AVPacket* pkt = nullptr;

    AVRational frame_rate{0, 0};
    AVRational max_frame_rate{0, 0};
    int vsync_method = kFpsModeAuto;  // -fps_mode of this stream, else -vsync
    int is_cfr = 0;
    int force_fps = 0;
    int top_field_first = -1;
    int autoscale = 1;
    int keep_pix_fmt = 0;
    AVRational frame_aspect_ratio{0, 0};

    // forced key frames
    std::string forced_keyframes;

    GraphOutput* filter = nullptr;
    std::string avfilter;
    std::string channel_map_pan;  // -map_channel on a complex graph's output: pan arguments
    std::string apad;

    AVDictionary* encoder_opts = nullptr;
    AVDictionary* sws_dict = nullptr;
    AVDictionary* swr_opts = nullptr;
    int finished = 0;  // kTrackEncoderDone | kTrackMuxerDone
    int unavailable = 0;
    int stream_copy = 0;
    int initialized = 0;
    int init_error = 0;  // a failed initialisation is not tried again
    int inputs_done = 0;
    std::string attachment_filename;
    int copy_initial_nonkeyframes = 0;
    int copy_prior_start = -1;
    std::string disposition;
    std::string logfile_prefix;
    FILE* logfile = nullptr;
    std::vector<uint8_t> subtitle_out;  // encoded subtitle before it becomes a packet

    uint64_t data_size = 0;
    uint64_t packets_written = 0;
    uint64_t frames_encoded = 0;
    uint64_t samples_encoded = 0;
    int quality = 0;
    int pict_type = 0;
    int64_t error[4] = {0, 0, 0, 0};

    // limits of the packets held for the file's header
    int max_muxing_queue_size = 128;
    size_t muxing_queue_data_threshold = 50 * 1024 * 1024;
    OutputSideState out;

    int64_t last_pts_for_stop = AV_NOPTS_VALUE;
    int64_t copy_end = INT64_MIN;  // stream copy: the end of the packets copied so far (AV_TIME_BASE)
    ~OutputTrack();
};

// OutputTrack::finished: what no longer takes data.
inline constexpr int kTrackEncoderDone = 1;
inline constexpr int kTrackMuxerDone = 2;

struct MuxOutput {
    AVFormatContext* ctx = nullptr;
    AVDictionary* opts = nullptr;
    int ost_index = 0;
    int64_t recording_time = INT64_MAX;
    int64_t start_time = AV_NOPTS_VALUE;
    uint64_t limit_filesize = UINT64_MAX;
    int shortest = 0;
    int header_written = 0;
    ~MuxOutput();
};
