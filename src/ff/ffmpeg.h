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
#include "ff/output_stages.h"

#define ABORT_ON_FLAG_EMPTY_OUTPUT (1 << 0)
#define ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM (1 << 1)

struct SourceStream;

// Everything the engine keeps: the run-wide settings and counters, and the run tables.
struct Engine : EngineSettings {
    // run tables; emptied by engine_cleanup
    std::vector<std::unique_ptr<SourceFile>> source_files;
    std::vector<std::unique_ptr<SourceStream>> source_streams;
    std::vector<std::unique_ptr<MuxOutput>> mux_outputs;
    std::vector<std::unique_ptr<OutputTrack>> output_tracks;
    std::vector<std::unique_ptr<FilterNetwork>> filter_networks;
};

Engine& engine();

// Exit status of a run whose decoding errors passed -max_error_rate (the stock command's status).
inline constexpr int kExitDecodingErrors = 69;

// ffmpeg.cpp, libav_helpers.cpp, run_records.cpp, run_benchmark.cpp: the run and helpers for every stage
const char* av_err(int err);
const char* ts_text(int64_t ts);  // timestamp texts for trace lines; a few may be used in one call
const char* ts_time_text(int64_t ts, const AVRational* tb);
int fatal(int err = AVERROR(EINVAL));  // ends the run (engine_exit(1)) and returns err
inline constexpr AVRational time_base_q = {1, AV_TIME_BASE};
void mark_run_failed();
// -benchmark_all: "bench:" with the user, system and real microseconds since the previous call, and the
// task; a null task only starts the next measurement.
void bench_mark(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int io_interrupt_check(void* opaque);
SourceStream* source_stream_of(OutputTrack* ost);
int reject_unused_options(AVDictionary* m);
void drop_consumed_options(AVDictionary** a, AVDictionary* b);

// setup/: output files and their streams
int add_output_file(FileOptions* o, const char* filename);
int confirm_output_overwrite(const char* filename);
int add_stream_map(FileOptions* o, const char* arg);  // one -map argument

// hw_devices.cpp
int hw_device_from_spec(const char* arg, void** dev);
void release_hw_devices();
// -hwaccel: the device named by -hwaccel_device if it has the type, else a new one opened on that device
// path, kept for the run's filters as well.
int hw_device_for_decoder(AVHWDeviceType type, const std::string& device);
int hw_device_set_for_filters(const char* name);  // -filter_hw_device: a device made by -init_hw_device
int attach_filter_hw_device(FilterNetwork* fg);
