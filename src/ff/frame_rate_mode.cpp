// SPDX-License-Identifier: GPL-3.0-or-later
// Frame-rate conversion modes and the per-frame send plan; see frame_rate_mode.h.
#include "ff/frame_rate_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/common.h>
#include <libavutil/mathematics.h>
}

namespace {

// -vsync / -fps_mode values as the option table stores them.
constexpr int kAuto = -1, kPassthrough = 0, kCfr = 1, kVfr = 2, kCfrFromFirst = 0xfe, kDrop = 0xff;

// A frame this much (in output frames) away from its slot is dropped or gets copies.
constexpr double kCfrSlack = 1.1;
constexpr double kVfrSlack = 0.6;
// ConstantFromFirst: a first frame later than this is not preceded by copies.
constexpr double kInitialGap = 0.5;

int middle_of(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

}  // namespace

FrameRateMode settle_frame_rate_mode(const FrameRateModeInputs& in) {
    switch (in.requested) {
        case kPassthrough:
            return FrameRateMode::Passthrough;
        case kCfr:
            return FrameRateMode::Constant;
        case kVfr:
            return FrameRateMode::Variable;
        case kCfrFromFirst:
            return FrameRateMode::ConstantFromFirst;
        case kDrop:
            return FrameRateMode::DropStamps;
        case kAuto:
        default:
            break;
    }
    // AVI marks frames by position, so a dropped frame is cheaper there than a duplicated one.
    if (in.format_name && std::strcmp(in.format_name, "avi") == 0)
        return FrameRateMode::Variable;
    if (in.format_flags & AVFMT_VARIABLE_FPS)
        return (in.format_flags & AVFMT_NOTIMESTAMPS) ? FrameRateMode::Passthrough : FrameRateMode::Variable;
    if (in.lone_input_stream_without_offset || in.copy_ts)
        return FrameRateMode::ConstantFromFirst;
    return FrameRateMode::Constant;
}

FrameRateConverter::Plan FrameRateConverter::frame(double frame_time, double duration, int64_t next_pts,
                                                   int64_t sent, int64_t room) {
    Plan p;
    p.next_pts = next_pts;
    double early = frame_time - (double)next_pts;  // negative: the frame starts before its slot
    double span = early + duration;                // where the frame ends, relative to the slot

    const bool keeps_own_stamps = mode_ == FrameRateMode::Passthrough || mode_ == FrameRateMode::DropStamps;
    if (!keeps_own_stamps && early < 0 && span > 0) {
        // Overlapping its predecessor: the frame is cut to start at its slot.
        p.clipped = true;
        p.clipped_by = -early;
        frame_time = (double)next_pts;
        duration = span;
        early = 0;
    }

    switch (mode_) {
        case FrameRateMode::ConstantFromFirst:
            if (sent == 0 && early >= kInitialGap) {
                p.initial_gap_skipped = true;
                p.initial_gap = (int)lrintf((float)early);
                span = duration;
                early = 0;
                p.next_pts = llrint(frame_time);
            }
            [[fallthrough]];
        case FrameRateMode::Constant:
            if (drop_threshold_ != 0 && span < drop_threshold_ && sent) {
                p.sends = 0;
            } else if (span < -kCfrSlack) {
                p.sends = 0;
            } else if (span > kCfrSlack) {
                p.sends = lrintf((float)span);
                if (early > kCfrSlack)
                    p.previous_sends = llrintf((float)(early - kVfrSlack));
            }
            break;
        case FrameRateMode::Variable:
            if (span <= -kVfrSlack)
                p.sends = 0;
            else if (span > kVfrSlack)
                p.next_pts = llrint(frame_time);
            break;
        case FrameRateMode::Passthrough:
        case FrameRateMode::DropStamps:
            p.next_pts = llrint(frame_time);
            break;
    }
    return finish(p, room, true);
}

FrameRateConverter::Plan FrameRateConverter::end(int64_t next_pts, int64_t room) {
    Plan p;
    p.next_pts = next_pts;
    p.sends = p.previous_sends =
        middle_of(recent_previous_sends_[0], recent_previous_sends_[1], recent_previous_sends_[2]);
    return finish(p, room, false);
}

FrameRateConverter::Plan FrameRateConverter::finish(Plan p, int64_t room, bool have_frame) {
    p.sends = std::min(p.sends, room);
    p.previous_sends = std::min(p.previous_sends, p.sends);
    recent_previous_sends_[2] = recent_previous_sends_[1];
    recent_previous_sends_[1] = recent_previous_sends_[0];
    recent_previous_sends_[0] = (int)p.previous_sends;

    // A previous frame that was held back and is not sent now as a copy is lost for good.
    const int64_t owed = (p.previous_sends && previous_unsent_) ? 1 : 0;
    p.previous_dropped = p.previous_sends == 0 && previous_unsent_;
    const int64_t expected = owed + (p.sends > p.previous_sends ? 1 : 0);
    if (p.sends > expected) {
        if ((double)p.sends > max_duplicates_) {
            p.too_many = true;
            return p;
        }
        p.duplicates = p.sends - expected;
    }
    previous_unsent_ = have_frame && p.sends == p.previous_sends;
    return p;
}

double encoder_ticks(int64_t pts, AVRational from, AVRational to, int64_t start_us) {
    // The stamp is rescaled to a time base up to 2^16 times finer, as far as 32-bit terms allow.
    const int spare = std::clamp(29 - av_log2((unsigned)to.den), 0, 16);
    const AVRational finer{to.num, to.den << spare};
    const int64_t fine =
        av_rescale_q(pts, from, finer) - av_rescale_q(start_us, AVRational{1, AV_TIME_BASE}, finer);
    double ticks = std::ldexp((double)fine, -spare);
    // Kept off exact halves, so that rounding it later cannot go either way.
    ticks += (ticks > 0 ? 1.0 : -1.0) / (1 << 17);
    return ticks;
}
