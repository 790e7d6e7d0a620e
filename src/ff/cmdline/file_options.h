// SPDX-License-Identifier: GPL-3.0-or-later
// What the command line asks of the run: the values given for one input or output file (with their
// stream specifiers), the -map and -map_channel requests, and the settings that hold for the whole run.
#pragma once

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

struct FileRequest;

// One value of a per-stream option as typed: "-b:v:1 300k" gives scope "v:1". The value is kept in the
// form the option's kind reads (text, int, int64, float, double); the others stay at zero.
struct ScopedValue {
    std::string scope;  // stream specifier; empty for every stream
    std::string text;
    int as_int = 0;
    int64_t as_int64 = 0;
    float as_float = 0;
    double as_double = 0;
};

// A file and stream index pair; -1 where the request leaves it open.
struct StreamRef {
    int file = -1;
    int stream = -1;
};

// One stream chosen by -map: an input stream (with the stream whose clock it follows), or the output of
// a complex filter graph named by its label.
struct MapEntry {
    bool excluded = false;  // a later negative map took it back
    StreamRef source;
    StreamRef sync;
    std::string graph_output;
};

// One -map_channel request: a channel of an input stream (or a silent one when from.file is -1) for the
// output streams that `to` selects (every audio stream of the file when it is left open).
struct ChannelPick {
    StreamRef from;
    int channel = -1;
    StreamRef to;
};

// The options given for one input or output file, with the defaults of a file that has none.
struct FileOptions {
    FileRequest* group = nullptr;  // the file as read from the command line; owns its libav dictionaries

    std::string format_name;  // -f
    int bitexact = 0;
    // -vn, -an, -sn, -dn
    struct Skips {
        int video = 0, audio = 0, subtitle = 0, data = 0;
    } without;

    // -ss, -sseof, -t, -to (microseconds)
    struct Span {
        int64_t start = AV_NOPTS_VALUE;
        int64_t start_from_end = AV_NOPTS_VALUE;
        int64_t duration = INT64_MAX;
        int64_t stop = INT64_MAX;
    } span;

    struct InputSide {
        int seek_by_timestamp = 0;
        int accurate_seek = 1;
        int64_t ts_offset = 0;  // -itsoffset
        int loop_count = 0;     // -stream_loop
        int native_rate = 0;    // -re
        float read_rate = 0;
        int queue_size = -1;  // -thread_queue_size; -1 for the reader's default
        int probe_streams = 1;
    } input;

    struct OutputSide {
        std::vector<MapEntry> maps;
        std::vector<ChannelPick> channel_picks;
        std::vector<std::string> attachments;
        std::vector<int> stream_ids;  // -streamid, by output stream index
        // set when a -map_metadata names that part, so the automatic copy leaves it alone
        int manual_global_tags = 0;
        int manual_stream_tags = 0;
        int manual_chapter_tags = 0;
        int chapters_from = INT_MAX;  // -map_chapters; INT_MAX for the first input with chapters
        uint64_t size_limit = UINT64_MAX;
        float preload = 0;
        float max_delay = 0.7f;
        int shortest = 0;
    } output;

    // per-stream values, in the order given; the last one whose specifier matches a stream wins
    struct StreamValues {
        std::vector<ScopedValue> codec;
        std::vector<ScopedValue> channels;
        std::vector<ScopedValue> sample_rate;
        std::vector<ScopedValue> frame_rate;
        std::vector<ScopedValue> max_frame_rate;
        std::vector<ScopedValue> frame_size;
        std::vector<ScopedValue> pixel_format;

        // inputs
        std::vector<ScopedValue> time_scale;
        std::vector<ScopedValue> dump_to;
        std::vector<ScopedValue> hwaccel;
        std::vector<ScopedValue> hwaccel_device;
        std::vector<ScopedValue> hwaccel_format;
        std::vector<ScopedValue> autorotate;
        std::vector<ScopedValue> rebuild_graph;
        std::vector<ScopedValue> fix_subtitle_end;
        std::vector<ScopedValue> canvas;
        std::vector<ScopedValue> layout_guess_limit;
        std::vector<ScopedValue> discard;

        // outputs
        std::vector<ScopedValue> tags;
        std::vector<ScopedValue> tag_sources;
        std::vector<ScopedValue> programs;
        std::vector<ScopedValue> frame_limit;
        std::vector<ScopedValue> bsf;
        std::vector<ScopedValue> codec_tag;
        std::vector<ScopedValue> sample_format;
        std::vector<ScopedValue> quality;
        std::vector<ScopedValue> forced_keys;
        std::vector<ScopedValue> exact_rate;
        std::vector<ScopedValue> aspect;
        std::vector<ScopedValue> rate_overrides;
        std::vector<ScopedValue> intra_matrix;
        std::vector<ScopedValue> inter_matrix;
        std::vector<ScopedValue> chroma_intra_matrix;
        std::vector<ScopedValue> field_order;
        std::vector<ScopedValue> preset;
        std::vector<ScopedValue> copy_leading_nonkey;
        std::vector<ScopedValue> copy_before_start;
        std::vector<ScopedValue> filter;
        std::vector<ScopedValue> filter_file;
        std::vector<ScopedValue> pass_number;
        std::vector<ScopedValue> pass_log;
        std::vector<ScopedValue> header_queue_packets;
        std::vector<ScopedValue> header_queue_bytes;
        std::vector<ScopedValue> pad_audio;
        std::vector<ScopedValue> disposition;
        std::vector<ScopedValue> time_base;
        std::vector<ScopedValue> encoder_time_base;
        std::vector<ScopedValue> autoscale;
        std::vector<ScopedValue> fps_mode;
    } by_stream;
};

