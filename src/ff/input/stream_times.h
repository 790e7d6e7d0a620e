// SPDX-License-Identifier: GPL-3.0-or-later
// Time-stamp rules of a decoded input stream: the stream's clock (where it stands, in microseconds) and
// the time a decoded frame is given. Plain state and one step each; the decoding stage does the logging.
#pragma once

extern "C" {
#include <libavutil/avutil.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <deque>

namespace castora::input {

inline constexpr int64_t kNoTime = AV_NOPTS_VALUE;

// Where one input stream stands, in microseconds: `dts`/`pts` belong to the packet or frame in hand,
// `next_dts`/`next_pts` are the times expected for the one after it.
struct StreamClock {
    int64_t dts = kNoTime;
    int64_t pts = kNoTime;
    int64_t next_dts = kNoTime;
    int64_t next_pts = kNoTime;
    bool started = false;

    // First call for the stream. A decoded stream starts at zero, earlier by `reorder_lead` (the decoder's
    // reorder delay in microseconds, negative or zero); a stream that is only copied starts at its first
    // packet's presentation time (`copy_start`, kNoTime when the packet has none).
    void start(int64_t reorder_lead, int64_t copy_start);

    // Expectations that are unknown (never set, or lost on a packet of unknown length) fall back to the
    // current times.
    void fill_unknown();

    // A packet arrived with a decoding time stamp (microseconds). When `pts_too`, presentation follows it
    // (audio, subtitles, copied video); decoded video learns its presentation time from the frames.
    void take_packet_dts(int64_t packet_dts, bool pts_too);

    // One call into the decoder begins: the expected times become the current ones.
    void begin_round() {
        dts = next_dts;
        pts = next_pts;
    }

    // An audio frame of `samples` at `rate` Hz came out: both expectations move by its length.
    void advance_audio(int64_t samples, int rate);

    // After a video decoder call that consumed a packet or produced a frame: the next packet is expected
    // `packet_span` later (unknown when zero). `frame` is the frame's time (kNoTime if none or unknown),
    // `frame_span` its own duration (kNoTime when unknown).
    void advance_video(int64_t packet_span, bool got_frame, int64_t frame, int64_t frame_span);

    // A stream that is only copied moved past a packet; the one after it is expected at `following`.
    void pass_copied(int64_t following);
};

// For a stream copied with a forced input rate: the time (microseconds) of the frame slot after the one
// that holds `now`.
int64_t next_forced_rate_tick(int64_t now, AVRational rate);

// The codec's nominal span of one packet, in microseconds: `rate` is the codec frame rate, `ticks` the
// number of ticks in this packet (the parser's repeat count plus one, or the codec's ticks per frame),
// `ticks_per_frame` the codec's. Zero when the rate is unknown.
int64_t codec_packet_span(AVRational rate, int ticks, int ticks_per_frame);

// The time a decoded video frame is given, in the stream's time base.
class VideoFrameTimes {
public:
    // `forced_rate`: the input was given -r, so frames count up from zero one tick each.
    explicit VideoFrameTimes(bool forced_rate = false) : counting_(forced_rate) {}

    // While the decoder is drained, each call records the decoding time of the (empty) packet sent, in
    // case frames come out with no time of their own.
    void note_drain_dts(int64_t dts) { drained_.push_back(dts); }

    // The frame's time from the decoder's best guess, the frame counter under a forced rate, or a recorded
    // drain time. kNoTime when nothing is known.
    int64_t frame_time(int64_t best_effort, bool draining);

private:
    bool counting_;
    int64_t count_ = 0;
    std::deque<int64_t> drained_;
};

// The time of a decoded audio frame in 1/sample_rate. Its own time in the stream's time base if it has one,
// else the packet's, else the stream clock's decoding time (microseconds). Rounding is carried in `carry` so
// that consecutive frames stay contiguous.
struct AudioFrameIn {
    int64_t frame_pts;   // stream time base, kNoTime if absent
    int64_t packet_pts;  // stream time base, kNoTime if absent
    int64_t clock_dts;   // microseconds
    AVRational stream_tb;
    int sample_rate;
    int samples;
};
int64_t audio_frame_time(const AudioFrameIn& in, int64_t* carry);

}  // namespace castora::input
