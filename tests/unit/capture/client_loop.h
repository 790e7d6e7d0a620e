// SPDX-License-Identifier: GPL-3.0-or-later
// A thread that stands in for the GUI thread of the client, and bounded waits on conditions.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// Stands in for the GUI thread: runs posted calls one at a time, in order.
class ClientLoop {
public:
    ClientLoop();
    ~ClientLoop();
    void post(std::function<void()> call);
    // Posts and waits until the loop has run it.
    void runSync(const std::function<void()>& call);

private:
    void run();
    std::mutex mutex_;  // guards queue_ and quit_
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool quit_ = false;
    std::thread thread_;
};

// Polls `condition` every 20 ms until it holds or `timeoutMs` passed; returns its last value.
bool waitFor(const std::function<bool()>& condition, int timeoutMs);
