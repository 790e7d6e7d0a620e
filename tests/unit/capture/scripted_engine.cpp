// SPDX-License-Identifier: GPL-3.0-or-later
// The scripted engine entry and flags, and a preview stand-in that behaves like the real one towards
// the loading indicator.
#include "scripted_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "castora/feedback.h"
#include "castora/preview.h"
#include "ff/engine.h"

// Shared flags between the session under test and this engine: engine_exit sets
// app_exit_requested, runUntilStopped polls both stop flags, and message reads the callback afresh
// at each send.
std::atomic<int> app_exit_requested{0};
std::atomic<int> app_force_stop_requested{0};
std::atomic<AppControlMessageCallback> app_control_message_cb{nullptr};
// Set by the first PREPARE message after a window is made and cleared by DESTROY, so the loading
// indicator is hidden once per window, not once per frame.
std::atomic<bool> firstFrameShown{false};

namespace {

std::mutex g_mutex;  // guards g_runs and g_messages
std::vector<std::vector<std::string>> g_runs;
std::vector<int> g_messages;

// With no callback registered the message is dropped; the callback gets no context, no data and a
// size of zero.
void message(int type) {
    if (auto cb = app_control_message_cb.load())
        cb(nullptr, type, nullptr, 0);
}

// Returns the value after the first "-i"; the bound i + 1 < size stops a trailing "-i" from
// reading past the end, and then nothing is found, which matches no scripted name and runs as an
// ordinary run.
std::string cameraInput(const std::vector<std::string>& args) {
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-i")
            return args[i + 1];
    }
    return {};
}

// A run without the OpenGL output sends no window messages; its progress line comes all the same.
void runUntilStopped(bool drawn) {
    // Made, readied, shown: the PREPARE here is what glControlMessage counts as the first frame.
    if (drawn) {
        message(AV_DEV_TO_APP_CREATE_WINDOW_BUFFER);
        message(AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER);
        message(AV_DEV_TO_APP_DISPLAY_WINDOW_BUFFER);
    }
    // Ends in "\r" like a live status line and goes through the libav logger at info level,
    // whether or not a window was drawn.
    av_log(nullptr, AV_LOG_INFO,
           "frame=   10 fps= 30 q=-0.0 size=N/A time=00:00:00.33 bitrate=N/A speed=1x    \r");
    // No timeout: the run only ends when one of the stop flags is set, checked every 2 ms.
    while (!app_exit_requested.load() && !app_force_stop_requested.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The second PREPARE finds firstFrameShown already set and does nothing; DESTROY clears it so
    // the next run hides the indicator again.
    if (drawn) {
        message(AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER);
        message(AV_DEV_TO_APP_DESTROY_WINDOW_BUFFER);
    }
}

}  // namespace

int ffmpeg_main(int argc, char** argv) {
    // The run is recorded before any branch, so even one that ends at once appears in
    // scriptedEngineRuns.
    std::vector<std::string> args(argv, argv + argc);
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_runs.push_back(args);
    }
    const std::string input = cameraInput(args);
    // Only an argument that is exactly "opengl" counts.
    const bool drawn = std::find(args.begin(), args.end(), "opengl") != args.end();
    // Ends with status 0 right after the two error lines, sending no window messages and no
    // progress line.
    if (input == "no-camera-node") {
        av_log(nullptr, AV_LOG_ERROR, "Cannot open video device %s: No such file or directory\n",
               "/dev/video99");
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "/dev/video99", "No such file or directory");
        return 0;
    }
    if (input == "slow-stop") {
        // An engine that takes 1.5 s to wind down after the stop flag (a network write finishing).
        runUntilStopped(drawn);
        // At most 150 waits of 10 ms, 1.5 s in all, cut short by the force-stop flag.
        for (int i = 0; i < 150 && !app_force_stop_requested.load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return 0;
    }
    // After the two error lines this falls through to an ordinary run.
    if (input == "two-errors") {
        av_log(nullptr, AV_LOG_ERROR, "Something the client cannot name\n");
        av_log(nullptr, AV_LOG_ERROR, "Could not set video options\n");
    }
    runUntilStopped(drawn);
    return 0;
}

void engine_cleanup(int) {}

void engine_exit(int) {
    app_exit_requested = 1;
}

int glControlMessage(AVFormatContext*, int type, void*, size_t) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_messages.push_back(type);
    }
    // exchange(true) returns the previous value, so only the first PREPARE since the last DESTROY
    // hides the indicator; every message type is answered with 1.
    if (type == AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER && !firstFrameShown.exchange(true))
        showLoading(false);
    if (type == AV_DEV_TO_APP_DESTROY_WINDOW_BUFFER)
        firstFrameShown = false;
    return 1;
}

std::vector<std::vector<std::string>> scriptedEngineRuns() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_runs;
}

std::vector<int> scriptedPreviewMessages() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_messages;
}
