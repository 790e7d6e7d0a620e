// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the frame-rate conversion: the mode each output format gets, and the frames sent for a
// filtered frame in each mode (times in ticks of the encoder's time base).
#include <gtest/gtest.h>

#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ff/frame_rate_mode.h"

namespace {

// requested is the numeric option; the rows give -1 as automatic, 0 as passthrough, 1 as constant,
// 2 as variable and 0xff as dropping stamps.
struct ModeCase {
    const char* name;
    int requested;
    const char* format;  // a real muxer's name: its flags decide the automatic mode
    bool lone_stream;
    bool copy_ts;
    FrameRateMode expected;
};

class FrameRateModeTable : public ::testing::TestWithParam<ModeCase> {};

TEST_P(FrameRateModeTable, SettledFromTheOptionAndTheMuxer) {
    const ModeCase& c = GetParam();
    // Looks the muxer up by short name, so a muxer missing from the linked library fails the row
    // plainly rather than testing nothing.
    const AVOutputFormat* fmt = av_guess_format(c.format, nullptr, nullptr);
    ASSERT_TRUE(fmt) << c.format;
    FrameRateModeInputs in;
    in.requested = c.requested;
    in.format_name = fmt->name;
    in.format_flags = fmt->flags;
    in.lone_input_stream_without_offset = c.lone_stream;
    in.copy_ts = c.copy_ts;
    EXPECT_EQ(settle_frame_rate_mode(in), c.expected);
}

// Automatic mode gives variable for flv, framemd5 and avi, passthrough for null, and constant for
// rawvideo and mp4. On mp4, a lone stream or copy_ts turns constant into ConstantFromFirst, but an
// explicit request for constant is kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRateModeTable,
    ::testing::Values(
        ModeCase{"FlvIsVariable", -1, "flv", false, false, FrameRateMode::Variable},
        ModeCase{"FramemdIsVariable", -1, "framemd5", true, false, FrameRateMode::Variable},
        ModeCase{"AviIsVariable", -1, "avi", true, false, FrameRateMode::Variable},
        // variable rate without time stamps, as the preview's OpenGL device has it
        ModeCase{"NullMuxerPassesThrough", -1, "null", false, false, FrameRateMode::Passthrough},
        ModeCase{"RawVideoIsConstant", -1, "rawvideo", false, false, FrameRateMode::Constant},
        ModeCase{"Mp4IsConstant", -1, "mp4", false, false, FrameRateMode::Constant},
        ModeCase{"Mp4FromALoneStreamSkipsTheStartGap", -1, "mp4", true, false,
                 FrameRateMode::ConstantFromFirst},
        ModeCase{"Mp4WithCopytsSkipsTheStartGap", -1, "mp4", false, true, FrameRateMode::ConstantFromFirst},
        ModeCase{"RequestedCfrIsKeptWithCopyts", 1, "mp4", true, true, FrameRateMode::Constant},
        ModeCase{"RequestedPassthroughOnFlv", 0, "flv", false, false, FrameRateMode::Passthrough},
        ModeCase{"RequestedVfrOnMp4", 2, "mp4", false, false, FrameRateMode::Variable},
        ModeCase{"RequestedDrop", 0xff, "flv", false, false, FrameRateMode::DropStamps}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A filtered frame's time and duration, in ticks of the encoder time base.
struct In {
    double time, duration;
};

struct Out {
    int64_t next_pts, sends, previous_sends, duplicates;
    bool previous_dropped;
};

struct PlanCase {
    const char* name;
    FrameRateMode mode;
    std::vector<In> frames;  // sent in order; the stream's stamp follows the plans
    Out last;                // the plan for the last frame
    // The drop threshold defaults to 0, and room, the frames still allowed, defaults to 1000.
    double drop_threshold = 0;
    int64_t room = 1000;
};

class FrameRatePlanTable : public ::testing::TestWithParam<PlanCase> {};

TEST_P(FrameRatePlanTable, SendsWhatTheModeAsks) {
    const PlanCase& c = GetParam();
    FrameRateConverter conv(c.mode, c.drop_threshold, 108000.0 * 30);
    int64_t next = 0, sent = 0;
    FrameRateConverter::Plan p;
    for (const In& f : c.frames) {
        // The converter is given the stream's next stamp, the frames sent so far, and the room
        // left under the limit.
        p = conv.frame(f.time, f.duration, next, sent, c.room - sent);
        // The stream's stamp moves on by the frames actually sent, so a dropped frame leaves it
        // where it was.
        next = p.next_pts + p.sends;
        sent += p.sends;
    }
    EXPECT_EQ(p.next_pts, c.last.next_pts);
    EXPECT_EQ(p.sends, c.last.sends);
    EXPECT_EQ(p.previous_sends, c.last.previous_sends);
    EXPECT_EQ(p.duplicates, c.last.duplicates);
    EXPECT_EQ(p.previous_dropped, c.last.previous_dropped);
}

using M = FrameRateMode;
// A 2.5-tick frame in constant mode is sent twice, one being a duplicate. In the gap row, the
// frame at 4 follows the frame at 0 (next stamp 1) and its plan reports 4 sends, 2 previous sends
// and 3 duplicates. A first frame at 3 makes 4 sends from stamp 0 in constant mode, but a single
// send at stamp 3 in ConstantFromFirst. With room 2, a 5-tick frame is sent only twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRatePlanTable,
    ::testing::Values(
        PlanCase{"VariableOnItsSlot", M::Variable, {{0, 1}, {1, 1}}, {1, 1, 0, 0, false}},
        PlanCase{"VariableJumpsOverAGap", M::Variable, {{0, 1}, {5, 1}}, {5, 1, 0, 0, false}},
        // 30 fps into 10 fps: a frame every third of a tick; the early ones are dropped
        PlanCase{"VariableDropsAnEarlyFrame",
                 M::Variable,
                 {{0, 1.0 / 3}, {1.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3}},
                 {2, 0, 0, 0, false}},
        PlanCase{"VariableCountsTheDropAtTheNextFrame",
                 M::Variable,
                 {{0, 1.0 / 3}, {1.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3}, {1, 1.0 / 3}, {4.0 / 3, 1.0 / 3}},
                 {2, 1, 0, 0, true}},
        PlanCase{"VariableClipsAnOverlappingFrame", M::Variable, {{0, 1}, {0.8, 1}}, {1, 1, 0, 0, false}},
        PlanCase{"VariableNeverDuplicates", M::Variable, {{0, 3}}, {0, 1, 0, 0, false}},
        // 10 fps into 25 fps: each frame lasts 2.5 ticks
        PlanCase{"ConstantDuplicatesALongFrame", M::Constant, {{0, 2.5}}, {0, 2, 0, 1, false}},
        PlanCase{"ConstantFillsAGapWithThePreviousFrame", M::Constant, {{0, 1}, {4, 1}}, {1, 4, 2, 3, false}},
        PlanCase{"ConstantFillsTheStartGap", M::Constant, {{3, 1}}, {0, 4, 2, 3, false}},
        PlanCase{"ConstantFromFirstSkipsTheStartGap", M::ConstantFromFirst, {{3, 1}}, {3, 1, 0, 0, false}},
        PlanCase{
            "ConstantDropsAFrameTooEarly", M::Constant, {{0, 1}, {1, 1}, {0.2, 0.5}}, {2, 0, 0, 0, false}},
        PlanCase{"ConstantDropThreshold", M::Constant, {{0, 1}, {0.6, 0.5}}, {1, 0, 0, 0, false}, 0.5},
        PlanCase{"ConstantDuplicatesWithinTheFrameLimit", M::Constant, {{0, 5}}, {0, 2, 0, 1, false}, 0, 2},
        PlanCase{"PassthroughKeepsItsOwnStamp", M::Passthrough, {{0, 1}, {0.4, 1}}, {0, 1, 0, 0, false}},
        PlanCase{"DropStampsKeepsItsOwnStamp", M::DropStamps, {{7, 1}}, {7, 1, 0, 0, false}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(FrameRateConverter, TheEndRepeatsTheUsualNumberOfCopies) {
    FrameRateConverter conv(FrameRateMode::Constant, 0, 108000.0 * 30);
    // previous-frame copies of 1, 1, 0 for the last three frames: the median, 1, is sent at the end
    conv.frame(0, 1, 0, 0, 100);
    // Each call passes the stamp and sent count that the earlier plans leave behind.
    conv.frame(3, 1, 1, 1, 100);
    conv.frame(6, 1, 4, 4, 100);
    // end gets the stream's next stamp and the remaining room, and repeats the median number of
    // previous-frame copies.
    FrameRateConverter::Plan p = conv.end(7, 100);
    EXPECT_EQ(p.sends, 1);
    EXPECT_EQ(p.previous_sends, 1);
}

TEST(FrameRateConverter, DuplicationBeyondTheLimitSendsNothing) {
    // With the constructor's third argument at 10, a first frame at tick 50 from stamp 0 would
    // need far more fill frames than that, and the plan reports too_many.
    FrameRateConverter conv(FrameRateMode::Constant, 0, 10);
    FrameRateConverter::Plan p = conv.frame(50, 1, 0, 0, 1000);
    EXPECT_TRUE(p.too_many);
}

}  // namespace
