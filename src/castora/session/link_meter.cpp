// SPDX-License-Identifier: GPL-3.0-or-later
// Acknowledged bytes from the kernel's TCP_INFO of this process's sockets, and the rate window.
#include "castora/session/link_meter.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <linux/tcp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// scheme://[user@]host[:port]/... -> scheme, host, port (0 when absent). IPv6 hosts in brackets.
bool splitUrl(const std::string& url, std::string& scheme, std::string& host, int& port) {
    size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t start = colon + 3;
    size_t end = url.find('/', start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority = authority.substr(at + 1);
    port = 0;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        host = authority.substr(1, close - 1);
        if (close + 1 < authority.size() && authority[close + 1] == ':')
            port = atoi(authority.c_str() + close + 2);
    } else {
        // A port that is not a number reads as 0 through atoi, and open then uses the scheme's
        // default.
        size_t portColon = authority.rfind(':');
        host = authority.substr(0, portColon);
        if (portColon != std::string::npos)
            port = atoi(authority.c_str() + portColon + 1);
    }
    return !host.empty();
}

// rtmps and rtmpts use 443, rtmpt and rtmpte use 80; rtmp, rtmpe and any other scheme use 1935.
int defaultPort(const std::string& scheme) {
    if (scheme == "rtmps")
        return 443;
    if (scheme == "rtmpt" || scheme == "rtmpte")
        return 80;
    if (scheme == "rtmpts")
        return 443;
    return 1935;
}

}  // namespace

LinkMeter& LinkMeter::operator=(LinkMeter&& other) noexcept {
    if (this == &other)
        return *this;
    // The meter's own probe is closed first. Clearing other.probe_ afterwards keeps the moved-from
    // meter's destructor from closing the socket that now belongs here.
    endProbe();
    peers_ = std::move(other.peers_);
    lastAcked_ = std::move(other.lastAcked_);
    total_ = other.total_;
    connections_ = other.connections_;
    idle_ = other.idle_;
    stuckInode_ = other.stuckInode_;
    resetInode_ = other.resetInode_;
    probe_ = other.probe_;
    probeInode_ = other.probeInode_;
    other.probe_ = -1;
    return *this;
}

bool LinkMeter::open(const std::string& url) {
    // Every count starts over, even when the address fails to resolve, so a failed open leaves an
    // empty meter whose ackedBytes matches nothing.
    endProbe();
    stuckInode_ = 0;
    resetInode_ = 0;
    peers_.clear();
    lastAcked_.clear();
    total_ = 0;
    connections_ = 0;
    std::string scheme, host;
    int port = 0;
    if (!splitUrl(url, scheme, host, port))
        return false;
    if (port <= 0)
        port = defaultPort(scheme);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
        return false;
    for (addrinfo* a = found; a; a = a->ai_next) {
        Peer peer;
        peer.family = a->ai_family;
        peer.port = port;
        if (a->ai_family == AF_INET)
            memcpy(peer.address, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        else if (a->ai_family == AF_INET6)
            memcpy(peer.address, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        else
            continue;
        peers_.push_back(peer);
    }
    freeaddrinfo(found);
    return !peers_.empty();
}

bool LinkMeter::matches(const void* address) const {
    const auto* sa = static_cast<const sockaddr*>(address);
    for (const Peer& p : peers_) {
        // A peer matches only a socket of its own family with the same port and raw address. The
        // peer's port is stored in host order and the socket's in network order, hence ntohs.
        if (sa->sa_family != p.family)
            continue;
        if (p.family == AF_INET) {
            const auto* in = static_cast<const sockaddr_in*>(address);
            if (ntohs(in->sin_port) == p.port && memcmp(&in->sin_addr, p.address, 4) == 0)
                return true;
        } else {
            const auto* in6 = static_cast<const sockaddr_in6*>(address);
            if (ntohs(in6->sin6_port) == p.port && memcmp(&in6->sin6_addr, p.address, 16) == 0)
                return true;
        }
    }
    return false;
}

namespace {

// Visits the sockets among the process's descriptors, with their inodes, until the visitor returns
// false. False when the descriptors cannot be listed.
template <class Visit>
bool forEachSocket(Visit visit) {
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return false;
    // The strtol check skips "." and "..". The directory's own descriptor is left out because it
    // is open only for this walk.
    while (dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end || fd == dirfd(dir))
            continue;
        struct stat st {};
        if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode))
            continue;
        if (!visit(static_cast<int>(fd), static_cast<unsigned long>(st.st_ino)))
            break;
    }
    closedir(dir);
    return true;
}

