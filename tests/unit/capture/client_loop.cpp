// SPDX-License-Identifier: GPL-3.0-or-later
// The stand-in client thread and the bounded wait.
#include "client_loop.h"

#include <chrono>

// The header declares thread_ after mutex_, wake_, queue_ and quit_, so those are built before
// run() starts on the new thread.
ClientLoop::ClientLoop() : thread_([this] { run(); }) {}

ClientLoop::~ClientLoop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // quit_ is set under the lock so run()'s wait predicate cannot miss it; run() still
        // empties the queue first, so calls posted before destruction still run.
        quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void ClientLoop::post(std::function<void()> call) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        queue_.push_back(std::move(call));
    }
    wake_.notify_all();
}

// The queued call captures these locals by reference. They outlive it only because this method
// blocks until done is set. Calling it from a call already running on the loop would wait forever.
void ClientLoop::runSync(const std::function<void()>& call) {
    std::mutex doneMutex;
    std::condition_variable doneCv;
    bool done = false;
    post([&] {
        call();
        std::lock_guard<std::mutex> lock(doneMutex);
        done = true;
        doneCv.notify_all();
    });
    std::unique_lock<std::mutex> lock(doneMutex);
    doneCv.wait(lock, [&] { return done; });
}

void ClientLoop::run() {
    for (;;) {
        std::function<void()> call;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return quit_ || !queue_.empty(); });
            // This is reached empty only when quit_ is set, so shutdown waits for every queued
            // call.
            if (queue_.empty())
                return;
            call = std::move(queue_.front());
            queue_.pop_front();
        }
        if (call)
            call();
    }
}

bool waitFor(const std::function<bool()>& condition, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!condition()) {
        // Past the deadline the condition is checked once more, so a change during the last 20 ms
        // sleep still counts. With timeoutMs 0 it is checked twice at most.
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}
