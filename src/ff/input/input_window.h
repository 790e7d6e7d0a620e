// SPDX-License-Identifier: GPL-3.0-or-later
// The part of an input file that is read: where reading starts (-ss, -sseof) and how long it goes on
// (-t, -to), settled from the options and what the file tells. Pure rules; the opening stage logs.
#pragma once

#include <cstdint>

namespace castora::input {

// Times in microseconds; kUnset* mark options not given.
inline constexpr int64_t kUnsetStart = INT64_MIN;  // AV_NOPTS_VALUE
inline constexpr int64_t kUnsetLength = INT64_MAX;

struct WindowOptions {
    int64_t start = kUnsetStart;     // -ss
    int64_t from_end = kUnsetStart;  // -sseof, negative
    int64_t length = kUnsetLength;   // -t
    int64_t stop = kUnsetLength;     // -to
};

enum class WindowNote {
    none,
    stop_ignored,           // -t and -to: -to is dropped
    stop_before_start,      // -to not after -ss: the input cannot be used
    from_end_ignored,       // -ss and -sseof: -sseof is dropped
    from_end_not_negative,  // -sseof must be negative: the input cannot be used
    from_end_unknown,       // the file's duration is unknown: -sseof has no effect
    from_end_before_start,  // -sseof reaches before the file's start: ignored
};

// Before the file is opened: -to becomes a length counted from -ss (or 0).
WindowNote settle_length(WindowOptions* w);

// After probing, with the file's duration (0 or less when unknown): -sseof becomes a start.
WindowNote settle_start(WindowOptions* w, int64_t file_duration);

// Where the demuxer is asked to go for a start at `position`: a little earlier (3/23 s) when the file has
// streams that reorder frames and its format seeks by decoding time, so that the first frames shown can
// still be decoded.
int64_t seek_target(int64_t position, bool reordering_streams, bool seeks_by_pts);

}  // namespace castora::input
