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

#include "ff/cmdline/file_options.h"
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

// Everything the engine keeps: the run-wide settings and counters, and the run tables.
struct Engine : EngineSettings {
    // run tables; emptied by engine_cleanup
    std::vector<std::unique_ptr<SourceFile>> source_files;
    std::vector<std::unique_ptr<SourceStream>> source_streams;
    std::vector<std::unique_ptr<OutputFile>> output_files;
    std::vector<std::unique_ptr<OutputStream>> output_streams;
    std::vector<std::unique_ptr<FilterGraph>> filtergraphs;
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
int open_output(FileOptions* o, const char* filename);
int assert_file_overwrite(const char* filename);
int add_stream_map(FileOptions* o, const char* arg);  // one -map argument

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
