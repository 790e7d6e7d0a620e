// SPDX-License-Identifier: GPL-3.0-or-later
// The publishing queue's delay from made packets and acknowledged bytes, and the bitrate controller's
// answers to scripted delays, both on the test's own clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "castora/session/publish_flow.h"

namespace {

using Clock = PublishLedger::Clock;
using namespace std::chrono_literals;

constexpr std::int64_t kPacket = 1000;
constexpr std::int64_t kWire = kPacket + PublishLedger::kWireOverheadBytes;

// Packets of kPacket bytes, one every 40 ms of media and of wall time, from t0.
void makePackets(PublishLedger& ledger, Clock::time_point t0, int from, int count) {
    for (int i = from; i < from + count; ++i)
        ledger.add(t0 + i * 40ms, kPacket, i * 40);
}

TEST(PublishLedger, DelayIsTheMediaTimeNotYetAcknowledged) {
    PublishLedger ledger;
    const auto t0 = Clock::now();
    makePackets(ledger, t0, 0, 50);  // media 0..1960 ms
    const auto now = t0 + 2s;
    EXPECT_EQ(ledger.delayMs(now, 0, false), 1960);
    EXPECT_EQ(ledger.delayMs(now, 10 * kWire, false), 1960 - 400);  // packets 0..9 arrived
    // A packet acknowledged in part has not arrived.
    EXPECT_EQ(ledger.delayMs(now, 11 * kWire - 1, false), 1960 - 400);
    EXPECT_EQ(ledger.delayMs(now, 50 * kWire, false), 0);
    makePackets(ledger, t0, 50, 5);  // media up to 2160 ms
    EXPECT_EQ(ledger.delayMs(now, 52 * kWire, false), 2160 - 2080);
}

// A queue that dropped packets (an overflow, a restart at a key frame) leaves bytes that never arrive; an
// idle connection puts the count right, and bytes of the connection's own (its handshake, its commands)
// never make later packets count as arrived.
TEST(PublishLedger, AnIdleConnectionAndTheConnectionsOwnBytesKeepTheCountTrue) {
    PublishLedger ledger;
    const auto t0 = Clock::now();
    makePackets(ledger, t0, 0, 50);
    // 20 packets were dropped before the socket, the other 30 arrived: busy, the 20 look queued.
    const auto now = t0 + 50 * 40ms;
    EXPECT_EQ(ledger.delayMs(now, 30 * kWire, false), 1960 - 1200);
    // Idle: all but the packets of the last kIdleMargin (made at 1920 and 1960 ms) have arrived.
    EXPECT_EQ(ledger.delayMs(now, 30 * kWire, true), 1960 - 1920);
    // From there on every acknowledged byte moves the count as before.
    makePackets(ledger, t0, 50, 10);  // media up to 2360 ms
    EXPECT_EQ(ledger.delayMs(t0 + 60 * 40ms, 30 * kWire, false), 2360 - 1920);
    EXPECT_EQ(ledger.delayMs(t0 + 60 * 40ms, 40 * kWire, false), 2360 - 2320);

    // 5000 bytes of the connection's own arrive ahead of any packet: the next packets still wait.
    PublishLedger fresh;
    fresh.add(t0, kPacket, 0);
    EXPECT_EQ(fresh.delayMs(t0, 5000, false), 0);
    makePackets(fresh, t0, 1, 10);
    EXPECT_EQ(fresh.delayMs(t0 + 400ms, 5000, false), 360);
    // Idle 50 ms later: packets made within the margin (at 360 and 400 ms) may not have left yet.
    EXPECT_EQ(fresh.delayMs(t0 + 450ms, 5000, true), 400 - 360);
}

struct Step {
    std::chrono::milliseconds at;
    std::int64_t delayMs;
    std::int64_t sentBits;
    std::int64_t bitrate;  // expected after the step
    bool dropping;
};

struct ControllerCase {
    const char* name;
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& out, const ControllerCase& c) {
    return out << c.name;
}

class BitrateControllerScript : public ::testing::TestWithParam<ControllerCase> {};

TEST_P(BitrateControllerScript, AnswersEachSample) {
    BitrateController controller;
    const auto t0 = Clock::now();
    controller.start(t0);
    std::int64_t bitrate = controller.bitrate();
    bool dropping = false;
    for (const Step& s : GetParam().steps) {
        SCOPED_TRACE("at " + std::to_string(s.at.count()) + " ms, delay " + std::to_string(s.delayMs));
        const auto d = controller.tick(t0 + s.at, s.delayMs, s.sentBits);
        EXPECT_EQ(d.bitrate, s.bitrate);
        EXPECT_EQ(d.dropping, s.dropping);
        EXPECT_EQ(d.bitrateChanged, d.bitrate != bitrate);
        EXPECT_EQ(d.droppingChanged, d.dropping != dropping);
        bitrate = d.bitrate;
        dropping = d.dropping;
    }
}

// The link takes 600 kbit/s: 85 % of it, less the audio and less a third of what 500 ms queued hold, is
// 270 kbit/s of video.
const ControllerCase kCases[] = {
    {"CongestionLowersToWhatTheLinkTakesOncePerSecond",
     {{250ms, 500, 600000, 1000000, false},
      {1000ms, 500, 600000, 270000, false},
      {1500ms, 600, 400000, 270000, false},
      {2000ms, 600, 400000, 200000, false}}},
    {"AShortQueueOnAFastLinkIsLeftToDrain", {{1000ms, 450, 1600000, 1000000, false}}},
    {"AStalledLinkGoesToTheFloorAndDropsUntilTheDelayIsLow",
     {{1000ms, 1300, 0, 200000, true},
      {1250ms, 500, 500000, 200000, true},
      {1500ms, 250, 500000, 200000, false},
      {1750ms, 800, 500000, 200000, false},
      {2000ms, 950, 500000, 200000, true}}},
    {"AnEmptyQueueRaisesInStepsUpToTheCeiling",
     {{1000ms, 500, 600000, 270000, false},
      {1250ms, 0, 600000, 270000, false},
      {3000ms, 100, 600000, 270000, false},
      {3250ms, 0, 600000, 337000, false},
      {5000ms, 0, 600000, 337000, false},
      {5250ms, 0, 600000, 421000, false},
      {7250ms, 0, 600000, 526000, false},
      {9250ms, 0, 600000, 657000, false},
      {11250ms, 0, 600000, 821000, false},
      {13250ms, 0, 600000, 1000000, false},
      {15250ms, 0, 600000, 1000000, false}}},
    {"AQueueNeitherEmptyNorLongHoldsTheBitrate",
     {{1000ms, 500, 600000, 270000, false},
      {1250ms, 0, 600000, 270000, false},
      {2500ms, 200, 600000, 270000, false},
      {3250ms, 0, 600000, 270000, false},
      {5250ms, 0, 600000, 337000, false}}},
};

INSTANTIATE_TEST_SUITE_P(Scripts, BitrateControllerScript, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ControllerCase>& info) {
                             return std::string(info.param.name);
                         });

// The dropped count while dropping runs for 12 s at 4 ticks a second (the count grows every tick), then
// ends with a few pictures counted after the end: the change lines, one line per 5 s in between, and the
// late pictures at once; nothing once the count stands still.
TEST(DropCountLog, LogsChangesAndEveryFewSecondsWhileDroppingGoesOn) {
    DropCountLog log(5000ms);
    const auto t0 = Clock::now();
    std::vector<std::int64_t> loggedAtMs;
    std::int64_t count = 0;
    for (int tick = 0; tick <= 48; ++tick) {
        const bool dropping = tick < 48;
        const bool changed = tick == 0 || tick == 48;
        count += dropping ? 7 : 2;
        if (log.due(t0 + tick * 250ms, count, dropping, changed))
            loggedAtMs.push_back(tick * 250);
    }
    for (int tick = 49; tick <= 52; ++tick) {
        count += tick == 49 ? 1 : 0;
        if (log.due(t0 + tick * 250ms, count, false, false))
            loggedAtMs.push_back(tick * 250);
    }
    EXPECT_EQ(loggedAtMs, (std::vector<std::int64_t>{0, 5000, 10000, 12000, 12250}));
}

}  // namespace
