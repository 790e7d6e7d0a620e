// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP relay on loopback between the client and the RTMP ingest, on a thread of its own, that plays the
// network's part: it forwards both ways, freezes (moves nothing either way and keeps every socket open,
// as a dead path does; new connections wait unanswered, or are refused as by an ingest's host whose port
// is closed), throttles the client's bytes to a set rate, and resumes. Its sockets take in little, so a
// frozen or slow relay holds the client's writes up after a few kB, as a real path does, instead of
// taking in the megabytes a loopback socket would.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

class LinkRelay {
public:
    enum class Mode { Forward, Frozen, FrozenRefusing, Throttled };

    // A free loopback port for a relay's lifetime (the service's answers name it before the relay runs).
    static int freePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        close(fd);
        return ntohs(a.sin_port);
    }

    LinkRelay(int port, int targetPort) : port_(port), targetPort_(targetPort) {}
    ~LinkRelay() {
        stopping_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& pipe : pipes_)
            pipe.close();
        if (listenFd_ >= 0)
            ::close(listenFd_);
    }

    // False when the port cannot be listened on.
    bool start() {
        if (!listen())
            return false;
        thread_ = std::thread([this] { loop(); });
        return true;
    }

    void freeze(bool refuseNew) { mode_ = refuseNew ? Mode::FrozenRefusing : Mode::Frozen; }
    void throttle(std::int64_t bitsPerSecond) {
        rate_ = bitsPerSecond;
        mode_ = Mode::Throttled;
    }
    void resume() { mode_ = Mode::Forward; }
    Mode mode() const { return mode_.load(); }

    int port() const { return port_; }
    // Connections taken from the client so far.
    int connections() const { return accepted_.load(); }
    // Bytes handed to the ingest so far.
    std::uint64_t forwarded() const { return forwarded_.load(); }
    // Connections being relayed now (frozen ones included; not those waiting to be taken).
    int openConnections() const { return open_.load(); }