bool readTcpInfo(int fd, tcp_info& info) {
    // Callers zero the struct first, so any field a kernel does not fill reads as 0.
    socklen_t length = sizeof info;
    return getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0;
}

// Bytes sent, unacknowledged and sent again: the connection waits on the kernel's retransmit back-off.
bool retransmitting(const tcp_info& info) {
    return info.tcpi_unacked > 0 && info.tcpi_retransmits > 0;
}

// Resets the peer when the descriptor is closed, instead of an orderly close after what is queued.
void setAbortiveClose(int fd, bool on = true) {
    // Linger on with a zero timeout makes close send a reset and discard queued data; off restores
    // the default orderly close. Errors from setsockopt are ignored.
    linger reset{on ? 1 : 0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

}  // namespace

bool LinkMeter::toIngest(int fd) const {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    return getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && matches(&peer);
}

std::uint64_t LinkMeter::ackedBytes() {
    // Per-call results are reset before the walk, so a failed listing reports no connection, not
    // idle and not stuck.
    connections_ = 0;
    idle_ = false;
    stuckInode_ = 0;
    bool busy = false;
    std::map<unsigned long, std::uint64_t> seen;
    const bool listed = forEachSocket([&](int fd, unsigned long inode) {
        tcp_info info{};
        // The probe's socket goes to the same address and port as the broadcast, so it is told
        // apart by its inode.
        if ((probe_ >= 0 && inode == probeInode_) || !toIngest(fd) || !readTcpInfo(fd, info))
            return true;
        // A descriptor may have been closed and reused between the calls: its inode keys the count.
        seen[inode] = info.tcpi_bytes_acked;
        busy = busy || info.tcpi_unacked > 0 || info.tcpi_notsent_bytes > 0;
        if (retransmitting(info))
            stuckInode_ = inode;
        ++connections_;
        return true;
    });
    // The previous total is returned and lastAcked_ is kept, so the next successful call still
    // counts the bytes acknowledged in between.
    if (!listed)
        return total_;
    idle_ = connections_ > 0 && !busy;
    for (const auto& [inode, acked] : seen) {
        auto last = lastAcked_.find(inode);
        // The kernel counts a connection's SYN as its first acknowledged byte.
        std::uint64_t before = last == lastAcked_.end() ? 1 : last->second;
        // Example: a new connection with 5001 acked bytes adds 5000; sampled again at 7001 it adds
        // 2000. A count that did not grow adds nothing.
        if (acked > before)
            total_ += acked - before;
    }
    // Inodes that vanished drop out here, but what they sent stays in total_, so bytes from a
    // reconnect add to the same total.
    lastAcked_ = std::move(seen);
    return total_;
}

int LinkMeter::findConnection(unsigned long inode, bool stuckOnly) const {
    if (!inode)
        return -1;
    int found = -1;
    forEachSocket([&](int fd, unsigned long socketInode) {
        // Only the first descriptor found on the inode is checked; the walk stops there whether or
        // not that descriptor qualifies.
        if (socketInode != inode)
            return true;
        tcp_info info{};
        if (toIngest(fd) && readTcpInfo(fd, info) && (!stuckOnly || retransmitting(info))) {
            // A descriptor of our own on the socket: its owner may close and reuse the number meanwhile.
            found = fcntl(fd, F_DUPFD_CLOEXEC, 0);
            struct stat held {};
            // The copy's inode is checked again. If the number was reused between the walk's fstat
            // and the dup, the copy belongs to another socket and is dropped.
            if (found >= 0 && (fstat(found, &held) != 0 || held.st_ino != inode)) {
                close(found);
                found = -1;
            }
        }
        return false;
    });
    return found;
}

bool LinkMeter::abortStuck() {
    const int fd = findConnection(stuckInode_, true);
    // The inode is cleared whether or not the connection is found, so a repeated call does nothing
    // until ackedBytes finds a stuck connection again.
    stuckInode_ = 0;
    if (fd < 0)
        return false;
    // The owner's descriptor stays open: shut down, its writes fail with EPIPE; closed, it resets.
    setAbortiveClose(fd);
    // Linger is a socket option, so it outlasts this copy. Shutdown makes the owner's writes fail
    // now, and the owner's later close sends the reset.
    const bool done = shutdown(fd, SHUT_RDWR) == 0;
    close(fd);
    return done;
}

void LinkMeter::resetStuckOnClose(bool on) {
    // At most one connection is marked. While one is marked, a further call with on does nothing,
    // and on with nothing stuck marks nothing.
    if (on && !resetInode_) {
        if (const int fd = findConnection(stuckInode_, true); fd >= 0) {
            setAbortiveClose(fd);
            // The zero linger stays on the socket after this copy closes, so it applies when the
            // owner closes its own descriptor.
            close(fd);
            resetInode_ = stuckInode_;
        }
    } else if (!on && resetInode_) {
        // The lookup drops the stuck condition because the connection moved again. resetInode_ is
        // cleared even when the connection is already gone.
        if (const int fd = findConnection(resetInode_, false); fd >= 0) {
            setAbortiveClose(fd, false);
            close(fd);
        }
        resetInode_ = 0;
    }
}

void LinkMeter::startProbe() {
    endProbe();
    // Peers are tried in resolution order. The first socket whose connect completes or is in
    // progress becomes the probe; one that fails at once is closed before the next peer is tried.
    for (const Peer& p : peers_) {
        sockaddr_storage address{};
        socklen_t length = 0;
        if (p.family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&address);
            in->sin_family = AF_INET;
            in->sin_port = htons(static_cast<uint16_t>(p.port));
            memcpy(&in->sin_addr, p.address, 4);
            length = sizeof *in;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(static_cast<uint16_t>(p.port));
            memcpy(&in6->sin6_addr, p.address, 16);
            length = sizeof *in6;
        }
        const int fd = socket(p.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // Linger is set before connect, so closing the probe, answered or not, resets the
        // connection instead of closing it in order.
        setAbortiveClose(fd);
        if (connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EINPROGRESS) {
            struct stat st {};
            probe_ = fd;
            probeInode_ = fstat(fd, &st) == 0 ? st.st_ino : 0;
            return;
        }
        close(fd);
    }
}

bool LinkMeter::probeAnswered() {
    if (probe_ < 0)
        return false;
    // With a zero timeout, a connect still in progress is not writable yet, and the probe stays
    // open for a later call.
    pollfd p{probe_, POLLOUT, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    // A failed connect also makes the socket writable, so SO_ERROR decides the answer. Either way
    // the probe is over.
    const bool answered = getsockopt(probe_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
    endProbe();
    return answered;
}

void LinkMeter::endProbe() {
    if (probe_ >= 0)
        close(probe_);
    probe_ = -1;
}

void ThroughputWindow::reset(Clock::time_point now) {
    samples_.clear();
    // The stall clock starts at reset, so a broadcast that never moves counts as stalled
    // kStallAfter later.
    lastMove_ = now;
    everMoved_ = false;
}

void ThroughputWindow::add(Clock::time_point now, std::uint64_t totalBytes) {
    // Movement is measured against the previous sample, so the first sample after a reset is only
    // a base and never counts as movement.
    if (!samples_.empty() && totalBytes > samples_.back().second)
        lastMove_ = now;
    everMoved_ = everMoved_ || totalBytes > kOpeningBytes;
    samples_.emplace_back(now, totalBytes);
    // At least two samples are kept even when both are older than the window, so a rate can still
    // be taken.
    while (samples_.size() > 2 && samples_.front().first < now - kWindow)
        samples_.pop_front();
}

std::uint64_t ThroughputWindow::bitsPerSecond() const {
    if (samples_.size() < 2)
        return 0;
    const auto& first = samples_.front();
    const auto& last = samples_.back();
    auto span = std::chrono::duration_cast<std::chrono::milliseconds>(last.first - first.first).count();
    if (span <= 0 || last.second <= first.second)
        return 0;
    // Example: samples (0 ms, 10000) and (2000 ms, 260000) give 250000 * 8 * 1000 / 2000 = 1000000
    // bits/s.
    return (last.second - first.second) * 8 * 1000 / static_cast<std::uint64_t>(span);
}

bool ThroughputWindow::stalled(Clock::time_point now) const {
    return now - lastMove_ >= kStallAfter;
}

void LinkWatch::start(Clock::time_point now, bool endOnStall) {
    window_.reset(now);
    endOnStall_ = endOnStall;
    lostReported_ = false;
    failedAttempts_ = 0;
    retryInSeconds_ = 0;
    pendingFailure_ = false;
    pendingRestore_ = false;
    status_ = LinkStatus{};
}

void LinkWatch::reconnectFailed(int retryInSeconds) {
    // A failure cancels a restore still waiting for a tick, and reconnected cancels a pending
    // failure, so the latest notice wins.
    ++failedAttempts_;
    retryInSeconds_ = retryInSeconds;
    pendingFailure_ = true;
    pendingRestore_ = false;
}

void LinkWatch::reconnected() {
    pendingRestore_ = true;
    pendingFailure_ = false;
}

LinkWatch::Report LinkWatch::tick(Clock::time_point now, std::uint64_t ackedBytes) {
    window_.add(now, ackedBytes);
    Report report;
    report.everMoved = window_.everMoved();
    const bool stalled = window_.stalled(now);
    if (!window_.everMoved())
        report.bitrate = "N/A";
    else {
        // Example: 1234567 bits/s shows as "1234 kbps"; while stalled it shows "0 kbps".
        report.bitsPerSecond = stalled ? 0 : static_cast<std::int64_t>(window_.bitsPerSecond());
        report.bitrate = std::to_string(report.bitsPerSecond / 1000) + " kbps";
    }

    LinkStatus next = status_;
    // Engine notices outrank the byte count. A failure shows Reconnecting with the next attempt's
    // number (after two failures, attempt 3) and its delay. A restore shows Restored and restarts
    // the attempt count.
    if (pendingFailure_) {
        next = {LinkStatus::State::Reconnecting, failedAttempts_ + 1, retryInSeconds_};
    } else if (pendingRestore_) {
        next = {LinkStatus::State::Restored, 0, 0};
        failedAttempts_ = 0;
    } else if (stalled && window_.everMoved() &&
               (status_.state == LinkStatus::State::Up || status_.state == LinkStatus::State::Restored)) {
        // Stalled is entered only from Up or Restored, and only after media moved. Once bytes move
        // again it returns to Up, not Restored.
        next = {LinkStatus::State::Stalled, 0, 0};
    } else if (!stalled && status_.state == LinkStatus::State::Stalled) {
        next = {LinkStatus::State::Up, 0, 0};
    }
    pendingFailure_ = pendingRestore_ = false;
    if (!(next == status_)) {
        status_ = next;
        report.statusChanged = true;
        report.status = next;
    }
    // lastMove is the start time when nothing ever moved, so a broadcast that never moves is also
    // lost 10 s after start. Lost is reported once.
    if (endOnStall_ && !lostReported_ && now - window_.lastMove() >= kLostAfter) {
        lostReported_ = true;
        report.lost = true;
    }
    return report;
}
