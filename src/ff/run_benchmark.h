// SPDX-License-Identifier: GPL-3.0-or-later
// -benchmark and -benchmark_all: the process's CPU and wall-clock times between the run's steps, and its
// peak memory when the run is cleaned up.
#pragma once

#include <cstdint>

// User and system CPU time of the process and the monotonic clock, in microseconds.
struct CpuTimes {
    int64_t user = 0;
    int64_t sys = 0;
    int64_t real = 0;
    static CpuTimes now();
};

// -benchmark_all: "bench:" with the user, system and real microseconds since the previous call, and the
// task; a null task only starts the next measurement.
[[gnu::format(printf, 1, 2)]] void bench_mark(const char* task_format, ...);

// "bench: maxrss=<kB>kB" for -benchmark.
void log_peak_memory();