// The options that hold for the whole run. A value given on one command line stays for the later runs
// of the process until another command line sets it again.
struct EngineSettings {
    // time stamps and sync
    int keep_timestamps = 0;  // -copyts
    int shift_to_zero = 0;
    int copy_time_base = -1;
    float ts_jump_limit = 10;
    float ts_error_limit = 3600 * 30;
    int audio_sync_mode = 0;
    float resample_drift_limit = 0.1f;
    int global_fps_mode = -1;  // -vsync (-1: automatic); a stream's -fps_mode overrides it
    float frame_drop_limit = 0;
    int input_sync = 0;

    // encoding and filtering
    int volume_scale = 256;
    int deinterlace_all = 0;
    int raw_sample_bits = 0;
    int all_intra = 0;
    int report_psnr = 0;
    int qp_hist_on = 0;
    int simple_graph_threads = 0;
    int graph_threads = 0;
    int auto_convert = 1;

    // input and output choices
    int overwrite_yes = 0;
    int overwrite_never = 0;
    int skip_unknown = 0;
    int pass_unknown = 0;
    int probe_streams_default = 1;
    int allow_recast = 0;

    // errors
    int stop_on_error = 0;
    int abort_conditions = 0;
    float error_rate_limit = 2.0f / 3;

    // what the run shows and writes besides its outputs
    int quiet_banner = 0;
    int show_stats = -1;
    int read_keys = 0;
    int bench_run = 0;
    int bench_each = 0;
    int dump_packets = 0;
    int dump_payload = 0;
    int trace_timestamps = 0;
    int vstats_format = 2;
    int64_t stats_interval = 500000;
    std::string vstats_path;
    std::string sdp_path;
    std::string progress_target;
    AVIOContext* progress_io = nullptr;
    FILE* vstats_out = nullptr;

    // counters kept across runs unless ffmpeg_main resets them
    uint64_t frames_duplicated = 0;  // never reset: the progress line shows the process total
    uint64_t frames_dropped = 0;     // reset per run
    uint64_t dup_warn_at = 1000;
    int sdp_pending = 1;

    // per run
    // fatal errors of the run so far: where the stock command would have ended, a caller that sees the
    // count move adds no message of its own to the one already logged
    int fatal_tally = 0;
    // decoder calls that gave a frame / that failed, over all inputs; -max_error_rate compares them
    uint64_t decode_tally[2] = {0, 0};
};

int fatal(int err);

// Whether a stream specifier selects the stream: 1 or 0, negative for a malformed specifier.
int spec_matches(AVFormatContext* s, AVStream* st, const char* spec);

// The value a per-stream option has for one stream: the last entry whose specifier selects it.
// Returns 1 with *out set, 0 when no entry selects the stream, negative after a malformed specifier.
// Several matching entries are allowed; the warning names the one that wins.
template <typename T>
int value_for_stream(const std::vector<ScopedValue>& given, AVFormatContext* s, AVStream* st,
                     const char* name, T ScopedValue::*slot, T* out) {
    const ScopedValue* winner = nullptr;
    bool overridden = false;
    for (const ScopedValue& v : given) {
        const int verdict = spec_matches(s, st, v.scope.c_str());
        if (verdict < 0)
            return fatal(verdict);
        if (verdict == 0)
            continue;
        overridden = overridden || winner != nullptr;
        winner = &v;
    }
    if (winner == nullptr)
        return 0;
    if (overridden) {
        std::string shown;
        if constexpr (std::is_same_v<T, std::string>)
            shown = winner->text;
        else
            shown = std::to_string(winner->*slot);
        av_log(
            nullptr, AV_LOG_WARNING,
            "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
            name, st->index, name, winner->scope.empty() ? "" : ":", winner->scope.c_str(), shown.c_str());
    }
    *out = winner->*slot;
    return 1;
}

// ffmpeg_opt.cpp: the option table, the whole command line, and lookups the stages share
int read_command_line(int argc, char** argv);
std::string text_for_type(const std::vector<ScopedValue>& given, const char* mediatype);
void log_file_error(const char* filename, int err);
const AVCodec* codec_by_name(const char* name, AVMediaType type, int encoder, int* err);
int warn_unused_codec_options(AVDictionary* codec_opts, int first_stream, int last_stream, bool output,
                              int file_index, const char* url);
int open_preset_file(const char* preset_name, int is_path, const char* codec_name, AVIOContext** s,
                     std::string* filename);
int open_avpreset_file(const char* preset_name, const char* codec_name, AVIOContext** s,
                       std::string* filename);
std::vector<std::string> read_text_lines(AVIOContext* s);
