// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the decoded input stream's time-stamp rules: each case is a short sequence of steps with
// the times expected after each, as the stock command gives them to its filters and stream copies.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "ff/input/stream_times.h"

using namespace castora::input;

namespace {

// Passes the row's own name through as the gtest parameter name, so each name must stay a valid
// identifier.
std::string case_name(const std::string& name) {
    return name;
}

// ---- audio frame times --------------------------------------------------------------------------------

struct AudioFrameCase {
    std::string name;
    AVRational stream_tb;
    int sample_rate;
    int samples;
    // per frame: own time, packet time, clock time (microseconds); expected time in 1/sample_rate
    std::vector<std::array<int64_t, 4>> frames;
};

class AudioFrameTime : public ::testing::TestWithParam<AudioFrameCase> {};

TEST_P(AudioFrameTime, GivesEachFrameItsSampleTime) {
    const AudioFrameCase& c = GetParam();
    // The carry starts empty and is shared across all frames of one case. This is what lets later
    // frames continue from the earlier ones, instead of each being rescaled alone.
    int64_t carry = kNoTime;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        const auto& [own, packet, clock, expected] = c.frames[i];
        const AudioFrameIn in{own, packet, clock, c.stream_tb, c.sample_rate, c.samples};
        EXPECT_EQ(audio_frame_time(in, &carry), expected) << "frame " << i;
    }
}

// The rows trace each fallback. 500 ms at 44100 Hz is 22050, kept as a real gap. A packet time of
// 1000 ms at 48000 Hz gives 48000. A clock time of 500000 µs gives 22050. With no time at all the
// result is kNoTime.
INSTANTIATE_TEST_SUITE_P(
    Rule, AudioFrameTime,
    ::testing::Values(
        AudioFrameCase{
            "OwnTimeInSampleBase", {1, 44100}, 44100, 1024, {{0, kNoTime, 0, 0}, {1024, kNoTime, 0, 1024}}},
        // FLV keeps milliseconds: 23 ms is 1014.3 samples, yet consecutive frames stay back to back
        AudioFrameCase{
            "MillisecondStampsStayContiguous",
            {1, 1000},
            44100,
            1024,
            {{0, kNoTime, 0, 0}, {23, kNoTime, 0, 1024}, {46, kNoTime, 0, 2048}, {70, kNoTime, 0, 3072}}},
        // a real gap is not papered over
        AudioFrameCase{"GapIsKept", {1, 1000}, 44100, 1024, {{0, kNoTime, 0, 0}, {500, kNoTime, 0, 22050}}},
        AudioFrameCase{"PacketTimeWhenFrameHasNone", {1, 1000}, 48000, 1024, {{kNoTime, 1000, 0, 48000}}},
        AudioFrameCase{
            "ClockTimeWhenNeitherHasOne", {1, 1000}, 44100, 1152, {{kNoTime, kNoTime, 500000, 22050}}},
        AudioFrameCase{"NoTimeAtAll", {1, 1000}, 44100, 1024, {{kNoTime, kNoTime, kNoTime, kNoTime}}}),
    [](const auto& info) { return case_name(info.param.name); });

// ---- video frame times --------------------------------------------------------------------------------

struct VideoStep {
    // Drain steps only record a drain packet's decoding time; Frame steps ask for a frame time and
    // check it.
    enum Kind { Frame, Drain } kind;
    int64_t value;     // Frame: the decoder's best guess; Drain: the drain packet's decoding time
    bool draining;     // Frame only
    int64_t expected;  // Frame only
};

struct VideoFrameCase {
    std::string name;
    bool forced_rate;
    std::vector<VideoStep> steps;
};

class VideoFrameTime : public ::testing::TestWithParam<VideoFrameCase> {};

TEST_P(VideoFrameTime, GivesEachFrameItsTime) {
    const VideoFrameCase& c = GetParam();
    // With forced_rate, frames are numbered 0, 1, 2 whatever their guesses, even a draining frame
    // with no time.
    VideoFrameTimes times(c.forced_rate);
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const VideoStep& s = c.steps[i];
        if (s.kind == VideoStep::Drain)
            times.note_drain_dts(s.value);
        else
            EXPECT_EQ(times.frame_time(s.value, s.draining), s.expected) << "step " << i;
    }
}

