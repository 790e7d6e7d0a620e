// SPDX-License-Identifier: GPL-3.0-or-later
// What the output side keeps per output stream between packets and frames: muxing state (held packets,
// DTS repair, copy start) and encoding state (frame-rate conversion, key frames, the last frame).
#pragma once

#include <memory>

extern "C" {
#include <libavutil/frame.h>
}

#include "ff/forced_keyframes.h"
#include "ff/frame_rate_mode.h"
#include "ff/mux_dts_repair.h"
#include "ff/mux_hold_queue.h"

struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

struct OutputSideState {
    MuxHoldQueue held;
    MuxDtsRepair dts_repair;
    // A copy starts at its first accepted input packet; bitstream filters may give it out later.
    bool copy_started = false;
    bool filters_drained = false;  // the bitstream filters were told that no packet follows

    // encoded video
    FrameRateConverter rate;  // settled when the encoder is set up
    ForcedKeyframes keyframes;
    FramePtr last_frame;  // the last filtered frame, for the copies the next one may need
    FramePtr filtered;    // reused for every frame taken from the filter graph
};
