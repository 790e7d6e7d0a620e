// SPDX-License-Identifier: GPL-3.0-or-later
// Capture benchmark, with the test-pattern camera and the PulseAudio sine source (needs the xvfb,
// pulseaudio and nginx-rtmp services):
//  - time from capture() to the preview's first frame, and from a stop request to the end handler;
//  - CPU time of a publishing run (800x450 at 30 fps, with preview) against the stock ffmpeg doing the
//    same publish without preview, measured side by side in this run.
// Usage: capture_bench [publish seconds, default 60] [latency rounds, default 10]
#include <sys/resource.h>
#include <sys/wait.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tests/engine/capture/run_support.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "castora/feedback.h"
#include "castora/preview.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"

extern char** environ;

using Clock = std::chrono::steady_clock;

namespace {

struct Marks {
    std::atomic<long long> hidden{0};  // last showLoading(false), ns since the clock's epoch
    std::atomic<long long> ended{0};   // last setRunning(false)
    std::atomic<int> warnings{0};
    std::atomic<bool> publishing{false};  // a bitrate in kbps reached the labels
    std::atomic<bool> running{false};
} marks;

long long nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpuSeconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The Stop button until nothing runs.
void stopAll() {
    for (int i = 0; i < 3 && workerState() != WORKER_IDLE; ++i) {
        stop(5000);
        clientLoop().runSync([] {});
    }
}

void latencies(int rounds) {
    std::vector<double> firstFrame, stopToEnd;
    for (int i = 0; i < rounds; ++i) {
        long long hiddenBefore = marks.hidden;
        long long t0 = nowNs();
        capture(nullptr);
        if (!waitFor([&] { return marks.hidden != hiddenBefore; }, 20000)) {
            fprintf(stderr, "round %d: no first frame\n", i);
            stopAll();
            continue;
        }
        firstFrame.push_back((marks.hidden - t0) / 1e6);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        long long endedBefore = marks.ended;
        long long t1 = nowNs();
        stop(5000);
        if (!waitFor([&] { return marks.ended != endedBefore; }, 10000)) {
            fprintf(stderr, "round %d: no end handler\n", i);
            continue;
        }
        stopToEnd.push_back((marks.ended - t1) / 1e6);
    }
    double ff = median(firstFrame), se = median(stopToEnd);
    printf(
        "capture -> first preview frame: median %.1f ms, max %.1f ms over %zu rounds; goal 150 ms; ratio "
        "%.2f\n",
        ff, firstFrame.empty() ? 0 : *std::max_element(firstFrame.begin(), firstFrame.end()),
        firstFrame.size(), ff / 150.0);
    printf(
        "stop request -> end handler: median %.1f ms, max %.1f ms over %zu rounds; goal 100 ms; ratio %.2f\n",
        se, stopToEnd.empty() ? 0 : *std::max_element(stopToEnd.begin(), stopToEnd.end()), stopToEnd.size(),
        se / 100.0);
}

double ourPublishCpu(const std::string& url, int seconds) {
    capture(nullptr);
    waitFor([] { return marks.hidden != 0; }, 20000);
    marks.publishing = false;
    capture(&url);
    if (!waitFor([] { return marks.publishing.load(); }, 20000)) {
        fprintf(stderr, "our publishing run did not start\n");
        return -1;
    }
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stopAll();
    return cpu * seconds / wall;
}

// CPU of a preview run alone, over the same time: what the software OpenGL preview costs here.
double ourPreviewCpu(int seconds) {
    long long hiddenBefore = marks.hidden;
    capture(nullptr);
    if (!waitFor([&] { return marks.hidden != hiddenBefore; }, 20000)) {
        fprintf(stderr, "our preview run did not start\n");
        return -1;
    }
    double cpu0 = cpuSeconds(RUSAGE_SELF);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    stopAll();
    return cpu * seconds / wall;
}

// CPU time of one stock ffmpeg run with `options` after the common head, then `tail`.
double stockCpu(const std::string& options, const std::vector<std::string>& tail) {
    std::vector<std::string> args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin"};
    std::istringstream words(options);
    for (std::string w; words >> w;)
        args.push_back(w);
    args.insert(args.end(), tail.begin(), tail.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) {
        fprintf(stderr, "cannot run ffmpeg\n");
        return -1;
    }
    int status = 0;
    rusage u{};
    wait4(pid, &status, 0, &u);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "stock ffmpeg exited with status %d\n", status);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

constexpr const char* kTestSource =
    "-f lavfi -rtbufsize 1K -i testsrc2=size=800x450:rate=30,format=nv12,realtime";

// The publishing run's option list without the preview output.
double stockPublishCpu(const std::string& url, const std::string& mic, int seconds) {
    std::string options =
        std::string(kTestSource) + " -f pulse -rtbufsize 1K -i " + mic +
        " -pix_fmt yuv420p -vcodec libx264 -b:v 1000k -minrate 500k -maxrate 1500k -bufsize 1000k"
        " -force_key_frames expr:gte(t,n_forced*2) -preset veryfast -acodec aac -b:a 128k -t " +
        std::to_string(seconds);
    return stockCpu(options, {"-f", "flv", url});
}

// The test source alone into a null output: what the preview-only run spends besides drawing.
double stockSourceCpu(int seconds) {
    return stockCpu(std::string(kTestSource) + " -pix_fmt yuv420p -t " + std::to_string(seconds),
                    {"-f", "null", "-"});
}

}  // namespace

