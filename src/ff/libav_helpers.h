// SPDX-License-Identifier: GPL-3.0-or-later
// Texts for log lines about libav values, and the checks of what an object left of its option dictionary.
#pragma once

extern "C" {
#include <libavutil/dict.h>
#include <libavutil/rational.h>
}

#include <cstdint>

// The library's text for an error code. Each of these texts stays valid for a few more calls on the same
// thread, so one log line may hold several.
[[nodiscard]] const char* av_err(int err);
// A time stamp as a number, or "NOPTS".
[[nodiscard]] const char* ts_text(int64_t ts);
// A time stamp in seconds of its time base, or "NOPTS".
[[nodiscard]] const char* ts_time_text(int64_t ts, const AVRational* tb);

// Takes out of *options the keys that `consumed` holds.
void drop_consumed_options(AVDictionary** options, AVDictionary* consumed);
// "Option %s not found." for the first key left over, which ends the run; 0 when none is left.
[[nodiscard]] int reject_unused_options(AVDictionary* leftover);
