// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the stream-copy re-timing step: input packet stamps and the output's start in, the
// copy's stamps out; audio with decoding stamps keeps to its sample count across packets.
#include <gtest/gtest.h>

#include <vector>

#include "ff/copy_retime.h"

namespace {

constexpr int64_t kNone = AV_NOPTS_VALUE;
constexpr AVRational kMpegTs{1, 90000}, kMillis{1, 1000};

struct RetimeCase {
    const char* name;
    CopyClock clock;
    CopyStamps in;
    int64_t reader_dts_us;
    CopyStamps out;
    int64_t reach_us;  // copy_reach_us from a previous reach of 0
};

const RetimeCase kCases[] = {
    // 9000/90000 s = 100 ms; 6000 ticks = 66.67 ms rounds to the nearest millisecond
    {"PlainVideo", {kMpegTs, kMillis, 0}, {9000, 6000, 3000}, 0, {100, 67, 33}, 133000},
    {"OutputStartIsSubtracted", {kMpegTs, kMillis, 1000000}, {99000, 90000, 3000}, 0, {100, 0, 33}, 133000},
    {"MissingDtsTakesTheReadersEstimate",
     {kMpegTs, kMillis, 0},
     {9000, kNone, 3000},
     2500000,
     {100, 2500, 33},
     133000},
    {"MissingPtsStaysMissingAndReachesNothing",
     {kMpegTs, kMillis, 0},
     {kNone, 9000, 3000},
     0,
     {kNone, 100, 33},
     0},
    {"StampBeforeTheStartGoesNegative", {kMillis, kMillis, 500000}, {200, 200, 40}, 0, {-300, -300, 40}, 0},
};

class CopyRetime : public testing::TestWithParam<RetimeCase> {};

TEST_P(CopyRetime, GivesTheCopysStamps) {
    const RetimeCase& c = GetParam();
    const CopyStamps got = retime_copied(c.clock, c.in, c.reader_dts_us, nullptr);
    EXPECT_EQ(got.pts, c.out.pts);
    EXPECT_EQ(got.dts, c.out.dts);
    EXPECT_EQ(got.duration, c.out.duration);
    EXPECT_EQ(copy_reach_us(c.clock, got, 0), c.reach_us);
}

INSTANTIATE_TEST_SUITE_P(Cases, CopyRetime, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<RetimeCase>& i) {
                             return std::string(i.param.name);
                         });

// 1024-sample frames at 48 kHz stored with millisecond stamps (0, 21, 43, ...): the copy in 1/48000 keeps
// the exact sample positions where a plain rescale would drift by the rounding of each stamp.
TEST(CopyRetimeAudio, FollowsTheSampleCountNotTheRoundedStamps) {
    const CopyClock clock{kMillis, {1, 48000}, 0};
    int64_t carry = kNone;
    SampleCadence cadence{1024, 48000, &carry};
    const std::vector<int64_t> dts_ms = {0, 21, 43, 64, 85};
    std::vector<int64_t> got;
    for (int64_t d : dts_ms) {
        const CopyStamps s = retime_copied(clock, {d, d, 21}, 0, &cadence);
        EXPECT_EQ(s.pts, s.dts);
        got.push_back(s.dts);
    }
    EXPECT_EQ(got, (std::vector<int64_t>{0, 1024, 2048, 3072, 4096}));
}

// A jump in the input's stamps (a cut, a new segment) is followed rather than smoothed over.
TEST(CopyRetimeAudio, FollowsAJumpInTheInput) {
    const CopyClock clock{kMillis, {1, 48000}, 0};
    int64_t carry = kNone;
    SampleCadence cadence{1024, 48000, &carry};
    retime_copied(clock, {0, 0, 21}, 0, &cadence);
    EXPECT_EQ(retime_copied(clock, {5000, 5000, 21}, 0, &cadence).dts, 240000);
}

}  // namespace
