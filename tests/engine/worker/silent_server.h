// SPDX-License-Identifier: GPL-3.0-or-later
// A TCP server on loopback that accepts connections and never says a word: a peer that makes
// every protocol handshake block until the client gives up.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

class SilentTcpServer {
public:
    SilentTcpServer() {
        listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port stays zero from the value-initialised address, so bind takes any free loopback
        // port and getsockname below reads back which one.
        bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listenFd_, 64);
        socklen_t length = sizeof address;
        getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        // The thread starts last, once listenFd_ and port_ hold their final values, because
        // acceptLoop reads listenFd_ from its first iteration.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~SilentTcpServer() {
        // The loop sees the flag within one 20 ms poll timeout. The join must come before the
        // closes, since until then the acceptor thread still uses accepted_ and listenFd_.
        stopping_ = true;
        acceptor_.join();
        for (int fd : accepted_)
            close(fd);
        close(listenFd_);
    }

    int port() const { return port_; }
    int connections() const { return connections_.load(); }
    std::string rtmpUrl() const { return "rtmp://127.0.0.1:" + std::to_string(port_) + "/live/silent"; }

    // Closes the accepted connections (from the acceptor thread) and returns once they are closed.
    void dropConnections() {
        dropRequested_ = true;
        // The acceptor thread clears the flag with exchange before it closes, so this wait can end
        // slightly before the closes finish.
        while (dropRequested_.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    void acceptLoop() {
        while (!stopping_) {
            // Drops are handled at the top of an iteration, so a request waits at most one poll
            // timeout plus one accept.
            if (dropRequested_.exchange(false)) {
                for (int fd : accepted_)
                    close(fd);
                accepted_.clear();
            }
            // A 20 ms poll instead of a blocking accept keeps the loop returning to check
            // stopping_ and dropRequested_.
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0)
                continue;
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            // Accepted sockets are never read or written, so a client's handshake waits for a
            // reply that does not come.
            accepted_.push_back(fd);
            // The count includes connections that were later dropped; dropConnections does not
            // reset it.
            ++connections_;
        }
    }

    int listenFd_ = -1;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> dropRequested_{false};
    std::atomic<int> connections_{0};
    std::vector<int> accepted_;
};
