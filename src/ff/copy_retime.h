// SPDX-License-Identifier: GPL-3.0-or-later
// Time stamps of a copied packet: from the input stream's time base to the copy's, counted from the
// output file's start. A pure step, so that its rules can be checked on their own.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/avutil.h>
}

struct CopyClock {
    AVRational from;    // the input stream's time base
    AVRational to;      // the copy's (muxer-side) time base
    int64_t origin_us;  // the output file's start (-ss on the output), 0 when none
};

struct CopyStamps {
    int64_t pts = AV_NOPTS_VALUE;
    int64_t dts = AV_NOPTS_VALUE;
    int64_t duration = 0;
};

// Audio with decoding stamps is re-timed by its sample count, so that rounding between time bases does
// not add up over a long run; `carry` keeps the rounding state between packets of the stream.
struct SampleCadence {
    int samples;
    int sample_rate;
    int64_t* carry;
};

// `reader_dts_us`: the reader's estimate of the packet's decoding time (AV_TIME_BASE), used when the
// packet has none. `audio` is null for anything that is not audio.
CopyStamps retime_copied(const CopyClock& clock, const CopyStamps& in, int64_t reader_dts_us,
                         const SampleCadence* audio);

// Where the copy reaches after a packet (AV_TIME_BASE), or `so_far` when the packet has no stamp.
int64_t copy_reach_us(const CopyClock& clock, const CopyStamps& out, int64_t so_far);
