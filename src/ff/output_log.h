// SPDX-License-Identifier: GPL-3.0-or-later
// The output side's words: lines assembled piece by piece (-debug_ts traces, -vstats lines) and plain
// messages, so that the stage code names what it says rather than repeating long argument lists.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>

extern "C" {
#include <libavutil/log.h>
#include <libavutil/rational.h>
}

#include "ff/ffmpeg.h"

namespace outlog {

// A message written in one go, to the log or to a file.
class Line {
public:
    __attribute__((format(printf, 2, 3))) Line& put(const char* fmt, ...) {
        va_list args;
        va_start(args, fmt);
        const int room = (int)sizeof text_ - used_;
        const int wrote = room > 0 ? vsnprintf(text_ + used_, (size_t)room, fmt, args) : 0;
        va_end(args);
        used_ = std::min((int)sizeof text_ - 1, used_ + std::max(0, wrote));
        return *this;
    }
    // "NAME:<ticks> NAME_time:<seconds>"
    Line& stamp(const char* name, int64_t ticks, const AVRational& tb) {
        return put("%s:%s %s_time:%s", name, ts_text(ticks), name, ts_time_text(ticks, &tb));
    }
    // The three stamps of a packet, as the traces show them.
    Line& packet(const AVPacket& p, const AVRational& tb) {
        return stamp("pkt_pts", p.pts, tb)
            .put(" ")
            .stamp("pkt_dts", p.dts, tb)
            .put(" ")
            .stamp("duration", p.duration, tb);
    }
    Line& base(const AVRational& tb) { return put("time_base:%d/%d\n", tb.num, tb.den); }
    void log(int level, void* about = nullptr) const { av_log(about, level, "%s", text_); }
    void write(FILE* to) const { fputs(text_, to); }

private:
    char text_[640] = {0};
    int used_ = 0;
};

__attribute__((format(printf, 2, 3))) inline void say(int level, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    av_vlog(nullptr, level, fmt, args);
    va_end(args);
}

// "<what> ... stream %d:%d<rest>" messages about one output stream.
inline void about_stream(int level, const char* what, int file, int stream, const char* rest = ".\n") {
    av_log(nullptr, level, "%s%d:%d%s", what, file, stream, rest);
}

}  // namespace outlog