private:
    // What the relay's kernel takes in (and acknowledges) before the relay reads it: a real path
    // acknowledges nothing that has not crossed it, so this stays small (the kernel doubles it).
    static constexpr int kSocketBuffer = 8 * 1024;

    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }

    // One way of a connection: what was read and not yet written on.
    struct Way {
        std::vector<char> pending;
        size_t at = 0;
        bool empty() const { return at == pending.size(); }
    };

    struct Pipe {
        int client = -1;
        int ingest = -1;
        Way up;    // client to ingest
        Way down;  // ingest to client
        bool done = false;
        void close(bool abortive = false) {
            for (int* fd : {&client, &ingest}) {
                if (*fd < 0)
                    continue;
                if (abortive) {
                    linger reset{1, 0};
                    setsockopt(*fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                }
                ::close(*fd);
                *fd = -1;
            }
            done = true;
        }
    };

    bool listen() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        // Accepted sockets inherit the small receive buffer.
        int small = kSocketBuffer;
        setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a = loopback(port_);
        if (bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listenFd_, 16) != 0) {
            ::close(listenFd_);
            listenFd_ = -1;
            return false;
        }
        return true;
    }

    void acceptAll() {
        for (;;) {
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
                return;
            ++accepted_;
            Pipe pipe;
            pipe.client = fd;
            pipe.ingest = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in target = loopback(targetPort_);
            if (connect(pipe.ingest, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
                // The ingest is away: the client sees its connection reset.
                pipe.close(true);
                continue;
            }
            fcntl(pipe.ingest, F_SETFL, fcntl(pipe.ingest, F_GETFL) | O_NONBLOCK);
            pipes_.push_back(std::move(pipe));
        }
    }

    enum class Side { Open, Closed, Failed };
    static Side failure() {
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Side::Open : Side::Failed;
    }

    // Reads what `from` has (at most `limit` bytes) into the way.
    static Side readInto(int from, Way& way, size_t limit) {
        way.at = 0;
        if (limit == 0) {
            way.pending.clear();
            return Side::Open;
        }
        way.pending.resize(std::min<size_t>(limit, 16384));
        ssize_t n = read(from, way.pending.data(), way.pending.size());
        way.pending.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n > 0 ? Side::Open : n == 0 ? Side::Closed : failure();
    }

    // Writes what the way holds to `to`, as far as `to` takes it.
    static Side writeFrom(Way& way, int to, std::uint64_t& counted) {
        while (!way.empty()) {
            ssize_t n = send(to, way.pending.data() + way.at, way.pending.size() - way.at, MSG_NOSIGNAL);
            if (n < 0)
                return failure();
            way.at += static_cast<size_t>(n);
            counted += static_cast<std::uint64_t>(n);
        }
        return Side::Open;
    }

    void loop() {
        using Clock = std::chrono::steady_clock;
        double allowance = 0;  // bytes the throttle lets through now
        auto last = Clock::now();
        while (!stopping_) {
            const Mode mode = mode_.load();
            const bool frozen = mode == Mode::Frozen || mode == Mode::FrozenRefusing;
            // A refusing relay has no listening socket: connects are refused by the kernel.
            if (mode == Mode::FrozenRefusing && listenFd_ >= 0) {
                ::close(listenFd_);
                listenFd_ = -1;
            } else if (mode != Mode::FrozenRefusing && listenFd_ < 0) {
                listen();
            }
            const auto now = Clock::now();
            const double seconds = std::chrono::duration<double>(now - last).count();
            last = now;
            if (mode == Mode::Throttled) {
                // A burst of 16 kB at most, as a shaped link allows (and enough that a relay thread kept
                // waiting for a core on a busy machine still passes the set rate).
                allowance = std::min(allowance + seconds * static_cast<double>(rate_.load()) / 8, 16384.0);
            } else {
                allowance = 0;
            }
            std::vector<pollfd> fds;
            // Frozen, waiting connections stay in the listening socket's queue, unanswered.
            if (listenFd_ >= 0 && !frozen)
                fds.push_back({listenFd_, POLLIN, 0});
            const size_t first = fds.size();
            for (auto& pipe : pipes_) {
                short toClient = 0, toIngest = 0;
                if (!frozen) {
                    const bool mayRead = mode != Mode::Throttled || allowance >= 1;
                    toClient = pipe.up.empty() ? (mayRead ? POLLIN : 0) : 0;
                    toIngest = pipe.down.empty() ? POLLIN : 0;
                    if (!pipe.up.empty())
                        toIngest |= POLLOUT;
                    if (!pipe.down.empty())
                        toClient |= POLLOUT;
                }
                fds.push_back({pipe.client, toClient, 0});
                fds.push_back({pipe.ingest, toIngest, 0});
            }
            if (poll(fds.data(), fds.size(), 10) < 0 && errno != EINTR)
                return;
            if (frozen)
                continue;
            if (first == 1 && (fds[0].revents & POLLIN))
                acceptAll();
            for (size_t i = 0; i < pipes_.size() && first + 2 * i + 1 < fds.size(); ++i) {
                Pipe& pipe = pipes_[i];
                const short c = fds[first + 2 * i].revents;
                const short g = fds[first + 2 * i + 1].revents;
                // A side that ended closes the other the same way: a reset as a reset, an end as an end.
                Side side = Side::Open;
                if (pipe.up.empty() && (c & (POLLIN | POLLHUP | POLLERR))) {
                    const size_t limit = mode == Mode::Throttled ? static_cast<size_t>(allowance) : 16384;
                    side = readInto(pipe.client, pipe.up, limit);
                    if (mode == Mode::Throttled)
                        allowance -= static_cast<double>(pipe.up.pending.size());
                }
                if (side == Side::Open && pipe.down.empty() && (g & (POLLIN | POLLHUP | POLLERR)))
                    side = readInto(pipe.ingest, pipe.down, 16384);
                std::uint64_t sent = 0, returned = 0;
                if (side == Side::Open)
                    side = writeFrom(pipe.up, pipe.ingest, sent);
                if (side == Side::Open)
                    side = writeFrom(pipe.down, pipe.client, returned);
                forwarded_ += sent;
                if (side != Side::Open)
                    pipe.close(side == Side::Failed);
            }
            std::erase_if(pipes_, [](const Pipe& p) { return p.done; });
            open_ = static_cast<int>(pipes_.size());
        }
    }

    const int port_;
    const int targetPort_;
    int listenFd_ = -1;
    std::thread thread_;
    std::vector<Pipe> pipes_;  // the relay thread's
    std::atomic<Mode> mode_{Mode::Forward};
    std::atomic<std::int64_t> rate_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> open_{0};
    std::atomic<std::uint64_t> forwarded_{0};
};
