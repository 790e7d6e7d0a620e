// SPDX-License-Identifier: GPL-3.0-or-later
// The publishing queue's delay and the bitrate controller (see publish_flow.h).
#include "castora/session/publish_flow.h"

#include <algorithm>

void PublishLedger::reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    made_ = 0;
    newestMediaMs_ = 0;
    offset_ = 0;
}

void PublishLedger::add(Clock::time_point now, std::int64_t bytes, std::int64_t mediaMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    made_ += bytes + kWireOverheadBytes;
    newestMediaMs_ = made_ == bytes + kWireOverheadBytes ? mediaMs : std::max(newestMediaMs_, mediaMs);
    entries_.push_back({made_, mediaMs, now});
    // A queue that never drains (an ingest that takes nothing for minutes) is not kept whole.
    while (entries_.size() > 20000)
        entries_.pop_front();
}

std::int64_t PublishLedger::delayMs(Clock::time_point now, std::uint64_t ackedBytes, bool idle) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto acked = static_cast<std::int64_t>(ackedBytes);
    if (idle) {
        // Everything made before the margin has left and been acknowledged.
        auto sent = std::find_if(entries_.rbegin(), entries_.rend(),
                                 [&](const Entry& e) { return e.madeAt <= now - kIdleMargin; });
        if (sent != entries_.rend())
            offset_ = sent->endByte - acked;
    }
    // The ingest cannot have more than was made: what runs ahead is the connection's own traffic.
    if (acked + offset_ > made_)
        offset_ = made_ - acked;
    const std::int64_t position = acked + offset_;
    while (!entries_.empty() && entries_.front().endByte <= position)
        entries_.pop_front();
    if (entries_.empty())
        return 0;
    return std::max<std::int64_t>(0, newestMediaMs_ - entries_.front().mediaMs);
}

void BitrateController::start(Clock::time_point now) {
    bitrate_ = settings_.ceiling;
    dropping_ = false;
    lastChange_ = now;
    emptySince_ = now;
    empty_ = false;
}

BitrateController::Decision BitrateController::tick(Clock::time_point now, std::int64_t delayMs,
                                                    std::int64_t sentBitsPerSecond) {
    Decision d;
    const std::chrono::milliseconds delay{delayMs};
    const bool wasDropping = dropping_;
    if (!dropping_ && delay >= settings_.dropAbove)
        dropping_ = true;
    else if (dropping_ && delay < settings_.dropUntil)
        dropping_ = false;
    d.droppingChanged = dropping_ != wasDropping;

    const std::int64_t before = bitrate_;
    if (delay >= settings_.lowerAbove) {
        empty_ = false;
        if (now - lastChange_ >= settings_.lowerEvery) {
            // While the queue holds something the ingest takes all the link carries: that is its rate.
            // What the queue holds is sent at that rate too, within drainWithin.
            const std::int64_t queuedBits = sentBitsPerSecond * delayMs / 1000;
            const std::int64_t fits = sentBitsPerSecond * 85 / 100 - settings_.audioBits -
                                      queuedBits * 1000 / settings_.drainWithin.count();
            const std::int64_t target = std::clamp(fits, settings_.floor, settings_.ceiling);
            if (target < bitrate_ * 95 / 100)
                bitrate_ = target / 1000 * 1000;
        }
    } else if (delay < settings_.emptyBelow) {
        if (!empty_) {
            empty_ = true;
            emptySince_ = now;
        }
        if (bitrate_ < settings_.ceiling && now - emptySince_ >= settings_.raiseAfter &&
            now - lastChange_ >= settings_.raiseAfter) {
            const auto raised =
                static_cast<std::int64_t>(static_cast<double>(bitrate_) * settings_.raiseStep);
            bitrate_ = std::min(settings_.ceiling, raised / 1000 * 1000);
            emptySince_ = now;
        }
    } else {
        empty_ = false;
    }
    if (bitrate_ != before) {
        lastChange_ = now;
        d.bitrateChanged = true;
    }
    d.bitrate = bitrate_;
    d.dropping = dropping_;
    return d;
}

std::int64_t PublishLedger::newestMediaMs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return newestMediaMs_;
}

bool DropCountLog::due(Clock::time_point now, std::int64_t count, bool dropping, bool droppingChanged) {
    const bool due = droppingChanged || (count != logged_ && (!dropping || now - loggedAt_ >= every_));
    if (due) {
        logged_ = count;
        loggedAt_ = now;
    }
    return due;
}
