// SPDX-License-Identifier: GPL-3.0-or-later
// RTMP peers on loopback that misbehave the way broken servers and networks do: one that never answers,
// one that resets the connection in the handshake, one that hangs up at once, and a proxy to a real
// server that freezes mid-stream (reads nothing more, forwards nothing more, keeps the connection).
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HostileRtmpPeer {
public:
    enum class Kind { Silent, ResetInHandshake, CloseAfterConnect, FreezingProxy };

    // `targetPort`: the real RTMP server behind a FreezingProxy.
    explicit HostileRtmpPeer(Kind kind, int targetPort = 0) : kind_(kind), targetPort_(targetPort) {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // A small receive buffer: once frozen, the client's writes block after a few kB, as behind a
        // dead path, not after the megabytes a loopback socket would take in.
        int small = 32 * 1024;
        setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address = loopback(0);
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listenFd_, 16);
        socklen_t length = sizeof address;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~HostileRtmpPeer() {
        stopping_ = true;
        acceptor_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& t : handlers_)
            t.join();
        close(listenFd_);
    }

    std::string url(const std::string& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/" + stream;
    }
    int connections() const { return connections_.load(); }
    // The proxy stops moving bytes either way from now on.
    void freeze() { frozen_ = true; }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(port));
        return a;
    }

    void acceptLoop() {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            ++connections_;
            std::lock_guard<std::mutex> lock(mutex_);
            handlers_.emplace_back([this, fd] { handle(fd); });
        }
    }

    void waitForStop() const {
        while (!stopping_)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    void handle(int fd) {
        switch (kind_) {
            case Kind::Silent:
                waitForStop();
                break;
            case Kind::ResetInHandshake: {
                // Take the client's C0 and C1 (1 + 1536 bytes), then reset instead of answering.
                char buffer[2048];
                size_t got = 0;
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
                while (got < 1537 && std::chrono::steady_clock::now() < until && !stopping_) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 50) <= 0)
                        continue;
                    ssize_t n = read(fd, buffer, sizeof buffer);
                    if (n <= 0)
                        break;
                    got += static_cast<size_t>(n);
                }
                linger reset{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                break;
            }
            case Kind::CloseAfterConnect:
                break;
            case Kind::FreezingProxy:
                proxy(fd);
                break;
        }
        close(fd);
    }

    void proxy(int client) {
        int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in target = loopback(targetPort_);
        if (connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
            close(server);
            return;
        }
        char buffer[16384];
        while (!stopping_ && !frozen_) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (poll(p, 2, 50) <= 0)
                continue;
            bool open = true;
            for (int i = 0; i < 2 && open && !frozen_; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                ssize_t n = read(p[i].fd, buffer, sizeof buffer);
                open = n > 0 && sendAll(i == 0 ? server : client, buffer, static_cast<size_t>(n));
            }
            if (!open)
                break;
        }
        waitForStop();
        close(server);
    }

    static bool sendAll(int fd, const char* data, size_t size) {
        while (size > 0) {
            ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return true;
    }

    Kind kind_;
    int targetPort_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> frozen_{false};
    std::atomic<int> connections_{0};
    std::mutex mutex_;  // guards handlers_
    std::vector<std::thread> handlers_;
    std::thread acceptor_;
};
