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
#include "ff/input/sources.h"
#include "ff/output_stream_state.h"

#define VSYNC_AUTO -1
#define VSYNC_PASSTHROUGH 0
#define VSYNC_CFR 1
#define VSYNC_VFR 2
#define VSYNC_VSCFR 0xfe
#define VSYNC_DROP 0xff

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

struct SourceStream;
struct OutputStream;
struct FilterGraph;

struct InputFilter {
    AVFilterContext* filter = nullptr;
    SourceStream* ist = nullptr;
    FilterGraph* graph = nullptr;
    std::string name;
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    castora::ff::PendingFrames pending;  // frames received before the graph could be configured

    // parameters learned from the last frame or the stream's codec parameters
    int format = -1;
    int width = 0, height = 0;
    AVRational sample_aspect_ratio{0, 1};
    int sample_rate = 0;
    AVChannelLayout ch_layout{};
    AVBufferRef* hw_frames_ctx = nullptr;
    int eof = 0;
    ~InputFilter();
};

struct OutputFilter {
    AVFilterContext* filter = nullptr;
    OutputStream* ost = nullptr;
    FilterGraph* graph = nullptr;
    std::string name;
    AVFilterInOut* out_tmp = nullptr;  // complex graph output waiting for its stream
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;

    // constraints set when the output file is opened; the sink's values after configuration
    int width = 0, height = 0;
    AVRational frame_rate{0, 0};
    int format = -1;
    int sample_rate = 0;
    AVChannelLayout ch_layout{};
    std::vector<int> formats;
    std::vector<AVChannelLayout> ch_layouts;
    std::vector<int> sample_rates;
    ~OutputFilter();
};

struct FilterGraph {
    int index = 0;
    std::string graph_desc;
    AVFilterGraph* graph = nullptr;
    int reconfiguration = 0;
    int config_error = 0;  // why the last build of the graph failed; 0 after a successful one
    bool simple = false;   // one input, one output, description from the output stream
    std::vector<InputFilter*> inputs;
    std::vector<OutputFilter*> outputs;
    ~FilterGraph();
};

struct OutputStream {
    int file_index = 0;
    int index = 0;
    int source_index = -1;
    AVStream* st = nullptr;
    int encoding_needed = 0;
    int frame_number = 0;
    SourceStream* sync_ist = nullptr;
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
    int vsync_method = VSYNC_AUTO;  // -fps_mode of this stream, else -vsync
    int is_cfr = 0;
    int force_fps = 0;
    int top_field_first = -1;
    int autoscale = 1;
    int keep_pix_fmt = 0;
    AVRational frame_aspect_ratio{0, 0};

    // forced key frames
    std::string forced_keyframes;

    OutputFilter* filter = nullptr;
    std::string avfilter;
    std::string channel_map_pan;  // -map_channel on a complex graph's output: pan arguments
    std::string apad;

    AVDictionary* encoder_opts = nullptr;
    AVDictionary* sws_dict = nullptr;
    AVDictionary* swr_opts = nullptr;
    int finished = 0;  // ENCODER_FINISHED | MUXER_FINISHED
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
    ~OutputStream();
};

#define ENCODER_FINISHED 1
#define MUXER_FINISHED 2

struct OutputFile {
    AVFormatContext* ctx = nullptr;
    AVDictionary* opts = nullptr;
    int ost_index = 0;
    int64_t recording_time = INT64_MAX;
    int64_t start_time = AV_NOPTS_VALUE;
    uint64_t limit_filesize = UINT64_MAX;
    int shortest = 0;
    int header_written = 0;
    ~OutputFile();
};

// Everything the engine keeps: option globals, run tables, counters and what carries over between runs.
struct Engine {
    // run tables; emptied by engine_cleanup
    std::vector<std::unique_ptr<SourceFile>> source_files;
    std::vector<std::unique_ptr<SourceStream>> source_streams;
    std::vector<std::unique_ptr<OutputFile>> output_files;
    std::vector<std::unique_ptr<OutputStream>> output_streams;
    std::vector<std::unique_ptr<FilterGraph>> filtergraphs;

    // option globals: keep the last value given, across runs
    float audio_drift_threshold = 0.1f;
    float dts_delta_threshold = 10;
    float dts_error_threshold = 3600 * 30;
    int audio_volume = 256;
    int audio_sync_method = 0;
    int video_sync_method = VSYNC_AUTO;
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
SourceStream* source_stream_of(OutputStream* ost);
int check_avoptions(AVDictionary* m);
void remove_avoptions(AVDictionary** a, AVDictionary* b);

// frame_encode.cpp, encoder_feed.cpp
int check_recording_time(OutputStream* ost);
void close_output_stream(OutputStream* ost);
void finish_output_stream(OutputStream* ost);
int reap_filters(int flush);
void flush_encoders();

// output_mux.cpp, stream_copy.cpp
int init_output_stream_wrapper(OutputStream* ost, AVFrame* frame, unsigned fatal);
int check_init_output_file(OutputFile* of, int file_index);
void output_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int eof);
int check_output_constraints(SourceStream* ist, OutputStream* ost);
void do_streamcopy(SourceStream* ist, OutputStream* ost, const AVPacket* pkt);

// setup/: output files and their streams
int open_output(OptionsContext* o, const char* filename);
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

// ffmpeg_filter.cpp, filter_graph_setup.cpp
int init_simple_filtergraph(SourceStream* ist, OutputStream* ost);
int init_complex_filtergraph(FilterGraph* fg);
int check_filter_outputs();  // fatal for a complex graph output that no stream takes
int filtergraph_is_simple(FilterGraph* fg);
int build_filtergraph(FilterGraph* fg);    // (re)builds the libavfilter graph; 0 or the error
int filter_inputs_known(FilterGraph* fg);  // 1 when every input knows its frames' parameters
int push_filter_frame(InputFilter* ifilter, AVFrame* frame);
int push_filter_eof(InputFilter* ifilter, int64_t pts);
int filter_input_from_stream(InputFilter* ifilter, const AVCodecParameters* par);
// Earlier names of the above, still called by other stages.
inline int configure_filtergraph(FilterGraph* fg) {
    return build_filtergraph(fg);
}
inline int ifilter_has_all_input_formats(FilterGraph* fg) {
    return filter_inputs_known(fg);
}
inline int ifilter_send_frame(InputFilter* ifilter, AVFrame* frame) {
    return push_filter_frame(ifilter, frame);
}
inline int ifilter_send_eof(InputFilter* ifilter, int64_t pts) {
    return push_filter_eof(ifilter, pts);
}
inline int ifilter_parameters_from_codecpar(InputFilter* ifilter, AVCodecParameters* par) {
    return filter_input_from_stream(ifilter, par);
}

// hw_devices.cpp
int hw_device_init_from_string(const char* arg, void** dev);
void hw_device_free_all();
// -hwaccel: the device named by -hwaccel_device if it has the type, else a new one opened on that device
// path, kept for the run's filters as well.
int hw_device_for_decoder(AVHWDeviceType type, const std::string& device);
int hw_device_set_for_filters(const char* name);  // -filter_hw_device: a device made by -init_hw_device
int hw_device_setup_for_filter(FilterGraph* fg);
