// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of -force_key_frames: the frames of a steady stream that are forced, per kind of value.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ff/forced_keyframes.h"

namespace {

// One -force_key_frames case: the option text, the encoder time base, how many frames to feed, the
// stamp of frame 0, and the frame numbers expected to be forced.
struct KeyCase {
    const char* name;
    const char* spec;
    AVRational time_base;  // the encoder's; one frame per tick
    int frames;
    // Frame n carries stamp first_pts + n.
    int64_t first_pts;
    std::vector<int> source_keys;  // frames that were key frames in the input
    std::vector<int> forced;
};

class ForcedKeyframesTable : public ::testing::TestWithParam<KeyCase> {};

TEST_P(ForcedKeyframesTable, ForcesTheFramesAskedFor) {
    const KeyCase& c = GetParam();
    ForcedKeyframes keys;
    // configure returns 0 on success; this table only holds specs that must parse.
    ASSERT_EQ(keys.configure(c.spec, c.time_base, nullptr), 0);
    std::vector<int> forced;
    for (int n = 0; n < c.frames; n++) {
        bool key = std::find(c.source_keys.begin(), c.source_keys.end(), n) != c.source_keys.end();
        // Every frame is passed with true as the third argument. The SourceForcesOnlyTheFirstCopy
        // test shows that with false, a source key frame is not forced.
        if (keys.decide(c.first_pts + n, key, true).forced)
            forced.push_back(n);
    }
    EXPECT_EQ(forced, c.forced);
}

// A first stamp of 900 (30 s) still forces frames 0, 60 and 120, because t counts from the first
// frame. The list value "1" is stamp 25 at 1/25, which is frame 15 when frames start at stamp 10.
// An empty spec forces nothing, even over an input key frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedKeyframesTable,
    ::testing::Values(
        // the client's expression: a key frame every 2 s counted from the first frame
        KeyCase{"ClientExpressionAt30Fps", "expr:gte(t,n_forced*2)", {1, 30}, 200, 0, {}, {0, 60, 120, 180}},
        KeyCase{"ExpressionCountsFromTheFirstFrame",
                "expr:gte(t,n_forced*2)",
                {1, 30},
                130,
                900,
                {},
                {0, 60, 120}},
        KeyCase{"ExpressionOnFrameNumbers", "expr:eq(mod(n,7),0)", {1, 25}, 20, 0, {}, {0, 7, 14}},
        KeyCase{"ExpressionWithThePreviousForcedFrame",
                "expr:isnan(prev_forced_n)+gte(n-prev_forced_n,5)",
                {1, 25},
                12,
                0,
                {},
                {0, 5, 10}},
        // 1.5 s at 25 fps is 37.5 ticks, taken as 38
        KeyCase{"ListOfTimesUnsorted", "3,0,1.5", {1, 25}, 100, 0, {}, {0, 38, 75}},
        KeyCase{"ListTimesAreStampsNotOffsets", "1", {1, 25}, 40, 10, {}, {15}},
        KeyCase{"SourceFollowsTheInput", "source", {1, 25}, 30, 0, {0, 12, 24}, {0, 12, 24}},
        KeyCase{"EmptyForcesNothing", "", {1, 25}, 30, 0, {0}, {}}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

TEST(ForcedKeyframes, SourceForcesOnlyTheFirstCopy) {
    ForcedKeyframes keys;
    ASSERT_EQ(keys.configure("source", AVRational{1, 25}, nullptr), 0);
    EXPECT_TRUE(keys.decide(0, true, true).forced);
    EXPECT_FALSE(keys.decide(1, true, false).forced);
}

TEST(ForcedKeyframes, BadExpressionIsRefused) {
    ForcedKeyframes keys;
    EXPECT_LT(keys.configure("expr:gte(t,", AVRational{1, 25}, nullptr), 0);
}

TEST(ForcedKeyframes, TimeIsCountedFromTheFirstStamp) {
    ForcedKeyframes keys;
    ASSERT_EQ(keys.configure("expr:1", AVRational{1, 10}, nullptr), 0);
    // t counts from the first stamp seen: (65 - 50) ticks of 1/10 s is 1.5 s.
    EXPECT_DOUBLE_EQ(keys.decide(50, false, true).t, 0.0);
    EXPECT_DOUBLE_EQ(keys.decide(65, false, true).t, 1.5);
}

}  // namespace
