// SPDX-License-Identifier: GPL-3.0-or-later
// The time-stamp repairs of demuxed packets (see packet_times.h).
#include "ff/input/packet_times.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>

namespace castora::input {

bool WrapCorrection::apply(int64_t start, int bits, int64_t* dts, int64_t* pts) {
    if (bits <= 0 || bits >= 64) {
        settled_ = true;
        return false;
    }
    const uint64_t range = uint64_t{1} << bits;
    const int64_t half = int64_t{1} << (bits - 1);
    settled_ = true;
    // a range so wide that start plus range overflows can hold no wrap
    if (static_cast<int64_t>(start + range) <= start)
        return false;
    bool moved = false;
    for (int64_t* t : {dts, pts}) {
        if (*t != AV_NOPTS_VALUE && *t > start + half) {
            *t -= range;
            moved = true;
        }
    }
    settled_ = !moved;
    return moved;
}

bool beyond(int64_t delta, float seconds) {
    const float limit = seconds * AV_TIME_BASE;
    const auto d = static_cast<float>(delta);
    return d < -limit || d > limit;
}

JumpOutcome check_first_packet(int64_t dts, int64_t file_last, const JumpLimits& limits) {
    JumpOutcome out;
    const int64_t delta = dts - file_last;
    if (beyond(delta, limits.jump_seconds)) {
        out.shift = true;
        out.delta = delta;
    }
    return out;
}

JumpOutcome check_next_packet(int64_t dts, int64_t pts, int64_t expected, int64_t latest, bool discontinuous,
                              const JumpLimits& limits) {
    JumpOutcome out;
    const int64_t delta = dts - expected;
    if (discontinuous) {
        const bool stepped_back = dts + AV_TIME_BASE / 10 < latest;
        if (stepped_back || beyond(delta, limits.jump_seconds)) {
            out.shift = true;
            out.delta = delta;
        }
        return out;
    }
    out.drop_dts = beyond(delta, limits.error_seconds);
    out.drop_pts = pts != AV_NOPTS_VALUE && beyond(pts - expected, limits.error_seconds);
    return out;
}

LoopSpan loop_span(const std::vector<LoopStream>& streams, LoopSpan so_far) {
    const bool by_audio = std::any_of(streams.begin(), streams.end(),
                                      [](const LoopStream& s) { return s.audio && s.last_samples; });
    LoopSpan span = so_far;
    for (const LoopStream& s : streams) {
        int64_t one;  // one frame of the stream, in its time base
        if (by_audio) {
            if (!s.audio || !s.last_samples)
                continue;
            one = av_rescale_q(s.last_samples, AVRational{1, s.sample_rate}, s.tb);
        } else if (s.forced_rate.num) {
            one = av_rescale_q(1, av_inv_q(s.forced_rate), s.tb);
        } else if (s.avg_rate.num) {
            one = av_rescale_q(1, av_inv_q(s.avg_rate), s.tb);
        } else {
            one = 1;
        }
        if (!span.duration)
            span.tb = s.tb;
        // A stream that gave no packet still has its extremes at the far ends of the range: the difference
        // wraps to one tick, as in the stock command, so it is taken in unsigned arithmetic.
        const auto spread = static_cast<uint64_t>(s.max_pts) - static_cast<uint64_t>(s.min_pts);
        const auto length = static_cast<int64_t>(static_cast<uint64_t>(one) + spread);
        if (av_compare_ts(span.duration, span.tb, length, s.tb) < 0) {
            span.duration = length;
            span.tb = s.tb;
        }
    }
    return span;
}

}  // namespace castora::input
