// SPDX-License-Identifier: GPL-3.0-or-later
// The engine's shared structures: the run tables (input files and streams, output files and streams,
// filter graphs), the per-file options record and the one process-wide engine state.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/eval.h>
#include <libavutil/fifo.h>
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ff/cmdutils.h"
#include "ff/ffmpeg_filter.h"
#include "ff/output_stages.h"

#define ABORT_ON_FLAG_EMPTY_OUTPUT (1 << 0)
#define ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM (1 << 1)

// One (stream specifier, value) pair of a per-stream option.
struct SpecifierOpt {
    std::string specifier;
    std::string str;
    int i = 0;
    int64_t i64 = 0;
    float f = 0;
    double dbl = 0;
};

struct StreamMap {
    int disabled = 0;
    int file_index = -1;
    int stream_index = -1;
    int sync_file_index = -1;
    int sync_stream_index = -1;
    std::string linklabel;
};

struct AudioChannelMap {
    int file_idx = -1, stream_idx = -1, channel_idx = -1;
    int ofile_idx = -1, ostream_idx = -1;
};

// Values of the per-file and per-stream options of one file group, with the file defaults.
struct OptionsContext {
    OptionGroup* g = nullptr;

    // input and output
    int64_t start_time = AV_NOPTS_VALUE;
    int64_t start_time_eof = AV_NOPTS_VALUE;
    int seek_timestamp = 0;
    std::string format;

    std::vector<SpecifierOpt> codec_names;
    std::vector<SpecifierOpt> audio_channels;
    std::vector<SpecifierOpt> audio_sample_rate;
    std::vector<SpecifierOpt> frame_rates;
    std::vector<SpecifierOpt> max_frame_rates;
    std::vector<SpecifierOpt> frame_sizes;
    std::vector<SpecifierOpt> frame_pix_fmts;

    // input only
    int64_t input_ts_offset = 0;
    int loop = 0;
    int rate_emu = 0;
    float readrate = 0;
    int accurate_seek = 1;
    int thread_queue_size = -1;
    int find_stream_info = 1;
    std::vector<SpecifierOpt> ts_scale;
    std::vector<SpecifierOpt> dump_attachment;
    std::vector<SpecifierOpt> hwaccels;
    std::vector<SpecifierOpt> hwaccel_devices;
    std::vector<SpecifierOpt> hwaccel_output_formats;
    std::vector<SpecifierOpt> autorotate;

    // output only
    std::vector<StreamMap> stream_maps;
    std::vector<AudioChannelMap> audio_channel_maps;
    int metadata_global_manual = 0;
    int metadata_streams_manual = 0;
    int metadata_chapters_manual = 0;
    std::vector<std::string> attachments;
    int chapters_input_file = INT_MAX;
    int64_t recording_time = INT64_MAX;
    int64_t stop_time = INT64_MAX;
    uint64_t limit_filesize = UINT64_MAX;
    float mux_preload = 0;
    float mux_max_delay = 0.7f;
    int shortest = 0;
    int bitexact = 0;
    int video_disable = 0, audio_disable = 0, subtitle_disable = 0, data_disable = 0;
    std::vector<int> streamid_map;

    std::vector<SpecifierOpt> metadata;
    std::vector<SpecifierOpt> max_frames;
    std::vector<SpecifierOpt> bitstream_filters;
    std::vector<SpecifierOpt> codec_tags;
    std::vector<SpecifierOpt> sample_fmts;
    std::vector<SpecifierOpt> qscale;
    std::vector<SpecifierOpt> forced_key_frames;
    std::vector<SpecifierOpt> force_fps;
    std::vector<SpecifierOpt> frame_aspect_ratios;
    std::vector<SpecifierOpt> rc_overrides;
    std::vector<SpecifierOpt> intra_matrices;
    std::vector<SpecifierOpt> inter_matrices;
    std::vector<SpecifierOpt> chroma_intra_matrices;
    std::vector<SpecifierOpt> top_field_first;
    std::vector<SpecifierOpt> metadata_map;
    std::vector<SpecifierOpt> presets;
    std::vector<SpecifierOpt> copy_initial_nonkeyframes;
    std::vector<SpecifierOpt> copy_prior_start;
    std::vector<SpecifierOpt> filters;
    std::vector<SpecifierOpt> filter_scripts;
    std::vector<SpecifierOpt> reinit_filters;
    std::vector<SpecifierOpt> fix_sub_duration;
    std::vector<SpecifierOpt> canvas_sizes;
    std::vector<SpecifierOpt> pass;
    std::vector<SpecifierOpt> passlogfiles;
    std::vector<SpecifierOpt> max_muxing_queue_size;
    std::vector<SpecifierOpt> muxing_queue_data_threshold;
    std::vector<SpecifierOpt> guess_layout_max;
    std::vector<SpecifierOpt> apad;
    std::vector<SpecifierOpt> discard;
    std::vector<SpecifierOpt> disposition;
    std::vector<SpecifierOpt> program;
    std::vector<SpecifierOpt> time_bases;
    std::vector<SpecifierOpt> enc_time_bases;
    std::vector<SpecifierOpt> autoscale;
    std::vector<SpecifierOpt> fps_mode;
};

