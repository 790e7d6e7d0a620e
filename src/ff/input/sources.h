// SPDX-License-Identifier: GPL-3.0-or-later
// What a run keeps about its inputs: one SourceFile per opened input (the demuxer, its reader and the
// file's time window) and one SourceStream per stream of it (decoding, the stream's clock, the settings
// resolved from the command line, subtitle state and tallies). The run owns both in its tables.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ff/input/av_ptr.h"
#include "ff/input/stream_times.h"
#include "ff/input/subtitle_canvas.h"
#include "ff/libav_owned.h"

struct GraphInput;
struct FileOptions;
struct OutputTrack;

namespace castora::input {
class StreamDecoder;
class FileReader;
}  // namespace castora::input

// Who needs a stream's frames decoded (bits of SourceStream::Decoding::wanted_by).
inline constexpr int kDecodeForEncoder = 1;  // an output stream encodes them directly (subtitles)
inline constexpr int kDecodeForFilter = 2;   // a filter graph takes them

struct StreamDecoderRelease {
    void operator()(castora::input::StreamDecoder* decoder) const;
};
struct FileReaderRelease {
    void operator()(castora::input::FileReader* reader) const;
};

// the demuxer and the input's I/O go together
using DemuxerClose = LibavRelease<AVFormatContext, avformat_close_input>;
using CodecContextPtr = LibavOwned<AVCodecContext, avcodec_free_context>;

struct SourceStream {
    int file = 0;                         // index of its file in the run's table
    AVStream* stream = nullptr;           // owned by the file's demuxer
    bool unused = true;                   // no output or graph takes it: its packets are dropped on reading
    int discard_option = AVDISCARD_NONE;  // -discard, for the demuxer

    // The decoding side; `worker` exists once the stream is decoded or copied.
    struct Decoding {
        int wanted_by = 0;  // kDecodeForEncoder | kDecodeForFilter
        const AVCodec* codec = nullptr;
        CodecContextPtr context;
        AVDictionary* options = nullptr;  // codec options for this stream, left over after the open
        std::unique_ptr<castora::input::StreamDecoder, StreamDecoderRelease> worker;
        bool produced = false;  // a frame came out at least once
        std::string hwaccel;    // -hwaccel: empty, "none", "auto" or a device type
        std::string hwaccel_device;
        AVCodecContext* ctx() const { return context.get(); }
        Decoding() = default;
        Decoding(const Decoding&) = delete;
        Decoding& operator=(const Decoding&) = delete;
        ~Decoding() { av_dict_free(&options); }
    } decoding;

    // What the command line set for this stream, by who reads it.
    struct Settings {
        // the decoder (and the copies and graphs for the rate)
        AVRational forced_rate{0, 0};      // -r on the input
        int field_order = -1;              // -top: -1 keeps the decoder's
        int layout_guess_limit = INT_MAX;  // -guess_layout_max: most channels a layout is guessed for
        // the filter graphs
        int autorotate = 1;
        int reinit_filters = -1;  // -reinit_filter: 0 keeps a built graph when the frames change
        // the subtitle decoding
        int fix_sub_duration = 0;
    } settings;

    // Where the stream stands (published by its decoder and read by the reader and the copies).
    castora::input::StreamClock clock;
    int64_t read_start = 0;                // wall clock when reading began (microseconds), for -readrate
    int64_t audio_carry = AV_NOPTS_VALUE;  // rounding carried between decoded audio frames
    int64_t last_frame_samples = 0;        // of the last decoded audio frame

    castora::input::SubtitleCanvas canvas;  // when graphs take the subtitles as video
    castora::input::SubtitleDurationFix sub_duration_fix;
    std::vector<GraphInput*> graph_inputs;  // the filter graph inputs fed from this stream

    struct Tally {
        uint64_t bytes = 0;  // of packets read
        uint64_t packets = 0;
        uint64_t frames = 0;  // decoded
        uint64_t samples = 0;
    } tally;
};

struct SourceFile {
    std::unique_ptr<AVFormatContext, DemuxerClose> demuxer;
    int first_stream = 0;  // its streams' place in the run's stream table
    int stream_count = 0;  // streams found when the file was opened

    // The file's window on the run's time line (microseconds).
    struct Window {
        int64_t itsoffset = 0;           // -itsoffset as given
        int64_t shift = 0;               // added to every time stamp read
        int64_t start = AV_NOPTS_VALUE;  // -ss
        int64_t length = INT64_MAX;      // -t / -to
        int accurate_seek = 1;
    } window;

    bool ended = false;    // nothing more to read
    bool waiting = false;  // the last read found nothing ready

    // Reading: the reader (its thread, queue and time-stamp repairs) and what it shares with the run.
    float read_rate = 0;  // -readrate or -re: a multiple of the native rate; 0 for as fast as possible
    int queue_size = -1;  // -thread_queue_size
    // declared after the demuxer so that it goes first: its thread reads from it
    std::unique_ptr<castora::input::FileReader, FileReaderRelease> reader;
    std::atomic<int> stop_reading{0};  // the run is ending: the reader gives up even when idle
};

// Opening and reading (input/open_input.cpp, input/reader.cpp). step_input_file reads and handles one
// packet of a file: AVERROR(EAGAIN) when nothing could be read now or the file has ended.
int open_source_file(FileOptions* o, const char* filename);
int start_readers();
void stop_readers();
int step_input_file(int file_index);
int any_input_waiting();
void clear_input_waits();

// run_records.cpp: the input stream a track is fed from directly; null for a complex graph's output.
SourceStream* source_stream_of(OutputTrack* ost);

// Decoding and copying (input/decoder.cpp): a null packet drains the stream's decoder.
int open_stream_decoder(SourceStream* ist, std::string* error);
int handle_input_packet(SourceStream* stream, const AVPacket* packet, int keep_open);

// Subtitles (ffmpeg_sub.cpp): decoding, and the stream's canvas in the run's graphs. A graph input built
// on the canvas takes its picture size; what was decoded before then is shown once the graph is built;
// every packet read from a file moves the canvases of its subtitle streams on to the packet's time.
int decode_subtitle(SourceStream* stream, const AVPacket* packet, int* produced, int* failed);
int attach_canvas(SourceStream& ist, GraphInput& input);
int show_kept_subtitles(SourceStream& ist);
void close_canvas(SourceStream& ist);
void tick_canvases(const SourceFile& file, const SourceStream& from, int64_t pts);
