// SPDX-License-Identifier: GPL-3.0-or-later
// Time-stamp repair before muxing; see mux_dts_repair.h.
#include "ff/mux_dts_repair.h"

#include <algorithm>
#include <array>

namespace {

// The median of three stamps.
int64_t middle_of(int64_t a, int64_t b, int64_t c) {
    std::array<int64_t, 3> v{a, b, c};
    std::nth_element(v.begin(), v.begin() + 1, v.end());
    return v[1];
}

}  // namespace

MuxDtsRepair::Step MuxDtsRepair::apply(int64_t pts, int64_t dts) {
    Step out;
    out.pts = out.given_pts = pts;
    out.dts = out.given_dts = dts;
    out.previous = last_dts_;

    if (rules_.format_has_timestamps) {
        const bool have_last = last_dts_ != AV_NOPTS_VALUE;
        if (pts != AV_NOPTS_VALUE && dts != AV_NOPTS_VALUE && dts > pts) {
            // The guess is the middle one of the two stamps and the first DTS the muxer would still take;
            // with no DTS written yet that is simply the PTS.
            int64_t guess = have_last ? middle_of(pts, dts, last_dts_ + 1) : pts;
            out.guessed = true;
            out.pts = out.dts = guess;
        }
        if (rules_.ordered_media && have_last && out.dts != AV_NOPTS_VALUE) {
            int64_t lowest = rules_.equal_dts_allowed ? last_dts_ : last_dts_ + 1;
            if (out.dts < lowest) {
                out.raised = true;
                out.fell_to = out.dts;
                out.loud = rules_.video || lowest - out.dts > 2;
                if (out.pts != AV_NOPTS_VALUE && out.pts >= out.dts && out.pts < lowest)
                    out.pts = lowest;
                out.dts = lowest;
            }
        }
    }
    last_dts_ = out.dts;
    return out;
}