// The picture that shows a subtitle stream as video frames to a filter graph.
struct SubtitleCanvas {
    int w = 0, h = 0;              // from the pictures of the stream's file; used when the decoder has none
    AVFrame* frame = nullptr;      // the current picture; made when a graph input is configured
    int64_t last_pts = INT64_MIN;  // time of the last frame sent (stream time base)
    int64_t end_pts = INT64_MIN;   // when the shown subtitle ends
    int initialize = 1;            // nothing shown yet
    int ended = 0;                 // the graph inputs got their end of stream
    std::deque<AVSubtitle> queue;  // subtitles decoded before the graph was configured
    SubtitleCanvas() = default;
    SubtitleCanvas(const SubtitleCanvas&) = delete;
    SubtitleCanvas& operator=(const SubtitleCanvas&) = delete;
    ~SubtitleCanvas();
};

// A decoded subtitle kept back by -fix_sub_duration until the next one shows how long it may last.
struct HeldSubtitle {
    bool present = false;
    AVSubtitle sub{};
    HeldSubtitle() = default;
    HeldSubtitle(const HeldSubtitle&) = delete;
    HeldSubtitle& operator=(const HeldSubtitle&) = delete;
    ~HeldSubtitle() { avsubtitle_free(&sub); }
};

namespace castora::input {
class StreamDecoder;
class FileReader;
}  // namespace castora::input
struct StreamDecoderRelease {
    void operator()(castora::input::StreamDecoder* decoder) const;
};
struct FileReaderRelease {
    void operator()(castora::input::FileReader* reader) const;
};

struct InputStream {
    int file_index = 0;
    AVStream* st = nullptr;
    int discard = 1;
    int user_set_discard = AVDISCARD_NONE;
    int decoding_needed = 0;  // DECODING_FOR_OST | DECODING_FOR_FILTER
    const AVCodec* dec = nullptr;
    AVCodecContext* dec_ctx = nullptr;
    std::unique_ptr<castora::input::StreamDecoder, StreamDecoderRelease> decoder;

    int64_t start = 0;  // time when read started
    int64_t next_dts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t next_pts = AV_NOPTS_VALUE;
    int64_t pts = AV_NOPTS_VALUE;
    int64_t filter_in_rescale_delta_last = AV_NOPTS_VALUE;
    int64_t nb_samples = 0;
    int saw_first_ts = 0;
    AVDictionary* decoder_opts = nullptr;
    AVRational framerate{0, 0};
    int top_field_first = -1;
    int guess_layout_max = INT_MAX;
    int autorotate = 1;
    int fix_sub_duration = 0;
    int reinit_filters = -1;
    SubtitleCanvas canvas;
    HeldSubtitle held_sub;
    std::vector<GraphInput*> filters;
    int got_output = 0;
    int dr1 = 0;

    uint64_t data_size = 0;
    uint64_t nb_packets = 0;
    uint64_t frames_decoded = 0;
    uint64_t samples_decoded = 0;
    int64_t last_pkt_repeat_pict = 0;
    int decode_errors = 0;
    int last_key = 0;  // the last decoded video frame was a key frame

    std::string hwaccel;  // -hwaccel: empty, "none", "auto" or a device type
    std::string hwaccel_device;
    ~InputStream();
};

struct InputFile {
    AVFormatContext* ctx = nullptr;
    int eof_reached = 0;
    int eagain = 0;
    int ist_index = 0;
    int64_t input_ts_offset = 0;
    int64_t ts_offset = 0;
    int64_t start_time = AV_NOPTS_VALUE;
    int seek_timestamp = 0;
    int64_t recording_time = INT64_MAX;
    int nb_streams = 0;
    float readrate =
        0;  // -readrate or -re: read at this multiple of the native rate; 0 for as fast as possible
    int accurate_seek = 1;

