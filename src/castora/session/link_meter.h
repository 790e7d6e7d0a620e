// SPDX-License-Identifier: GPL-3.0-or-later
// What a broadcast really sends: the bytes the ingest acknowledged on this process's TCP connections to
// it, and the rate over the last seconds. A queue between the encoder and the socket makes the engine's
// own figures (bytes made) say nothing about the link; the kernel's count of acknowledged bytes does.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "castora/session/capture_listener.h"

// The TCP connections of this process to one ingest. Not thread-safe: one watcher samples it.
class LinkMeter {
public:
    // `url`: the publishing address (scheme://host[:port]/...). The host is resolved here, once; the
    // port defaults to the scheme's (1935 for rtmp, 443 for rtmps). False when nothing resolves.
    bool open(const std::string& url);
    // Bytes acknowledged by the ingest on every connection since open, including connections that
    // have closed since (counted up to their last sample). Reconnects add up.
    std::uint64_t ackedBytes();
    // Connections to the ingest seen at the last ackedBytes call.
    int connections() const { return connections_; }
    // At the last ackedBytes call some connection was open and none held a byte unsent or unacknowledged.
    bool idle() const { return idle_; }
    // At the last ackedBytes call a connection held bytes sent but never acknowledged and the kernel was
    // retransmitting them on its timer: the peer is silent, not merely slow (a slow link acknowledges as
    // it goes; a peer that stops reading closes its window, which the kernel probes instead).
    bool stuck() const { return stuckInode_ != 0; }
    // Closes the connection found stuck abortively without closing its descriptor: the kernel drops what
    // it holds and resets the peer (once the owner closes it), and the owner's pending and later writes
    // fail at once. Nothing further is written on it, so an RTMP peer sees no unpublish. The connection
    // is looked up again first; false when it is no longer open or no longer stuck.
    bool abortStuck();
    // On: the connection found stuck resets its peer when its owner closes it, rather than sending on
    // after the close what the outage held back (the peer gets stale media, and keeps the stream's name
    // until it has). Off: the connection so marked closes in order again (it moved again).
    void resetStuckOnClose(bool on);

    // A cheap check that the ingest takes connections: a non-blocking TCP connect to its address,
    // closed (with a reset) as soon as it is answered or given up. startProbe begins one (a probe in
    // progress is given up first); probeAnswered tells whether it completed, without waiting (a probe that
    // failed or answered is over). The probe's socket never counts as a broadcast connection.
    void startProbe();
    bool probeAnswered();
    bool probing() const { return probe_ >= 0; }
    void endProbe();
    LinkMeter() = default;
    LinkMeter(LinkMeter&& other) noexcept { *this = std::move(other); }
    LinkMeter& operator=(LinkMeter&& other) noexcept;
    LinkMeter(const LinkMeter&) = delete;
    LinkMeter& operator=(const LinkMeter&) = delete;
    ~LinkMeter() { endProbe(); }

private:
    struct Peer {
        int family = 0;
        unsigned char address[16] = {};
        int port = 0;
    };
    bool matches(const void* sockaddr) const;
    // The descriptor's socket is connected to the ingest.
    bool toIngest(int fd) const;
    // A descriptor of the caller's own (to close) on this process's connection to the ingest with that
    // socket inode (with bytes unacknowledged and retransmitting, when stuckOnly), or -1.
    int findConnection(unsigned long inode, bool stuckOnly) const;

    std::vector<Peer> peers_;
    std::map<unsigned long, std::uint64_t> lastAcked_;  // per socket inode
    std::uint64_t total_ = 0;
    int connections_ = 0;
    bool idle_ = false;
    unsigned long stuckInode_ = 0;  // the socket found stuck at the last ackedBytes call; 0: none
    unsigned long resetInode_ = 0;  // the socket set to reset on close; 0: none
    int probe_ = -1;                // the probe's socket while one is in progress
    unsigned long probeInode_ = 0;  // and its inode, which the count leaves out
};

// The send rate over a sliding window, and whether the link stands still, from samples of a growing
// byte count. Time comes from the caller, so it can be driven by a clock of its own.
class ThroughputWindow {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::milliseconds kWindow{2000};
    // No acknowledged byte for this long while the broadcast runs: the link is stalled.
    static constexpr std::chrono::milliseconds kStallAfter{1500};
    // More than a publish's opening exchange (the TLS and RTMP handshakes and the publish commands take
    // a few kB): once the count passes it, media reached the ingest. A server that accepts and never
    // answers takes the handshake's first bytes and no more, whenever the first sample was taken.
    static constexpr std::uint64_t kOpeningBytes = 8192;

    void reset(Clock::time_point now);
    void add(Clock::time_point now, std::uint64_t totalBytes);
    // Bits per second between the oldest and newest sample of the last kWindow (0 before two samples).
    std::uint64_t bitsPerSecond() const;
    bool stalled(Clock::time_point now) const;
    // When the count last grew (the reset time before it ever grew).
    Clock::time_point lastMove() const { return lastMove_; }
    // The count passed kOpeningBytes: the broadcast itself moved.
    bool everMoved() const { return everMoved_; }

private:
    std::deque<std::pair<Clock::time_point, std::uint64_t>> samples_;
    Clock::time_point lastMove_{};
    bool everMoved_ = false;
};

// A broadcast's link as the user sees it, from samples of the acknowledged byte count and the engine's
// reconnect notices: the bitrate text, the link's state once per change, and when the broadcast counts
// as lost. Driven by the caller's clock; not thread-safe.
class LinkWatch {
public:
    using Clock = ThroughputWindow::Clock;
    // No acknowledged byte for this long: the broadcast is lost (when it is to end on a stall).
    static constexpr std::chrono::milliseconds kLostAfter{10000};

    struct Report {
        std::string bitrate;  // "N/A" before the first byte, then "<kbit/s> kbps" ("0 kbps" stalled)
        std::int64_t bitsPerSecond = 0;  // the figure the text shows (0 stalled or before the first byte)
        bool statusChanged = false;
        LinkStatus status;       // valid when statusChanged
        bool lost = false;       // set once, when ending on a stall and nothing moved for kLostAfter
        bool everMoved = false;  // some byte reached the ingest
    };

    // A new broadcast from `now`. endOnStall: the broadcast ends after kLostAfter without a byte
    // (reconnecting off); otherwise the engine reconnects and the watch only reports.
    void start(Clock::time_point now, bool endOnStall);
    Report tick(Clock::time_point now, std::uint64_t ackedBytes);
    // The engine's notices: a reconnect attempt failed (another follows in retryInSeconds), or one
    // succeeded. Reported at the next tick.
    void reconnectFailed(int retryInSeconds);
    void reconnected();
    LinkStatus status() const { return status_; }
    // When the ingest last acknowledged a byte.
    Clock::time_point lastMove() const { return window_.lastMove(); }

private:
    ThroughputWindow window_;
    bool endOnStall_ = false;
    bool lostReported_ = false;
    int failedAttempts_ = 0;
    int retryInSeconds_ = 0;
    bool pendingFailure_ = false;
    bool pendingRestore_ = false;
    LinkStatus status_;
};
