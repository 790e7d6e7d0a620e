// SPDX-License-Identifier: GPL-3.0-or-later
// Congestion on the publishing link: how much media waits between the encoders and the ingest, and the
// video bitrate and frame dropping that keep that wait short. Both run on the caller's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>

// The media time of what the encoders handed to the publishing output, against the bytes the ingest
// acknowledged. The delay is the media time between the newest packet made and the oldest packet not yet
// acknowledged: everything the queue, the socket and the network still hold. Packets come from the
// engine's thread, samples from the watch's; both may call at once.
class PublishLedger {
public:
    using Clock = std::chrono::steady_clock;
    // What a packet costs on the wire beyond its payload: the RTMP chunk header and the FLV tag's codec
    // bytes. Close enough for a packet or two of error; idle moments put the count right.
    static constexpr std::int64_t kWireOverheadBytes = 16;
    // At an idle moment, packets made in this last while may still sit before the socket.
    static constexpr std::chrono::milliseconds kIdleMargin{100};

    void reset();
    void add(Clock::time_point now, std::int64_t bytes, std::int64_t mediaMs);
    // The delay in ms, given the bytes acknowledged so far and whether the connection is idle (nothing
    // unsent or unacknowledged in its socket). An idle socket means the queue before it is empty, save
    // what was made within kIdleMargin: the count is set to match.
    std::int64_t delayMs(Clock::time_point now, std::uint64_t ackedBytes, bool idle);
    // The newest media time (ms) handed to the output.
    std::int64_t newestMediaMs();

private:
    struct Entry {
        std::int64_t endByte;  // made bytes up to and including this packet
        std::int64_t mediaMs;
        Clock::time_point madeAt;
    };
    std::mutex mutex_;
    std::deque<Entry> entries_;  // packets not yet acknowledged, oldest first
    std::int64_t made_ = 0;
    std::int64_t newestMediaMs_ = 0;
    std::int64_t offset_ = 0;  // made-byte position of acknowledged byte 0
};

// The publishing video bitrate and the drop backstop, from the queue's delay and the rate the ingest
// takes. Above lowerAbove the bitrate goes down to what the link takes, less the audio and less what
// drains the queue within drainWithin, at most once per lowerEvery; after raiseAfter with the queue below
// emptyBelow it goes up by raiseStep, again every raiseAfter while it stays empty, up to the ceiling. Above
// dropAbove pictures are dropped until the delay is below dropUntil.
class BitrateController {
public:
    using Clock = std::chrono::steady_clock;
    struct Settings {
        std::int64_t ceiling = 1000000;
        std::int64_t floor = 200000;
        std::int64_t audioBits = 140000;  // the audio stream with its wire overhead
        std::chrono::milliseconds lowerAbove{400};
        std::chrono::milliseconds lowerEvery{1000};
        std::chrono::milliseconds drainWithin{3000};
        std::chrono::milliseconds emptyBelow{150};
        std::chrono::milliseconds raiseAfter{2000};
        double raiseStep = 1.25;
        std::chrono::milliseconds dropAbove{900};
        std::chrono::milliseconds dropUntil{300};
    };
    struct Decision {
        std::int64_t bitrate = 0;
        bool dropping = false;
        bool bitrateChanged = false;
        bool droppingChanged = false;
    };

    BitrateController() = default;
    explicit BitrateController(Settings settings) : settings_(settings) {}
    void start(Clock::time_point now);
    // One sample: the queue's delay and the bits per second the ingest acknowledged lately (0 stalled).
    Decision tick(Clock::time_point now, std::int64_t delayMs, std::int64_t sentBitsPerSecond);
    std::int64_t bitrate() const { return bitrate_; }
    bool dropping() const { return dropping_; }
    const Settings& settings() const { return settings_; }

private:
    Settings settings_;
    std::int64_t bitrate_ = 0;
    bool dropping_ = false;
    Clock::time_point lastChange_{};
    Clock::time_point emptySince_{};
    bool empty_ = false;
};

// When the running count of dropped pictures goes to the log: with every change of dropping (the
// caller's line of the change carries it), while dropping goes on at most once per `every`, and at once
// for pictures still counted after dropping ended. Without this a count that grows every tick would
// fill the log four lines a second.
class DropCountLog {
public:
    using Clock = std::chrono::steady_clock;
    explicit DropCountLog(std::chrono::milliseconds every = std::chrono::seconds(5)) : every_(every) {}
    void reset() { logged_ = 0, loggedAt_ = {}; }
    // True when `count` is to be logged now (and counts as logged from here on).
    bool due(Clock::time_point now, std::int64_t count, bool dropping, bool droppingChanged);

private:
    std::chrono::milliseconds every_;
    std::int64_t logged_ = 0;
    Clock::time_point loggedAt_{};
};
