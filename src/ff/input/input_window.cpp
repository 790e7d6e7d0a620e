// SPDX-License-Identifier: GPL-3.0-or-later
// The part of an input file that is read (see input_window.h).
#include "ff/input/input_window.h"

namespace castora::input {

// Rewrites -to as a length from the start. For example, -ss 2 s and -to 5 s (2000000 and 5000000)
// give a length of 3000000. When -t is also given, -to is cleared and -t kept.
WindowNote settle_length(WindowOptions* w) {
    if (w->stop == kUnsetLength)
        return WindowNote::none;
    if (w->length != kUnsetLength) {
        w->stop = kUnsetLength;
        return WindowNote::stop_ignored;
    }
    const int64_t origin = w->start == kUnsetStart ? 0 : w->start;
    // A stop equal to the origin would leave an empty window, so it is rejected like an earlier
    // one.
    if (w->stop <= origin)
        return WindowNote::stop_before_start;
    w->length = w->stop - origin;
    return WindowNote::none;
}

WindowNote settle_start(WindowOptions* w, int64_t file_duration) {
    if (w->from_end == kUnsetStart)
        return WindowNote::none;
    if (w->start != kUnsetStart) {
        w->from_end = kUnsetStart;
        return WindowNote::from_end_ignored;
    }
    if (w->from_end >= 0)
        return WindowNote::from_end_not_negative;
    if (file_duration <= 0)
        return WindowNote::from_end_unknown;
    // For example, a 10 s duration with -sseof -3 s gives a start of 7000000.
    const int64_t start = file_duration + w->from_end;
    if (start < 0)
        return WindowNote::from_end_before_start;
    w->start = start;
    return WindowNote::none;
}

int64_t seek_target(int64_t position, bool reordering_streams, bool seeks_by_pts) {
    // Integer division gives 130434 microseconds.
    constexpr int64_t kReorderMargin = 3 * 1000000 / 23;
    return reordering_streams && !seeks_by_pts ? position - kReorderMargin : position;
}

}  // namespace castora::input
