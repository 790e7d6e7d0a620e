// SPDX-License-Identifier: GPL-3.0-or-later
// One line of the command-line layer's log, in the engine's own context.
#pragma once

#include <cstdarg>

extern "C" {
#include <libavutil/log.h>
}

namespace ff::cmdline {

inline void __attribute__((format(printf, 2, 3))) report(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlog(nullptr, level, fmt, args);
    va_end(args);
}

}  // namespace ff::cmdline
