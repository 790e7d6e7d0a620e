// SPDX-License-Identifier: GPL-3.0-or-later
// Timing lines of -benchmark_all and the peak memory line of -benchmark; see run_benchmark.h.
#include "ff/run_benchmark.h"

#include <sys/resource.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "ff/ffmpeg.h"

extern "C" {
#include <libavutil/time.h>
}

namespace {

int64_t microseconds(const timeval& tv) {
    return static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// The previous measurement. Only the engine thread measures, and runs do not overlap.
CpuTimes last_measured;

}  // namespace

CpuTimes CpuTimes::now() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    CpuTimes t;
    t.user = microseconds(usage.ru_utime);
    t.sys = microseconds(usage.ru_stime);
    t.real = av_gettime_relative();
    return t;
}

// The task is formatted by the caller's printf format; the times are those since the last measurement.
static void log_task_times(const CpuTimes& spent, const char* fmt, va_list args) {
    char task[256];
    vsnprintf(task, sizeof(task), fmt, args);
    av_log(nullptr, AV_LOG_INFO, "bench: %8" PRIu64 " user %8" PRIu64 " sys %8" PRIu64 " real %s \n",
           static_cast<uint64_t>(spent.user), static_cast<uint64_t>(spent.sys),
           static_cast<uint64_t>(spent.real), task);
}

void bench_mark(const char* fmt, ...) {
    if (!engine().bench_each)
        return;
    const CpuTimes now = CpuTimes::now();
    const CpuTimes spent{now.user - last_measured.user, now.sys - last_measured.sys,
                         now.real - last_measured.real};
    last_measured = now;
    if (!fmt)
        return;  // only starts the next measurement
    va_list args;
    va_start(args, fmt);
    log_task_times(spent, fmt, args);
    va_end(args);
}

void log_peak_memory() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%ikB\n", static_cast<int>(usage.ru_maxrss));
}