// Short aliases keep the step rows readable. The draining and expected fields of Drain rows are
// not read.
constexpr auto F = VideoStep::Frame;
constexpr auto D = VideoStep::Drain;

// The recorded drain times 5 and 6 are handed out, in order, only to draining frames without a
// time. A frame with its own time 40 keeps it and uses up neither. Once both are used, the next
// frame gets kNoTime. A frame that is not draining gets no drain time, and 5 waits for the
// draining frame.
INSTANTIATE_TEST_SUITE_P(
    Rule, VideoFrameTime,
    ::testing::Values(VideoFrameCase{"BestGuessPassesThrough",
                                     false,
                                     {{F, 10, false, 10}, {F, 20, false, 20}, {F, kNoTime, false, kNoTime}}},
                      VideoFrameCase{"ForcedRateCountsFromZero",
                                     true,
                                     {{F, 100, false, 0}, {F, 300, false, 1}, {F, kNoTime, true, 2}}},
                      VideoFrameCase{"DrainedFramesTakeDrainTimesInOrder",
                                     false,
                                     {{D, 5, false, 0},
                                      {D, 6, false, 0},
                                      {F, kNoTime, true, 5},
                                      {F, 40, true, 40},
                                      {F, kNoTime, true, 6},
                                      {F, kNoTime, true, kNoTime}}},
                      VideoFrameCase{
                          "DrainTimesUnusedBeforeTheEnd",
                          false,
                          {{D, 5, false, 0}, {F, kNoTime, false, kNoTime}, {F, kNoTime, true, 5}}}),
    [](const auto& info) { return case_name(info.param.name); });

// ---- the stream clock ---------------------------------------------------------------------------------

struct ClockExpect {
    // The four StreamClock fields compared after a case's steps.
    int64_t dts, pts, next_dts, next_pts;
};

struct ClockCase {
    std::string name;
    // Plain function pointer; the captureless lambdas in the table convert to it.
    void (*steps)(StreamClock&);
    ClockExpect expected;
};

class StreamClockRule : public ::testing::TestWithParam<ClockCase> {};

TEST_P(StreamClockRule, EndsWhereExpected) {
    StreamClock clock;
    // Each case starts from a fresh clock, so steps never carry over between rows.
    GetParam().steps(clock);
    const ClockExpect& e = GetParam().expected;
    EXPECT_EQ(clock.dts, e.dts);
    EXPECT_EQ(clock.pts, e.pts);
    EXPECT_EQ(clock.next_dts, e.next_dts);
    EXPECT_EQ(clock.next_pts, e.next_pts);
}

