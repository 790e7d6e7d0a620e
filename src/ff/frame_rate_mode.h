// SPDX-License-Identifier: GPL-3.0-or-later
// Frame-rate conversion of encoded video: which mode a stream uses (settled once, when its encoder is set
// up) and, frame by frame, how many times a filtered frame and its predecessor go to the encoder.
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/rational.h>
}

// Values of -fps_mode and -vsync as the options store them.
inline constexpr int kFpsModeAuto = -1;
inline constexpr int kFpsModePassthrough = 0;
inline constexpr int kFpsModeCfr = 1;
inline constexpr int kFpsModeVfr = 2;
inline constexpr int kFpsModeCfrFromFirst = 0xfe;
inline constexpr int kFpsModeDrop = 0xff;

enum class FrameRateMode {
    Passthrough,        // every frame once, with its own time stamp
    Constant,           // frames duplicated or dropped to fill every tick of the output rate
    ConstantFromFirst,  // as Constant, but a late first frame is not preceded by copies
    Variable,           // frames dropped when too early, stamps jump forward over gaps; no duplicates
    DropStamps,         // as Passthrough, and the muxer is given no time stamps
};

// What decides the automatic mode.
struct FrameRateModeInputs {
    int requested = -1;  // -fps_mode / -vsync value: kFpsModeAuto (-1) or another kFpsMode* value
    const char* format_name = "";
    int format_flags = 0;                           // AVOutputFormat.flags
    bool lone_input_stream_without_offset = false;  // the source file has one stream and no -itsoffset
    bool copy_ts = false;
};

FrameRateMode settle_frame_rate_mode(const FrameRateModeInputs& in);

// Whether the mode makes every packet last one frame of the output rate.
inline bool is_constant_rate(FrameRateMode m) {
    return m == FrameRateMode::Constant || m == FrameRateMode::ConstantFromFirst;
}

// The per-frame decision. Times are in the encoder's time base; `frame_time` keeps the fraction.
class FrameRateConverter {
public:
    struct Plan {
        int64_t next_pts = 0;  // the stamp the first frame sent gets (the stream's next stamp, or a jump)
        int64_t sends = 1;     // frames to send in all
        int64_t previous_sends = 0;  // of which copies of the previous frame, sent first
        bool clipped = false;        // the frame started a little before its place and was cut
        double clipped_by = 0;
        bool initial_gap_skipped = false;  // ConstantFromFirst: the start gap was not filled
        int initial_gap = 0;
        bool previous_dropped = false;  // the previous frame was never sent: one more drop
        int64_t duplicates = 0;         // frames sent beyond one per filtered frame
        bool too_many = false;          // duplication beyond the sanity limit: nothing is sent
    };

    FrameRateConverter() = default;
    FrameRateConverter(FrameRateMode mode, double drop_threshold, double max_duplicates)
        : mode_(mode), drop_threshold_(drop_threshold), max_duplicates_(max_duplicates) {}

    FrameRateMode mode() const { return mode_; }
    // The last filtered frame was not sent (yet): it counts as dropped unless the next one copies it.
    bool previous_unsent() const { return previous_unsent_; }

    // A filtered frame at `frame_time` lasting `duration` ticks, `next_pts` being where the stream stands;
    // `sent` frames went to the encoder so far and `room` more may go (-frames).
    Plan frame(double frame_time, double duration, int64_t next_pts, int64_t sent, int64_t room);

    // The end of the stream: the previous frame is sent again as often as lately usual.
    Plan end(int64_t next_pts, int64_t room);

private:
    Plan finish(Plan p, int64_t room, bool have_frame);

    FrameRateMode mode_ = FrameRateMode::Variable;
    double drop_threshold_ = 0;
    double max_duplicates_ = 0;
    int recent_previous_sends_[3] = {0, 0, 0};  // newest first
    bool previous_unsent_ = false;
};

// A filtered frame's stamp in encoder ticks, counted from the output's start (`start_us`, microseconds),
// with the fraction of a tick kept for the conversion above.
double encoder_ticks(int64_t pts, AVRational from, AVRational to, int64_t start_us);
