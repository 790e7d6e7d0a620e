// SPDX-License-Identifier: GPL-3.0-or-later
// The re-timing step of stream copy (see copy_retime.h).
#include "ff/copy_retime.h"

#include <algorithm>

extern "C" {
#include <libavutil/mathematics.h>
}

CopyStamps retime_copied(const CopyClock& clock, const CopyStamps& in, int64_t reader_dts_us,
                         const SampleCadence* audio) {
    // The output start, in the copy's time base, is subtracted from every stamp: with origin_us
    // 2000000 and `to` 1/1000, lead is 2000, so an input pts of 3 s becomes 1000.
    const int64_t lead = av_rescale_q(clock.origin_us, AV_TIME_BASE_Q, clock.to);
    auto moved = [&](int64_t t) { return av_rescale_q(t, clock.from, clock.to) - lead; };
    CopyStamps out;
    out.duration = av_rescale_q(in.duration, clock.from, clock.to);
    out.pts = in.pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : moved(in.pts);
    if (in.dts == AV_NOPTS_VALUE) {
        out.dts = av_rescale_q(reader_dts_us, AV_TIME_BASE_Q, clock.to) - lead;
    } else if (audio == nullptr) {
        out.dts = moved(in.dts);
    } else {
        const AVRational per_sample{1, audio->sample_rate};
        // Steps by the packet's sample count, keeping rounding in *carry, which must live as long
        // as the stream; pts then follows dts.
        out.dts =
            av_rescale_delta(clock.from, in.dts, per_sample, audio->samples, audio->carry, clock.to) - lead;
        out.pts = out.dts;
    }
    return out;
}

int64_t copy_reach_us(const CopyClock& clock, const CopyStamps& out, int64_t so_far) {
    if (out.pts == AV_NOPTS_VALUE)
        return so_far;
    // Pts plus duration marks the packet's end; the reach never moves backward.
    return std::max(so_far, av_rescale_q(out.pts + out.duration, clock.to, AV_TIME_BASE_Q));
}
