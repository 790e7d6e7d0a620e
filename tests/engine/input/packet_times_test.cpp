// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the demuxed packets' time-stamp repairs: wrap-around before the start, jumps and
// out-of-range times, and the span a pass over a looped input adds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff/input/packet_times.h"

using namespace castora::input;

namespace {

// FFmpeg's marker for a missing time stamp.
constexpr int64_t kNone = AV_NOPTS_VALUE;
// The span of a 33-bit stamp: values wrap back to 0 after 2^33 ticks.
constexpr int64_t k33 = int64_t{1} << 33;

// ---- wrap-around --------------------------------------------------------------------------------------

struct WrapCase {
    // One wrap case: the start time, the stamp width in bits, the stamps going in, the stamps
    // expected out, and whether the correction should report itself settled afterwards.
    std::string name;
    int64_t start;
    int bits;
    int64_t dts, pts;
    int64_t want_dts, want_pts;
    bool want_settled;
};

class Wrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(Wrap, BringsTimesFromBeforeTheWrapBelowTheStart) {
    const WrapCase& c = GetParam();
    WrapCorrection wrap;
    // apply rewrites both stamps through pointers, so they are copied out of the row first.
    int64_t dts = c.dts, pts = c.pts;
    const bool moved = wrap.apply(c.start, c.bits, &dts, &pts);
    // apply must return true exactly when it changed at least one of the two stamps.
    EXPECT_EQ(moved, c.dts != dts || c.pts != pts);
    EXPECT_EQ(dts, c.want_dts);
    EXPECT_EQ(pts, c.want_pts);
    EXPECT_EQ(wrap.settled(), c.want_settled);
}

// With a start of 1000, a dts of 2^33 - 500 is taken as wrapped and brought down by 2^33 to -500,
// and the correction stays unsettled. A stamp exactly half the range above a start of 0 is kept.
// Rows with no stamps, or with 63-bit stamps, change nothing and settle at once.
INSTANTIATE_TEST_SUITE_P(
    Rule, Wrap,
    ::testing::Values(
        WrapCase{"TimesNearStartSettle", 1000, 33, 5000, 8000, 5000, 8000, true},
        WrapCase{"TimesFromBeforeWrapComeDown", 1000, 33, k33 - 500, k33 - 200, -500, -200, false},
        WrapCase{"OnlyPresentationFromBeforeWrap", 1000, 33, kNone, k33 - 10, kNone, -10, false},
        WrapCase{"JustUnderHalfRangeKept", 0, 33, k33 / 2, k33 / 2, k33 / 2, k33 / 2, true},
        WrapCase{"NoTimesSettle", 1000, 33, kNone, kNone, kNone, kNone, true},
        WrapCase{"RangeTooWideToWrap", 5, 63, INT64_MAX - 1, 0, INT64_MAX - 1, 0, true}),
    [](const auto& info) { return info.param.name; });

// Settling takes a packet that needs no change. The first packet is corrected and leaves the
// correction open; the next, at 10, needs nothing and settles it.
TEST(WrapSequence, ChecksUntilAPacketNeedsNoChange) {
    WrapCorrection wrap;
    int64_t dts = k33 - 100, pts = kNone;
    EXPECT_TRUE(wrap.apply(0, 33, &dts, &pts));
    EXPECT_FALSE(wrap.settled());
    dts = 10;
    EXPECT_FALSE(wrap.apply(0, 33, &dts, &pts));
    EXPECT_TRUE(wrap.settled());
}

// ---- jumps and out-of-range times ---------------------------------------------------------------------

struct JumpCase {
    std::string name;
    bool first;  // check_first_packet, else check_next_packet
    int64_t dts, pts, reference, latest;
    bool discontinuous;
    JumpOutcome want;
};

class Jump : public ::testing::TestWithParam<JumpCase> {};

TEST_P(Jump, FindsWhatTheStreamNeeds) {
    const JumpCase& c = GetParam();
    // In the table, a first packet 10 s from the reference is kept while one 20 s away is shifted,
    // so 10 s is the largest allowed step.
    const JumpLimits limits{10.0f, 2.0f};
    const JumpOutcome got =
        c.first ? check_first_packet(c.dts, c.reference, limits)
                : check_next_packet(c.dts, c.pts, c.reference, c.latest, c.discontinuous, limits);
    EXPECT_EQ(got.shift, c.want.shift);
    // Rows that expect no shift leave delta at its default, so delta is only compared when a shift
    // is expected.
    if (c.want.shift) {
        EXPECT_EQ(got.delta, c.want.delta);
    }
    EXPECT_EQ(got.drop_dts, c.want.drop_dts);
    EXPECT_EQ(got.drop_pts, c.want.drop_pts);
}

// A step back of 40 ms (1,040,000 to 1,000,000) is shifted by -40000, while a 10 ms step back is
// kept. With discontinuous false, stamps 5 s, 9 s or -3 s from the reference are dropped rather
// than shifted, a 1 s stamp is kept, and a latest time of 90 s still causes no shift.
INSTANTIATE_TEST_SUITE_P(
    Rule, Jump,
    ::testing::Values(
        JumpCase{"FirstPacketSmallStepKept", true, 5000000, kNone, 0, 0, true, {}},
        JumpCase{"FirstPacketAtLimitKept", true, 10000000, kNone, 0, 0, true, {}},
        JumpCase{"FirstPacketJumpForward", true, 20000000, kNone, 0, 0, true, {true, 20000000}},
        JumpCase{"FirstPacketJumpBack", true, 0, kNone, 30000000, 0, true, {true, -30000000}},
        JumpCase{"DiscontinuityJumpShifted", false, 100000000, kNone, 0, 0, true, {true, 100000000}},
        JumpCase{"StepBackOverATenthShifted", false, 1000000, kNone, 1040000, 1200000, true, {true, -40000}},
        JumpCase{"SmallStepBackKept", false, 1150000, kNone, 1160000, 1200000, true, {}},
        JumpCase{
            "OrderlyFormatOutOfRangeDtsDropped", false, 5000000, 0, 0, 0, false, {false, 0, true, false}},
        JumpCase{
            "OrderlyFormatOutOfRangePtsDropped", false, 0, 5000000, 0, 0, false, {false, 0, false, true}},
        JumpCase{"OrderlyFormatBothDropped", false, -3000000, 9000000, 0, 0, false, {false, 0, true, true}},
        JumpCase{"OrderlyFormatNeverShifts", false, 1000000, kNone, 0, 90000000, false, {}}),
    [](const auto& info) { return info.param.name; });

// ---- span of one pass over a looped input -------------------------------------------------------------

struct LoopCase {
    // before is the span carried in from earlier passes; want is the span loop_span should return.
    std::string name;
    std::vector<LoopStream> streams;
    LoopSpan before, want;
};

class Loop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(Loop, AddsTheLongestStreamAndOneFrame) {
    const LoopCase& c = GetParam();
    const LoopSpan got = loop_span(c.streams, c.before);
    EXPECT_EQ(got.duration, c.want.duration);
    // av_cmp_q compares the time bases as values, so equal rationals written differently still
    // match; the streamed text prints the actual base on failure.
    EXPECT_EQ(av_cmp_q(got.tb, c.want.tb), 0) << got.tb.num << "/" << got.tb.den;
}

// At 25 fps one frame is 512 ticks of 1/12800, so the last stamp 12288 plus one frame gives the
// expected 12800. The audio stream's 43008 plus 1024 samples gives 44032 in 1/44100.
const LoopStream kVideo25{{1, 12800}, false, 0, 0, {0, 1}, {25, 1}, 0, 12288};
const LoopStream kAudio{{1, 44100}, true, 1024, 44100, {0, 1}, {0, 1}, 0, 43008};

// With the forced rate of 10 fps, 900 plus 100 gives 1000 and overrides the 25 fps average. With
// no rate, one tick is added to 999. In the longest-stream row, 180000 plus 3600 ticks of 1/90000
// (2.04 s) beats 1000 plus 40 ms. A before of 5000 ms exceeds the video's 1 s and is kept.
INSTANTIATE_TEST_SUITE_P(
    Rule, Loop,
    ::testing::Values(LoopCase{"VideoByAverageRate", {kVideo25}, {}, {12800, {1, 12800}}},
                      LoopCase{"VideoByForcedRate",
                               {{{1, 1000}, false, 0, 0, {10, 1}, {25, 1}, 0, 900}},
                               {},
                               {1000, {1, 1000}}},
                      LoopCase{"VideoWithoutRateOneTick",
                               {{{1, 1000}, false, 0, 0, {0, 1}, {0, 1}, 0, 999}},
                               {},
                               {1000, {1, 1000}}},
                      LoopCase{"DecodedAudioAloneCounts", {kVideo25, kAudio}, {}, {44032, {1, 44100}}},
                      LoopCase{"LongestStreamWins",
                               {{{1, 1000}, false, 0, 0, {0, 1}, {25, 1}, 0, 1000},
                                {{1, 90000}, false, 0, 0, {0, 1}, {25, 1}, 0, 180000}},
                               {},
                               {183600, {1, 90000}}},
                      LoopCase{"StreamWithoutPacketsCountsOneTick",
                               {{{1, 1000}, false, 0, 0, {0, 1}, {0, 1}, INT64_MAX, INT64_MIN}},
                               {},
                               {2, {1, 1000}}},
                      LoopCase{"NeverShorterThanBefore", {kVideo25}, {5000, {1, 1000}}, {5000, {1, 1000}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
