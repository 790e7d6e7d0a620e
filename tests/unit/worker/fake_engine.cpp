// SPDX-License-Identifier: GPL-3.0-or-later
// The scripted engine: same entry and flags as the real one, behaviour chosen by the first argument.
#include "fake_engine.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "ff/engine.h"

// Flags and callback pointer that the worker raises and reads around each run; the scripted entry
// below reads the two flags and engine_exit raises the first.
std::atomic<int> app_exit_requested{0};
std::atomic<int> app_force_stop_requested{0};
std::atomic<AppControlMessageCallback> app_control_message_cb{nullptr};

namespace {
std::mutex g_mutex;
std::vector<FakeEngineCall> g_calls;
std::vector<int> g_cleanups;
// Set just before the mode wait and cleared after it, so fakeEngineInside() is true exactly while
// a scripted run is blocked or finishing.
std::atomic<bool> g_inside{false};
std::atomic<int> g_heldRelease{0};

// Polls every millisecond with no timeout, so a flag that is never raised blocks the calling
// thread forever.
void waitFor(const std::atomic<int>& flag) {
    while (flag.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace

int ffmpeg_main(int argc, char** argv) {
    FakeEngineCall call;
    call.argc = argc;
    for (int i = 0; i < argc; ++i)
        call.argv.emplace_back(argv[i]);
    // Reads argv[argc], so the caller must pass an array of at least argc + 1 entries.
    call.nullTerminated = argv[argc] == nullptr;
    call.exitFlagAtEntry = app_exit_requested.load();
    call.forceFlagAtEntry = app_force_stop_requested.load();
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_calls.push_back(call);
    }
    g_inside = true;
    // An argc of 1 or less gives an empty mode, which like any unknown mode returns 0 at once.
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "cooperative")
        waitFor(app_exit_requested);
    if (mode == "stubborn")
        waitFor(app_force_stop_requested);
    if (mode == "held")
        waitFor(g_heldRelease);
    g_inside = false;
    return 0;
}

void engine_cleanup(int ret) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_cleanups.push_back(ret);
}

// Raises only the cooperative flag: a "cooperative" run returns, while "stubborn" and "held" runs
// keep waiting.
void engine_exit(int) {
    app_exit_requested = 1;
}

std::vector<FakeEngineCall> fakeEngineCalls() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_calls;
}

std::vector<int> fakeEngineCleanups() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_cleanups;
}

bool fakeEngineInside() {
    return g_inside.load();
}

void releaseHeldEngine() {
    g_heldRelease = 1;
}

// g_inside is left as is; clearing the release makes the next "held" run block again.
void resetFakeEngine() {
    g_heldRelease = 0;
    std::lock_guard<std::mutex> lock(g_mutex);
    g_calls.clear();
    g_cleanups.clear();
}