// The shell's side, reduced to what the benchmark measures: the session's listener, and the window's
// showLoading that the preview surface calls at its first picture.
class BenchListener : public CaptureListener {
public:
    void runningChanged(bool running) override {
        marks.running = running;
        if (!running)
            marks.ended = nowNs();
    }
    void loadingShown(bool shown) override {
        if (!shown)
            marks.hidden = nowNs();
    }
    void figuresChanged(const std::string&, const std::string& bitrate) override {
        if (bitrate.find("kbps") != std::string::npos)
            marks.publishing = true;
    }
    void warning(const std::string& text) override {
        ++marks.warnings;
        fprintf(stderr, "warning: %s\n", text.c_str());
    }
    void linkChanged(const LinkStatus&) override {}
};

void showLoading(bool show) {
    if (!show)
        marks.hidden = nowNs();
}

int main(int argc, char** argv) {
    int seconds = argc > 1 ? atoi(argv[1]) : 60;
    int rounds = argc > 2 ? atoi(argv[2]) : 10;
    for (const char* name : {"DISPLAY", "PULSE_SERVER", "CASTORA_TEST_MIC", "CASTORA_RTMP_BASE"}) {
        if (env(name).empty()) {
            fprintf(stderr, "capture_bench: %s is not set; run it with the test services started\n", name);
            return 2;
        }
    }
    openLogFile((std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/castora-capture-bench.log"));
    platform::initX11Threads();
    PreviewWindow window(800, 450);
    setPreviewWindow(window.id(), 800, 450);
    initFFWorker([](std::function<void()> call) { clientLoop().post(std::move(call)); });
    static BenchListener listener;
    openCaptureSession(listener, {glControlMessage, &firstFrameShown});
    setenv(kEnvTestDevices, "1", 1);
    initAppConfig();
    getDevs(DEVICE_MICROPHONE);
    getDevs(DEVICE_CAMERA);
    if (!selectDevice(micDevices, selectedMic, env("CASTORA_TEST_MIC")) ||
        !selectDevice(camDevices, selectedCam, kTestCameraSource)) {
        fprintf(stderr, "capture_bench: the test camera or the sine source is missing\n");
        return 2;
    }

    latencies(rounds);

    const std::string base = env("CASTORA_RTMP_BASE");
    double ours = ourPublishCpu(base + "/bench-castora", seconds);
    double stock = stockPublishCpu(base + "/bench-stock", env("CASTORA_TEST_MIC"), seconds);
    printf(
        "CPU of %d s publishing 800x450@30: castora (with preview) %.2f s, stock ffmpeg (no preview) %.2f s; "
        "ratio %.2f; goal <= 1.15\n",
        seconds, ours, stock, stock > 0 ? ours / stock : 0.0);
    double preview = ourPreviewCpu(seconds);
    double source = stockSourceCpu(seconds);
    double drawing = preview - source;
    printf(
        "  preview-only run %.2f s, stock test source alone %.2f s: drawing the preview costs about %.2f s; "
        "castora without it %.2f s, ratio %.2f\n",
        preview, source, drawing, ours - drawing, stock > 0 ? (ours - drawing) / stock : 0.0);
    endCaptureSession();
    stopAll();
    printf("warnings shown: %d\n", marks.warnings.load());
    fflush(stdout);
    _exit(0);
}
