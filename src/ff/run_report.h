// SPDX-License-Identifier: GPL-3.0-or-later
// What a run reports about itself while it goes and when it ends: the progress line (to the log and to
// the -progress address) and the totals per kind of stream, per input and per output file.
#pragma once

#include <array>
#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

// Kept between reports. The pacing and the -copyts origin last for the whole process; the quantiser
// counts of -qphist start again with each run.
struct ProgressMemory {
    int64_t last_shown = -1;  // wall-clock microseconds of the last periodic line; -1 before the first call
    int64_t copyts_origin = AV_NOPTS_VALUE;  // first output time under -copyts, shown as zero
    std::array<int, 52> qp_counts{};
};

// One periodic report (paced by -stats_period), or the last one followed by the run's totals.
void report_progress(ProgressMemory& memory, bool last, int64_t timer_start, int64_t now);
