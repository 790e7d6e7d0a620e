// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the output side's rules: the DTS repair before muxing and the queue of packets held until
// a file's header is written. Expected values are what the stock command writes for the same stamps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff/mux_dts_repair.h"
#include "ff/mux_hold_queue.h"

namespace {

// Marks an absent stamp in the tables below; AbsentPtsStaysAbsent expects an absent pts to be
// written back unchanged.
constexpr int64_t kNone = AV_NOPTS_VALUE;

struct Stamp {
    int64_t pts, dts;
};

// One row of the repair table: the rules, the packets fed in first, the stamps of the packet under
// test, and the stamps and flags the repair is expected to return for it.
struct RepairCase {
    const char* name;
    MuxDtsRules rules;
    std::vector<Stamp> before;  // packets written first, to set the state
    Stamp given;
    Stamp written;
    // loud is compared only when raised is expected, so rows with raised false leave it as false.
    bool guessed, raised, loud;
};

// strict_audio differs from this only in the last flag; with it false, the audio rows expect a
// raise of one or two ticks to be quiet and three ticks back to be loud.
MuxDtsRules strict_video() {
    return {true, false, true, true};
}
MuxDtsRules strict_audio() {
    return {true, false, true, false};
}
// Differs from strict_video only in the second flag; there the equal DTS 10 after 10 is kept
// instead of raised to 11.
MuxDtsRules lax_video() {
    return {true, true, true, true};
}  // e.g. flv, framemd5
MuxDtsRules lax_audio() {
    return {true, true, true, false};
}
// With the first flag false, the table expects even a DTS after its PTS ({3, 9} after 100) to be
// written untouched.
MuxDtsRules no_stamps() {
    return {false, false, true, true};
}  // e.g. rawvideo
// Both trailing flags false: a DTS falling from 100 to 3 passes without being raised.
MuxDtsRules data_stream() {
    return {true, false, false, false};
}

class MuxDtsRepairTable : public ::testing::TestWithParam<RepairCase> {};

// Feeds the set-up packets into one repair object first, so the stamp under test is judged against
// the state they leave behind.
TEST_P(MuxDtsRepairTable, WritesWhatTheMuxerAccepts) {
    const RepairCase& c = GetParam();
    MuxDtsRepair repair(c.rules);
    for (Stamp s : c.before)
        repair.apply(s.pts, s.dts);
    MuxDtsRepair::Step step = repair.apply(c.given.pts, c.given.dts);
    EXPECT_EQ(step.pts, c.written.pts);
    EXPECT_EQ(step.dts, c.written.dts);
    EXPECT_EQ(step.guessed, c.guessed);
    EXPECT_EQ(step.raised, c.raised);
    if (c.raised) {
        EXPECT_EQ(step.loud, c.loud);
    }
    // The next packet's check starts from what was written, not from what was given, so a raised
    // DTS becomes the new floor.
    EXPECT_EQ(repair.last_dts(), c.written.dts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MuxDtsRepairTable,
    ::testing::Values(
        RepairCase{"RisingStampsPass", strict_video(), {{10, 10}}, {12, 11}, {12, 11}, false, false, false},
        RepairCase{
            "FirstPacketPasses", strict_video(), {}, {-1024, -2048}, {-1024, -2048}, false, false, false},
        RepairCase{"EqualDtsRaisedByOneWhenStrict",
                   strict_video(),
                   {{10, 10}},
                   {12, 10},
                   {12, 11},
                   false,
                   true,
                   true},
        RepairCase{"EqualDtsKeptWhereTheMuxerTakesThem",
                   lax_video(),
                   {{10, 10}},
                   {12, 10},
                   {12, 10},
                   false,
                   false,
                   false},
        // the stock command on a copy whose setts doubled the stamps into framemd5
        RepairCase{"FallingVideoRaisedToThePrevious",
                   lax_video(),
                   {{27648, 27648}},
                   {26624, 26624},
                   {27648, 27648},
                   false,
                   true,
                   true},
        RepairCase{"AudioOneTickBackIsQuiet",
                   strict_audio(),
                   {{100, 100}},
                   {100, 100},
                   {101, 101},
                   false,
                   true,
                   false},
        RepairCase{
            "AudioTwoTicksBackIsQuiet", lax_audio(), {{100, 100}}, {98, 98}, {100, 100}, false, true, false},
        RepairCase{
            "AudioThreeTicksBackIsLoud", lax_audio(), {{100, 100}}, {97, 97}, {100, 100}, false, true, true},
        RepairCase{
            "PtsAheadOfTheRaisedDtsKept", strict_video(), {{50, 50}}, {80, 40}, {80, 51}, false, true, true},
        RepairCase{
            "AbsentPtsStaysAbsent", strict_video(), {{50, 50}}, {kNone, 40}, {kNone, 51}, false, true, true},
        RepairCase{"DtsAfterPtsGuessedFromThePrevious",
                   strict_video(),
                   {{100, 100}},
                   {90, 120},
                   {101, 101},
                   true,
                   false,
                   false},
        RepairCase{
            "DtsAfterPtsGuessedAsPtsAtTheStart", strict_video(), {}, {5, 9}, {5, 5}, true, false, false},
        RepairCase{"DtsAfterPtsGuessIsTheMiddleStamp",
                   strict_video(),
                   {{0, 0}},
                   {30, 60},
                   {30, 30},
                   true,
                   false,
                   false},
        RepairCase{"GuessBelowThePreviousIsRaisedToo",
                   strict_video(),
                   {{100, 100}},
                   {40, 60},
                   {101, 101},
                   true,
                   true,
                   true},
        RepairCase{"AbsentDtsRestartsTheCheck",
                   strict_video(),
                   {{100, 100}, {kNone, kNone}},
                   {3, 3},
                   {3, 3},
                   false,
                   false,
                   false},
        RepairCase{
            "FormatWithoutStampsLeavesThem", no_stamps(), {{100, 100}}, {3, 9}, {3, 9}, false, false, false},
        RepairCase{"DataStreamsMayFall", data_stream(), {{100, 100}}, {3, 3}, {3, 3}, false, false, false}),
    [](const ::testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

// For a raise the step also reports the previous DTS, the value it fell to and the DTS as given;
// in this falling case the last two are the same.
TEST(MuxDtsRepair, RaiseReportsWhereTheDtsFellFrom) {
    MuxDtsRepair repair(lax_video());
    repair.apply(27648, 27648);
    MuxDtsRepair::Step step = repair.apply(26624, 26624);
    EXPECT_EQ(step.previous, 27648);
    EXPECT_EQ(step.fell_to, 26624);
    EXPECT_EQ(step.given_dts, 26624);
}

struct HoldCase {
    const char* name;
    size_t max_packets;
    size_t threshold;
    // Every offered packet has this payload size, so the held bytes are a whole multiple of it.
    int packet_size;
    // 2000 here means the queue never refused any of the offered packets.
    size_t expect_held;  // packets held before the queue refuses one (or all offered)
};

class MuxHoldQueueTable : public ::testing::TestWithParam<HoldCase> {};

TEST_P(MuxHoldQueueTable, HoldsUpToItsLimit) {
    const HoldCase& c = GetParam();
    MuxHoldQueue queue;
    queue.set_limits(c.max_packets, c.threshold);
    std::vector<uint8_t> bytes((size_t)c.packet_size, 7);
    // Bounds the loop, so a queue that never refuses stops after 2000 packets.
    const size_t offered = 2000;
    size_t held = 0;
    for (; held < offered; held++) {
        AVPacket* pkt = av_packet_alloc();
        ASSERT_TRUE(pkt);
        // The packet has data but no buf, so a queue that only took a reference would keep a
        // pointer into this vector; the checks after take() require an owned buffer at another
        // address.
        pkt->data = bytes.data();  // borrowed: the queue must copy it
        pkt->size = c.packet_size;
        pkt->pts = (int64_t)held;
        int ret = queue.hold(pkt);
        // Freed right after hold, so anything the queue kept has to stand on its own.
        av_packet_free(&pkt);
        if (ret == MuxHoldQueue::kFull)
            break;
        ASSERT_EQ(ret, 0);
    }
    EXPECT_EQ(held, c.expect_held);
    // The held byte count is the sum of the payloads of the held packets.
    EXPECT_EQ(queue.held_bytes(), held * (size_t)c.packet_size);
    // Packets must come out in the order they went in, matched by the pts set to the loop index.
    for (size_t k = 0; k < held; k++) {
        PacketPtr pkt = queue.take();
        ASSERT_TRUE(pkt);
        EXPECT_EQ(pkt->pts, (int64_t)k);
        ASSERT_TRUE(pkt->buf);
        EXPECT_NE(pkt->data, bytes.data());
    }
    // After every held packet is taken the queue is empty and its byte count is back to zero.
    EXPECT_FALSE(queue.take());
    EXPECT_EQ(queue.held_bytes(), 0u);
}

// Worked row, threshold 1000 with 100-byte packets: the ninth packet makes 900 bytes, below 1000,
// so the room doubles from 8 to 16; at the seventeenth, 1600 bytes are past the threshold and the
// cap of 8 refuses it. With threshold 850 the ninth already makes 900, so only 8 are held.
INSTANTIATE_TEST_SUITE_P(Cases, MuxHoldQueueTable,
                         ::testing::Values(HoldCase{"SmallPacketsAreNotCounted", 128, 50u << 20, 100, 2000},
                                           HoldCase{"PastTheThresholdTheCountIsCapped", 128, 0, 100, 128},
                                           HoldCase{"ACapBelowTheFirstRoomKeepsTheRoom", 4, 0, 100, 8},
                                           HoldCase{"ACapBetweenDoublingsIsReached", 100, 0, 100, 100},
                                           HoldCase{"BelowTheThresholdTheRoomDoubles", 8, 1000, 100, 16},
                                           HoldCase{"TheThresholdCountsTheIncomingPacket", 8, 850, 100, 8}),
                         [](const ::testing::TestParamInfo<HoldCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
