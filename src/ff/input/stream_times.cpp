// SPDX-License-Identifier: GPL-3.0-or-later
// The time-stamp rules of a decoded input stream (see stream_times.h).
#include "ff/input/stream_times.h"

extern "C" {
#include <libavutil/mathematics.h>
}

namespace castora::input {

namespace {
constexpr AVRational kMicro{1, AV_TIME_BASE};
}

// Without a copy start the decoding time begins at the reorder lead and the presentation time at
// 0; with one, both begin at lead plus copy start, e.g. lead 80000 and start 1000000 give 1080000
// for each.
void StreamClock::start(int64_t reorder_lead, int64_t copy_start) {
    started = true;
    dts = reorder_lead;
    pts = 0;
    if (copy_start != kNoTime) {
        dts = reorder_lead + copy_start;
        pts = dts;
    }
}

void StreamClock::fill_unknown() {
    if (next_dts == kNoTime)
        next_dts = dts;
    if (next_pts == kNoTime)
        next_pts = pts;
}

void StreamClock::take_packet_dts(int64_t packet_dts, bool pts_too) {
    next_dts = dts = packet_dts;
    if (pts_too)
        next_pts = pts = packet_dts;
}

void StreamClock::advance_audio(int64_t samples, int rate) {
    const int64_t length = samples * AV_TIME_BASE / rate;
    next_dts += length;
    next_pts += length;
}

void StreamClock::advance_video(int64_t packet_span, bool got_frame, int64_t frame, int64_t frame_span) {
    // A packet without a decoding time or a span of 0 leaves the next decoding time unknown.
    next_dts = (dts == kNoTime || packet_span == 0) ? kNoTime : next_dts + packet_span;
    if (!got_frame)
        return;
    if (frame != kNoTime)
        pts = next_pts = frame;
    // The frame's own span is preferred; the packet span is the fallback.
    next_pts += frame_span != kNoTime ? frame_span : packet_span;
}

void StreamClock::pass_copied(int64_t following) {
    dts = next_dts;
    pts = dts;
    next_dts = following;
    next_pts = following;
}

// The tick after `now`. At 25 fps the slot is 40000 µs, so now 50000 rounds to index 1 and gives
// 80000.
int64_t next_forced_rate_tick(int64_t now, AVRational rate) {
    const AVRational slot = av_inv_q(rate);
    const int64_t index = av_rescale_q(now, kMicro, slot);
    return av_rescale_q(index + 1, slot, kMicro);
}

// At {25,1} with one tick per frame this gives 40000; a zero rate gives 0.
int64_t codec_packet_span(AVRational rate, int ticks, int ticks_per_frame) {
    if (rate.num == 0 || rate.den == 0)
        return 0;
    int64_t span = int64_t{AV_TIME_BASE} * rate.den * ticks;
    span /= rate.num;
    return span / ticks_per_frame;
}

int64_t VideoFrameTimes::frame_time(int64_t best_effort, bool draining) {
    // While counting, frames are numbered 0, 1, 2… and `best_effort` is ignored.
    int64_t t = counting_ ? count_++ : best_effort;
    if (t == kNoTime && draining && !drained_.empty()) {
        t = drained_.front();
        drained_.pop_front();
    }
    return t;
}

int64_t audio_frame_time(const AudioFrameIn& in, int64_t* carry) {
    int64_t t = in.frame_pts;
    AVRational tb = in.stream_tb;
    // The time is the frame's, else the packet's, else the clock's in microseconds.
    if (t == kNoTime) {
        t = in.packet_pts;
        if (t == kNoTime) {
            t = in.clock_dts;
            tb = kMicro;
        }
    }
    if (t == kNoTime)
        return kNoTime;
    const AVRational sample_tb{1, in.sample_rate};
    // The rescale carries its rounding between frames in `carry`, so consecutive frames stay
    // contiguous in samples.
    return av_rescale_delta(tb, t, sample_tb, in.samples, carry, sample_tb);
}

}  // namespace castora::input
