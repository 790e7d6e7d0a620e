// SPDX-License-Identifier: GPL-3.0-or-later
// Time-stamp repairs of demuxed packets, before decoding: time stamps that wrapped around before the
// file's start, jumps in formats that have discontinuities, out-of-range times in formats that should not,
// and the span one pass of a looped input (-stream_loop) adds. Plain state and one step each; the reading
// stage applies the outcome and logs the words.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <vector>

namespace castora::input {

// A stream whose time stamps have `bits` bits may begin just before the point where they wrap: packets
// far above the file's start (more than half the range) are from before the wrap and are brought down by
// one range. The check ends with the first packet that needs no change.
class WrapCorrection {
public:
    bool settled() const { return settled_; }
    // `start` is the file's start in the stream's time base. Returns true when a time was moved.
    bool apply(int64_t start, int bits, int64_t* dts, int64_t* pts);

private:
    bool settled_ = false;
};

// Whether `delta` microseconds lies beyond `seconds` either way, in the single precision the thresholds
// are given in.
bool beyond(int64_t delta, float seconds);

struct JumpLimits {
    float jump_seconds;   // -dts_delta_threshold
    float error_seconds;  // -dts_error_threshold
};

// What a jump check found. When `shift` is set, `delta` microseconds come off the file's offset and off the
// packet's times; the dropped flags clear a decoding or presentation time that is out of range.
struct JumpOutcome {
    bool shift = false;
    int64_t delta = 0;
    bool drop_dts = false;
    bool drop_pts = false;
};

// A stream's first packet in a format with discontinuities, against the last time read from the file
// (all microseconds).
JumpOutcome check_first_packet(int64_t dts, int64_t file_last, const JumpLimits& limits);

// Later packets, against the time the stream expects next. `latest` is the later of the stream's current
// decoding and presentation times. In a format with discontinuities a jump, or a step back of more than a
// tenth of a second, is taken out of the offset; elsewhere a time out of range is dropped.
JumpOutcome check_next_packet(int64_t dts, int64_t pts, int64_t expected, int64_t latest, bool discontinuous,
                              const JumpLimits& limits);

// One stream's part in the span of one pass over a looped input.
struct LoopStream {
    AVRational tb;
    bool audio;
    int64_t last_samples;  // audio: samples of the last decoded frame, 0 if none
    int sample_rate;
    AVRational forced_rate;    // -r on the input, or {0, x}
    AVRational avg_rate;       // the stream's average frame rate, or {0, x}
    int64_t min_pts, max_pts;  // stream time base, of the packets read
};

struct LoopSpan {
    int64_t duration = 0;
    AVRational tb{1, 1};
};

// The span a pass over the file adds to the time stamps of the next pass: for each stream the distance
// from its first to its last packet plus one frame (or one audio frame, when any stream has decoded
// audio, which then alone counts); the longest of them, never shorter than `so_far`.
LoopSpan loop_span(const std::vector<LoopStream>& streams, LoopSpan so_far);

}  // namespace castora::input
