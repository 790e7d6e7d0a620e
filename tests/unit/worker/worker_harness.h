// SPDX-License-Identifier: GPL-3.0-or-later
// Test side of the worker: a notification target that queues calls for the test thread to run,
// a view of the log written since a mark, and bounded polls.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "foundation/log.h"
#include "worker/FFWorker.h"

// Stands in for the GUI thread's event queue: the worker posts, the test thread runs.
class NotifyQueue {
public:
    NotifyTarget target() {
        return [this](std::function<void()> call) {
            std::lock_guard<std::mutex> lock(mutex_);
            calls_.push_back(std::move(call));
            ready_.notify_all();
        };
    }

    // Runs queued calls on this thread until `done` holds; false when `boundMs` passed first.
    bool pumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        for (;;) {
            runQueued();
            if (done())
                return true;
            std::unique_lock<std::mutex> lock(mutex_);
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            ready_.wait_for(lock, std::chrono::milliseconds(10));
        }
    }

    // Serves the queue for a while, to show that nothing more arrives.
    void pumpFor(int ms) {
        pumpUntil([] { return false; }, ms);
    }

    size_t pending() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_.size();
    }

private:
    void runQueued() {
        for (;;) {
            std::function<void()> call;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (calls_.empty())
                    return;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
            call();
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> calls_;
};

inline NotifyQueue& notifyQueue() {
    static NotifyQueue* queue = new NotifyQueue;
    return *queue;
}

// Points the log at a private file and initialises the worker once per test program.
inline void ensureWorker() {
    static const bool ready = [] {
        const auto path = std::filesystem::temp_directory_path() /
                          ("castora-worker-test-" + std::to_string(getpid()) + ".log");
        openLogFile(path.string());
        initFFWorker(notifyQueue().target());
        return true;
    }();
    (void)ready;
}

inline std::string wholeLog() {
    std::string text;
    readLogFromStart(text);
    return text;
}

// The log written after the mark was taken.
class LogMark {
public:
    LogMark() : offset_(wholeLog().size()) {}
    std::string since() const {
        std::string text = wholeLog();
        return offset_ < text.size() ? text.substr(offset_) : std::string();
    }

private:
    size_t offset_;
};

inline size_t countOf(const std::string& text, const std::string& needle) {
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

inline bool waitUntil(const std::function<bool()>& done, int boundMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Ends of runs as the test thread receives them.
struct EndRecorder {
    std::vector<std::string> ends;
    std::vector<std::vector<std::string>> errors;  // engineErrors() as seen inside each end callback

    EndCallback callback() {
        return [this](const std::string& firstError) {
            ends.push_back(firstError);
            errors.push_back(engineErrors());
        };
    }
    bool waitForEnds(size_t count, int boundMs = 10000) {
        return notifyQueue().pumpUntil([&] { return ends.size() >= count; }, boundMs);
    }
};
