// SPDX-License-Identifier: GPL-3.0-or-later
// The client's two argument vectors end to end: the preview (test camera to the OpenGL output device,
// drawn through the control-message callback into an X window under Xvfb) and the broadcast (camera and
// PulseAudio microphone to H.264 + AAC in FLV over RTMP to nginx, plus the preview). Each runs, stops on
// the flag and runs again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavutil/log.h>
}

#include "engine_run.h"
#include "ff/engine.h"

// Xlib defines macros (None, Status, ...) that clash with other headers: it comes last.
#include <GL/glx.h>
#include <X11/Xlib.h>

using namespace std::chrono_literals;

namespace {

// The preview surface as the client provides it: a GL context made current on a window of our own.
// Called on the engine thread.
struct GlSurface {
    Display* dpy = nullptr;
    Window win = 0;
    GLXContext ctx = nullptr;
    // The counters are atomic because the callback runs on the engine thread while the test thread
    // reads them; they accumulate over both rounds.
    std::atomic<int> created{0}, prepared{0}, displayed{0}, destroyed{0};
} surface;

// On create, it opens a display, picks a double-buffered 8-bit RGB visual, maps a window and makes
// a GL context current on it. Prepare makes the context current again, display swaps the buffers,
// destroy tears everything down, and any other message gets ENOSYS.
int gl_control_message(AVFormatContext*, int type, void* data, size_t) {
    GlSurface& s = surface;
    switch (type) {
        case AV_DEV_TO_APP_CREATE_WINDOW_BUFFER: {
            s.dpy = XOpenDisplay(nullptr);
            if (!s.dpy)
                return AVERROR(EIO);
            int attrs[] = {GLX_RGBA, GLX_DOUBLEBUFFER, GLX_RED_SIZE, 8, GLX_GREEN_SIZE, 8, GLX_BLUE_SIZE, 8,
                           None};
            XVisualInfo* vi = glXChooseVisual(s.dpy, DefaultScreen(s.dpy), attrs);
            if (!vi)
                return AVERROR(EIO);
            Window root = RootWindow(s.dpy, vi->screen);
            XSetWindowAttributes swa{};
            swa.colormap = XCreateColormap(s.dpy, root, vi->visual, AllocNone);
            auto* rect = static_cast<AVDeviceRect*>(data);
            // A missing or non-positive size falls back to 800x450, the test camera's size.
            int w = rect && rect->width > 0 ? rect->width : 800,
                h = rect && rect->height > 0 ? rect->height : 450;
            s.win = XCreateWindow(s.dpy, root, 0, 0, w, h, 0, vi->depth, InputOutput, vi->visual, CWColormap,
                                  &swa);
            XMapWindow(s.dpy, s.win);
            s.ctx = glXCreateContext(s.dpy, vi, nullptr, True);
            // The visual info is freed once the context has been created from it.
            XFree(vi);
            if (!s.ctx || !glXMakeCurrent(s.dpy, s.win, s.ctx))
                return AVERROR(EIO);
            s.created++;
            return 0;
        }
        case AV_DEV_TO_APP_PREPARE_WINDOW_BUFFER:
            s.prepared++;
            return glXMakeCurrent(s.dpy, s.win, s.ctx) ? 0 : AVERROR(EIO);
        case AV_DEV_TO_APP_DISPLAY_WINDOW_BUFFER:
            glXSwapBuffers(s.dpy, s.win);
            s.displayed++;
            return 0;
        case AV_DEV_TO_APP_DESTROY_WINDOW_BUFFER:
            // The context is released before it is destroyed, and the window before its display is
            // closed; dpy is reset so the next create starts fresh.
            glXMakeCurrent(s.dpy, None, nullptr);
            glXDestroyContext(s.dpy, s.ctx);
            XDestroyWindow(s.dpy, s.win);
            XCloseDisplay(s.dpy);
            s.dpy = nullptr;
            s.destroyed++;
            return 0;
        default:
            return AVERROR(ENOSYS);
    }
}

// An unset or empty variable records a non-fatal failure and returns an empty string, which the
// callers check to end the test early.
std::string require_env(const char* name, const char* service) {
    const char* v = getenv(name);
    if (!v || !*v) {
        ADD_FAILURE() << name << " is not set: start the " << service << " service (scripts/services)";
        return "";
    }
    return v;
}

std::vector<std::string> camera_input() {
    // -re reads the synthetic source at its own rate, so the run behaves like a live camera at 30
    // frames per second instead of running as fast as it can.
    return {"-re", "-f", "lavfi", "-rtbufsize", "1K", "-i", "testsrc=size=800x450:rate=30"};
}

std::vector<std::string> preview_output() {
    // -no_window 1 makes the OpenGL device draw through the application's control messages instead
    // of opening its own window.
    return {"-pix_fmt", "yuv420p", "-f", "opengl", "-no_window", "1", "novaretogl"};
}

struct BackgroundRun {
    explicit BackgroundRun(std::vector<std::string> args) {
        // The exit flag is cleared before starting, since the previous run left it set.
        app_exit_requested = 0;
        // args is copied into the lambda, so the thread does not depend on the caller's vector.
        result = std::async(std::launch::async, [args] { return run_engine(args, false); });
    }
    std::future<EngineRun> result;
};

EngineRun run_until_stopped(const std::vector<std::string>& args,
                            const std::function<bool()>& running_enough) {
    clear_captured_log();  // before the run starts, so that the previous run's lines cannot satisfy the wait
    BackgroundRun run(args);
    // Even if the condition never holds, the run is still asked to stop, so a failed wait does not
    // leave the thread running.
    bool ran = wait_for(running_enough, 30s);
    EXPECT_TRUE(ran) << "the run did not get going:\n" << captured_log();
    app_exit_requested = 1;
    // If the exit flag does not end the run within 15 s, the force-stop flag is raised before
    // waiting in get(), then lowered again for later runs.
    if (run.result.wait_for(15s) != std::future_status::ready) {
        ADD_FAILURE() << "the run did not stop on the flag";
        app_force_stop_requested = 1;
        EngineRun r = run.result.get();
        app_force_stop_requested = 0;
        return r;
    }
    return run.result.get();
}

TEST(EngineClientVectors, PreviewDrawsThroughCallbackStopsAndRunsAgain) {
    if (require_env("DISPLAY", "xvfb").empty())
        return;
    capture_engine_log(AV_LOG_INFO);
    app_control_message_cb = gl_control_message;
    std::vector<std::string> args = camera_input();
    for (const std::string& a : preview_output())
        args.push_back(a);

    // Two rounds check that the engine runs again in the same process after being stopped.
    for (int round = 1; round <= 2; round++) {
        int shown_before = surface.displayed;
        // More than 30 new buffer swaps since this round began, about one second of the 30 fps
        // camera, plus a progress line in the log.
        EngineRun r = run_until_stopped(args, [&] {
            return surface.displayed - shown_before > 30 &&
                   captured_log().find("frame=") != std::string::npos;
        });
        EXPECT_NE(r.log.find("ffmpeg got exit code from app, break transcode"), std::string::npos) << r.log;
        EXPECT_EQ(r.log.find("failed to"), std::string::npos) << r.log;
        // an output without a file: no size and no bit rate in the progress lines
        EXPECT_NE(r.log.find("size=N/A time="), std::string::npos) << r.log;
        EXPECT_NE(r.log.find("bitrate=N/A"), std::string::npos) << r.log;
        // The counts are cumulative, so round 2 expects 2 of each: one window created and
        // destroyed per run.
        EXPECT_EQ(surface.created.load(), round);
        EXPECT_EQ(surface.destroyed.load(), round);
    }
    app_control_message_cb = nullptr;
}

TEST(EngineClientVectors, BroadcastPublishesToRtmpStopsAndRunsAgain) {
    std::string base = require_env("CASTORA_RTMP_BASE", "nginx-rtmp");
    std::string records = require_env("CASTORA_RTMP_RECORD_DIR", "nginx-rtmp");
    std::string mic = require_env("CASTORA_TEST_MIC", "pulseaudio");
    std::string display = require_env("DISPLAY", "xvfb");
    if (base.empty() || records.empty() || mic.empty() || display.empty())
        return;
    capture_engine_log(AV_LOG_INFO);
    app_control_message_cb = gl_control_message;

    for (int round = 1; round <= 2; round++) {
        // The pid and round number give each round its own stream name, and so its own recording
        // file.
        std::string name = "engine_broadcast_" + std::to_string(getpid()) + "_" + std::to_string(round);
        std::vector<std::string> args = camera_input();
        for (const char* a : {"-f", "pulse", "-rtbufsize", "1K", "-i"})
            args.push_back(a);
        args.push_back(mic);
        args.insert(args.end(), client_publish_options().begin(), client_publish_options().end());
        args.push_back(base + "/" + name);
        for (const std::string& a : preview_output())
            args.push_back(a);

        EngineRun r = run_until_stopped(
            args, [] { return std::regex_search(captured_log(), std::regex(R"(time=00:00:0[5-9])")); });
        EXPECT_NE(r.log.find("ffmpeg got exit code from app, break transcode"), std::string::npos) << r.log;
        EXPECT_EQ(r.status, 0) << r.log;
        EXPECT_TRUE(std::regex_search(
            r.log,
            std::regex(
                R"(frame=\s*\d+ fps=[ 0-9.]+ q=[-0-9.]+ q=[-0-9.]+ size=\s*\d+kB time=\S+ bitrate=[ 0-9.]+kbits/s)")))
            << "progress line: the FLV video, then the preview's q, then the RTMP output's size\n"
            << r.log;

        // nginx writes the recording when the publisher leaves
        std::string file = records + "/" + name + ".flv";
        std::string probe;
        // Polls ffprobe for up to 10 s until the file shows an aac stream, because the recording
        // is written only after the publisher leaves.
        ASSERT_TRUE(wait_for(
            [&] {
                run_command({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width,height",
                             "-of", "csv=p=0", file},
                            &probe);
                return probe.find("aac") != std::string::npos;
            },
            10s))
            << file << ": " << probe;
        // The video stream's line is codec, width, height, so the 800x450 camera must arrive as
        // h264,800,450.
        EXPECT_NE(probe.find("h264,800,450"), std::string::npos) << probe;
        std::string keys;
        run_command({"ffprobe", "-v", "error", "-select_streams", "v", "-skip_frame", "nokey",
                     "-show_entries", "frame=pts_time", "-of", "csv=p=0", file},
                    &keys);
        std::vector<double> times;
        std::stringstream ss(keys);
        for (std::string line; std::getline(ss, line);)
            if (!line.empty())
                times.push_back(std::stod(line));
        ASSERT_GE(times.size(), 2u) << keys;
        // Only the gap between the first two key frames is checked, within 0.1 s; for example,
        // times 0.0 and 2.0 pass.
        EXPECT_NEAR(times[1] - times[0], 2.0, 0.1) << "a key frame every two seconds: " << keys;
    }
    // Cleared at the end so that later tests do not draw into this surface.
    app_control_message_cb = nullptr;
}

}  // namespace