INSTANTIATE_TEST_SUITE_P(
    Rule, StreamClockRule,
    ::testing::Values(
        // two frames of reorder delay at 25 fps start the decoding times 80 ms early
        ClockCase{"DecodedStartsEarlyByReorderDelay",
                  [](StreamClock& c) {
                      // After fill_unknown the decoding times sit at -80000 while the presentation
                      // times start at 0.
                      c.start(-80000, kNoTime);
                      c.fill_unknown();
                  },
                  {-80000, 0, -80000, 0}},
        ClockCase{"CopiedStartsAtFirstPacket",
                  [](StreamClock& c) {
                      // For a copy, a first packet at 1 s sets all four times to 1000000.
                      c.start(0, 1000000);
                      c.fill_unknown();
                  },
                  {1000000, 1000000, 1000000, 1000000}},
        ClockCase{"DecodedVideoPacketDoesNotSetPresentation",
                  [](StreamClock& c) {
                      c.start(0, kNoTime);
                      c.fill_unknown();
                      // The packet moves dts and next_dts to 40000; pts stays 0 because this is a
                      // decoded stream.
                      c.take_packet_dts(40000, false);
                  },
                  {40000, 0, 40000, 0}},
        ClockCase{"VideoFrameSetsPresentationAndPacketSpanMovesOn",
                  [](StreamClock& c) {
                      c.start(0, kNoTime);
                      c.fill_unknown();
                      c.take_packet_dts(40000, false);
                      c.begin_round();
                      // The 40000 packet span moves next_dts from 40000 to 80000. The frame's
                      // 120000 becomes pts, and next_pts becomes 160000, one span later.
                      c.advance_video(40000, true, 120000, kNoTime);
                  },
                  {40000, 120000, 80000, 160000}},
        ClockCase{"FrameOwnDurationWinsOverPacketSpan",
                  [](StreamClock& c) {
                      c.start(0, kNoTime);
                      c.fill_unknown();
                      c.begin_round();
                      // The frame's own 33000 duration sets next_pts to 33000, while next_dts
                      // still advances by the 40000 packet span.
                      c.advance_video(40000, true, 0, 33000);
                  },
                  {0, 0, 40000, 33000}},
        // a packet of unknown length loses the expectation; the next call falls back to the current time
        ClockCase{"UnknownSpanFallsBackToCurrent",
                  [](StreamClock& c) {
                      c.start(0, kNoTime);
                      c.fill_unknown();
                      c.take_packet_dts(200000, false);
                      c.begin_round();
                      // After this call with false and no span, fill_unknown puts next_dts back at
                      // dts 200000 and next_pts at pts 0.
                      c.advance_video(0, false, kNoTime, kNoTime);
                      c.fill_unknown();
                  },
                  {200000, 0, 200000, 0}},
        ClockCase{"AudioFrameLengthRoundsDown",
                  [](StreamClock& c) {
                      c.start(0, kNoTime);
                      c.fill_unknown();
                      c.begin_round();
                      // 1024 samples at 44100 Hz is 23219.95 µs, stored as 23219.
                      c.advance_audio(1024, 44100);
                  },
                  {0, 0, 23219, 23219}},
        ClockCase{"CopiedPacketMovesBothTimes",
                  [](StreamClock& c) {
                      c.start(0, 500000);
                      c.fill_unknown();
                      // Only the next times move to 540000; dts and pts stay at the 500000 start.
                      c.pass_copied(540000);
                  },
                  {500000, 500000, 540000, 540000}}),
    [](const auto& info) { return case_name(info.param.name); });

// got is computed when the table is built; the test only compares it with expected.
struct SpanCase {
    std::string name;
    int64_t got, expected;
};

class PacketSpans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(PacketSpans, MatchTheStreamRate) {
    EXPECT_EQ(GetParam().got, GetParam().expected);
}

// One frame at 25 fps is 40000 µs. 1001/30000 s is 33366.7 µs, stored as 33366. Three half-frame
// units give 50050. A zero rate gives 0. For the forced-rate tick, 50000 µs is 1.25 slots and
// rounds to slot 1, so the next is 80000. 60000 µs is 1.5 slots and rounds up to 2, so the next is
// 120000.
INSTANTIATE_TEST_SUITE_P(
    Rule, PacketSpans,
    ::testing::Values(SpanCase{"TwentyFivePerSecond", codec_packet_span({25, 1}, 1, 1), 40000},
                      SpanCase{"NtscFieldPairs", codec_packet_span({30000, 1001}, 2, 2), 33366},
                      SpanCase{"NtscRepeatedField", codec_packet_span({30000, 1001}, 3, 2), 50050},
                      SpanCase{"UnknownRate", codec_packet_span({0, 1}, 1, 1), 0},
                      SpanCase{"ForcedRateFirstSlot", next_forced_rate_tick(0, {25, 1}), 40000},
                      SpanCase{"ForcedRateRoundsDown", next_forced_rate_tick(50000, {25, 1}), 80000},
                      SpanCase{"ForcedRateRoundsHalfUp", next_forced_rate_tick(60000, {25, 1}), 120000}),
    [](const auto& info) { return case_name(info.param.name); });

}  // namespace