    // reading: the reader (its thread, queue and time-stamp repairs) and what it shares with the run
    std::unique_ptr<castora::input::FileReader, FileReaderRelease> reader;
    std::atomic<int> thread_stop{0};  // the run is ending: the reader gives up even when idle
    int thread_queue_size = -1;
    ~InputFile();
};

#define DECODING_FOR_OST 1
#define DECODING_FOR_FILTER 2

// Everything the engine keeps: option globals, run tables, counters and what carries over between runs.
struct Engine {
    // run tables; emptied by engine_cleanup
    std::vector<std::unique_ptr<InputFile>> input_files;
    std::vector<std::unique_ptr<InputStream>> input_streams;
    std::vector<std::unique_ptr<MuxOutput>> mux_outputs;
    std::vector<std::unique_ptr<OutputTrack>> output_tracks;
    std::vector<std::unique_ptr<FilterNetwork>> filter_networks;

    // option globals: keep the last value given, across runs
    float audio_drift_threshold = 0.1f;
    float dts_delta_threshold = 10;
    float dts_error_threshold = 3600 * 30;
    int audio_volume = 256;
    int audio_sync_method = 0;
    int video_sync_method = kFpsModeAuto;
    float frame_drop_threshold = 0;
    int do_deinterlace = 0;
    int do_benchmark = 0;
    int do_benchmark_all = 0;
    int do_hex_dump = 0;
    int do_pkt_dump = 0;
    int copy_ts = 0;
    int start_at_zero = 0;
    int copy_tb = -1;
    int debug_ts = 0;
    int exit_on_error = 0;
    int abort_on_flags = 0;
    int print_stats = -1;
    int qp_hist = 0;
    int stdin_interaction = 0;
    int frame_bits_per_raw_sample = 0;
    float max_error_rate = 2.0f / 3;
    int filter_nbthreads = 0;
    int filter_complex_nbthreads = 0;
    int vstats_version = 2;
    int auto_conversion_filters = 1;
    int file_overwrite = 0;
    int no_file_overwrite = 0;
    int do_psnr = 0;
    int input_sync = 0;
    int intra_only = 0;
    int ignore_unknown_streams = 0;
    int copy_unknown_streams = 0;
    int find_stream_info = 1;
    int hide_banner = 0;
    int recast_media = 0;
    int64_t stats_period = 500000;
    std::string vstats_filename;
    std::string sdp_filename;
    std::string progress_url;
    AVIOContext* progress_avio = nullptr;
    FILE* vstats_file = nullptr;

    // carried over between runs, except where ffmpeg_main resets them
    uint64_t dup_frames = 0;   // never reset: the progress line shows the process total
    uint64_t drop_frames = 0;  // reset per run
    uint64_t dup_warning = 1000;
    int want_sdp = 1;

    // per run
    // fatal errors of the run so far: where the stock command would have ended, a caller that sees the
    // count move adds no message of its own to the one already logged
    int fatal_errors = 0;
    // decoder calls that gave a frame / that failed, over all inputs; -max_error_rate compares them
    uint64_t decode_error_stat[2] = {0, 0};
};

Engine& engine();

// Exit status of a run whose decoding errors passed -max_error_rate (the stock command's status).
inline constexpr int kExitDecodingErrors = 69;

// ffmpeg.cpp, libav_helpers.cpp, run_records.cpp, run_benchmark.cpp: the run and helpers for every stage
const char* av_err(int err);
const char* ts2str(int64_t ts);  // timestamp texts for trace lines; a few may be used in one call
const char* ts2timestr(int64_t ts, const AVRational* tb);
int fatal(int err = AVERROR(EINVAL));  // ends the run (engine_exit(1)) and returns err
inline constexpr AVRational time_base_q = {1, AV_TIME_BASE};
void mark_run_failed();
// -benchmark_all: "bench:" with the user, system and real microseconds since the previous call, and the
// task; a null task only starts the next measurement.
void update_benchmark(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int io_interrupt_check(void* opaque);
InputStream* get_input_stream(OutputTrack* ost);
int check_avoptions(AVDictionary* m);
void remove_avoptions(AVDictionary** a, AVDictionary* b);
int guess_input_channel_layout(InputStream* ist);

// input/open_input.cpp, input/reader.cpp
int open_input(OptionsContext* o, const char* filename);
int init_input_threads();
void free_input_threads();
int process_input(int file_index);
int got_eagain();
void reset_eagain();

// input/decoder.cpp
int init_input_stream(InputStream* ist, std::string* error);
int process_input_packet(InputStream* ist, const AVPacket* pkt, int no_eof);

// setup/: output files and their streams
int add_output_file(OptionsContext* o, const char* filename);
int assert_file_overwrite(const char* filename);
int add_stream_map(OptionsContext* o, const char* arg);  // one -map argument

// ffmpeg_opt.cpp
const OptionDef* engine_option_table();
#define engine_options (engine_option_table())
int parse_engine_options(int argc, char** argv);
void engine_options_reset_file_record(OptionsContext* o);
std::string get_specified_str(OptionsContext* o, const std::vector<SpecifierOpt>& list, AVFormatContext* s,
                              AVStream* st, const char* name);
void print_error(const char* filename, int err);
std::string match_per_type(const std::vector<SpecifierOpt>& list, const char* mediatype);
const AVCodec* find_codec(const char* name, AVMediaType type, int encoder, int* err);
int check_unused_codec_options(AVDictionary* codec_opts, int first_stream, int last_stream, bool output,
                               int file_index, const char* url);
int get_preset_file(const char* preset_name, int is_path, const char* codec_name, AVIOContext** s,
                    std::string* filename);
int get_avpreset_file(const char* preset_name, const char* codec_name, AVIOContext** s,
                      std::string* filename);
std::vector<std::string> read_lines(AVIOContext* s);
// Resolves a per-stream option for one stream: the last matching (specifier, value) pair wins.
// Returns 1 when a value was found, 0 when none matched, negative after a malformed specifier.
template <typename T>
int match_per_stream(const std::vector<SpecifierOpt>& list, AVFormatContext* s, AVStream* st,
                     const char* name, T SpecifierOpt::*member, T* out) {
    const SpecifierOpt* last = nullptr;
    int matches = 0;
    for (const SpecifierOpt& so : list) {
        int ret = match_stream_specifier(s, st, so.specifier.c_str());
        if (ret < 0)
            return fatal(ret);
        if (ret > 0) {
            last = &so;
            matches++;
        }
    }
    if (!last)
        return 0;
    if (matches > 1) {
        std::string val;
        if constexpr (std::is_same_v<T, std::string>)
            val = last->str;
        else
            val = std::to_string(last->*member);
        av_log(
            nullptr, AV_LOG_WARNING,
            "Multiple %s options specified for stream %d, only the last option '-%s%s%s %s' will be used.\n",
            name, st->index, name, last->specifier.empty() ? "" : ":", last->specifier.c_str(), val.c_str());
    }
    *out = last->*member;
    return 1;
}

#define MATCH_STR(list, name, ctx, st, out) \
    match_per_stream<std::string>(o->list, ctx, st, name, &SpecifierOpt::str, out)
#define MATCH_INT(list, name, ctx, st, out) \
    match_per_stream<int>(o->list, ctx, st, name, &SpecifierOpt::i, out)
#define MATCH_I64(list, name, ctx, st, out) \
    match_per_stream<int64_t>(o->list, ctx, st, name, &SpecifierOpt::i64, out)
#define MATCH_DBL(list, name, ctx, st, out) \
    match_per_stream<double>(o->list, ctx, st, name, &SpecifierOpt::dbl, out)

// ffmpeg_sub.cpp
int decode_subtitle(InputStream* ist, const AVPacket* pkt, int* got_output, int* decode_failed);
int check_subtitle_conversion(OutputTrack* ost, std::string* error);
int canvas_prepare(InputStream* ist, GraphInput* ifilter);
int canvas_replay_queued(InputStream* ist);
void canvas_flush(InputStream* ist);
void canvas_heartbeat(InputFile* f, const InputStream* ist, int64_t pts);

// hw_devices.cpp
int hw_device_init_from_string(const char* arg, void** dev);
void hw_device_free_all();
// -hwaccel: the device named by -hwaccel_device if it has the type, else a new one opened on that device
// path, kept for the run's filters as well.
int hw_device_for_decoder(AVHWDeviceType type, const std::string& device);
int hw_device_set_for_filters(const char* name);  // -filter_hw_device: a device made by -init_hw_device
int attach_filter_hw_device(FilterNetwork* fg);
