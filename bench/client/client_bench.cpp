// SPDX-License-Identifier: GPL-3.0-or-later
// Client benchmark: click on Start to the first preview frame, Stop to the preview back (with where the
// time goes), publish Start to the first published frame, the CPU the client spends publishing 800x450
// at 30 fps against the stock ffmpeg publishing the same without a preview, and against the stock ffmpeg
// doing the client's whole job (its OpenGL preview in a window of the same size on the same display), and
// growth over many
// Start/Stop cycles in one process. Prints each figure with its goal. Needs the services of scripts/test
// (run.sh). Usage: client_bench [stop rounds, default 20] [growth cycles, default 200; 0 skips]
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/preview.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kRounds = 5;
constexpr int kCpuSeconds = 10;

// Moments of the runs, stamped where they happen.
struct Moments {
    std::mutex mutex;
    Clock::time_point stopRequested, engineReturned, endPosted, endDelivered, publishingOutput;
} moments;

bool traceStops = false;

void observeRuns() {
    traceStops = std::getenv("CASTORA_BENCH_TRACE") != nullptr;
    setRunObserver([](RunMoment m, const std::string& text) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(moments.mutex);
        switch (m) {
            case RunMoment::StopRequested:
                moments.stopRequested = now;
                break;
            case RunMoment::EngineReturned:
                moments.engineReturned = now;
                break;
            case RunMoment::EndPosted:
                moments.endPosted = now;
                break;
            case RunMoment::EndDelivered:
                moments.endDelivered = now;
                break;
            case RunMoment::EngineLine:
                // CASTORA_BENCH_TRACE=1: the engine's lines after a stop, with the time since the stop.
                if (traceStops && moments.stopRequested > moments.engineReturned)
                    std::fprintf(stderr, "%8.1f ms  %s", msSince(moments.stopRequested, now), text.c_str());
                // Written once the FLV header has reached the ingest, or, through the reconnecting queue,
                // once the header is queued for the queue's own connection: the stream's first frame follows.
                if (text.rfind("Output #0, flv", 0) == 0 || text.rfind("Output #0, fifo", 0) == 0)
                    moments.publishingOutput = now;
                break;
        }
    });
}

long statusField(const char* name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name, 0) == 0)
            return std::stol(line.substr(std::strlen(name)));
    return -1;
}

long entries(const char* dir) {
    long n = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(dir))
        ++n;
    return n;
}

struct Usage {
    long rssKb, threads, fds;
};
Usage usage() {
    return {statusField("VmRSS:"), entries("/proc/self/task"), entries("/proc/self/fd")};
}

bool previewShown(MainWindow* w) {
    return workerState() == WORKER_RUNNING && firstFrameShown.load() && !w->loadingDialog()->isVisible();
}

double cpuSecondsSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double cpuSecondsOfStat(const std::string& path) {
    std::ifstream stat(path);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
}

double cpuSecondsOf(pid_t pid) {
    return cpuSecondsOfStat("/proc/" + std::to_string(pid) + "/stat");
}

// CPU seconds per thread name of a process (this one by default): where its time goes.
std::map<std::string, double> cpuByThreadName(const std::string& process = "self") {
    std::map<std::string, double> byName;
    std::error_code gone;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/task", gone)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        byName[name] += cpuSecondsOfStat((entry.path() / "stat").string());
    }
    return byName;
}

// Mesa's software renderer names its drawing threads "llvmpipe-N".
bool isRendererThread(const std::string& name) {
    return name.rfind("llvmpipe", 0) == 0;
}

// CPU seconds of the client and of `child` over `seconds`, with the renderer threads' part of each.
void measureBeside(pid_t child, int seconds, double& client, double& clientRender, double& stock,
                   double& stockRender) {
    const std::string pid = std::to_string(child);
    const double before = cpuSecondsSelf(), stockBefore = cpuSecondsOf(child);
    auto threadsBefore = cpuByThreadName();
    auto stockThreadsBefore = cpuByThreadName(pid);
    QTest::qWait(seconds * 1000);
    client = cpuSecondsSelf() - before;
    stock = cpuSecondsOf(child) - stockBefore;
    clientRender = stockRender = 0;
    for (const auto& [name, s] : cpuByThreadName())
        if (isRendererThread(name))
            clientRender += s - threadsBefore[name];
    for (const auto& [name, s] : cpuByThreadName(pid))
        if (isRendererThread(name))
            stockRender += s - stockThreadsBefore[name];
}

struct Figures {
    std::vector<double> startMs, stopMs, publishMs;
    // Stop click to: stop raised, engine returned (flush, trailer, closing), end posted (worker's stop
    // steps), end delivered (queue to the GUI thread), new run's first frame on screen.
    std::vector<double> toRaised, toReturned, toPosted, toDelivered;
    double clientCpu = 0, stockCpu = 0;
    double renderCpu = 0, otherCpu = 0;  // the client's CPU in the software renderer's threads / the rest
    // The same job: the client beside the stock ffmpeg that draws the same preview, over the same seconds.
    double sameJobClientCpu = 0, sameJobStockCpu = 0;
    double sameJobClientRender = 0, sameJobStockRender = 0;
    Usage before{}, after{};
    int cycles = 0;
};

void clickStartAndWait(MainWindow* w, Figures& f) {
    QElapsedTimer t;
    t.start();
    w->startButton()->click();
    if (pollFor([w] { return previewShown(w); }))
        f.startMs.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
    else
        std::fprintf(stderr, "bench: no preview after Start\n");
}

bool publish(MainWindow* w, Figures* f = nullptr) {
    {
        std::lock_guard<std::mutex> lock(moments.mutex);
        moments.publishingOutput = {};
    }
    const auto t0 = Clock::now();
    w->startButton()->click();
    const unsigned long long shown = previewFramesShown.load();
    bool ok = pollFor([w, shown] {
        return w->stopButton()->isEnabled() && previewShown(w) && previewFramesShown.load() != shown;
    });
    if (ok && f && pollFor([] {
            std::lock_guard<std::mutex> lock(moments.mutex);
            return moments.publishingOutput != Clock::time_point{};
        })) {
        std::lock_guard<std::mutex> lock(moments.mutex);
        f->publishMs.push_back(msSince(t0, moments.publishingOutput));
    }
    return ok;
}

// Stop while publishing, back to the preview's first new frame on screen, with the split.
void stopToPreview(MainWindow* w, Figures& f) {
    const auto t0 = Clock::now();
    const unsigned long long shownBefore = previewFramesShown.load();
    w->stopButton()->click();
    bool left = pollFor([w] { return !firstFrameShown.load() || w->loadingDialog()->isVisible(); });
    // Every frame shown after the publishing run's end is the new run's.
    unsigned long long shown = 0;
    if (left && pollFor([&] {
            std::lock_guard<std::mutex> lock(moments.mutex);
            return moments.endPosted > t0;
        }))
        shown = previewFramesShown.load();
    if (!left || !pollFor([&] {
            return previewShown(w) && !w->stopButton()->isEnabled() && previewFramesShown.load() > shown;
        })) {
        std::fprintf(stderr, "bench: the preview did not come back after Stop\n");
        return;
    }
    const auto back = Clock::now();
    (void)shownBefore;
    f.stopMs.push_back(msSince(t0, back));
    std::lock_guard<std::mutex> lock(moments.mutex);
    f.toRaised.push_back(msSince(t0, moments.stopRequested));
    f.toReturned.push_back(msSince(t0, moments.engineReturned));
    f.toPosted.push_back(msSince(t0, moments.endPosted));
    f.toDelivered.push_back(msSince(t0, moments.endDelivered));
}

// Publishing and back to the preview, `cycles` times, in this process: what it holds after a few
// warm-up cycles against what it holds at the end.
void growth(MainWindow* w, Figures& f, int cycles) {
    constexpr int kWarmUp = 5;
    for (int i = 0; i < cycles + kWarmUp; ++i) {
        if (i == kWarmUp) {
            QTest::qWait(500);
            f.before = usage();
        }
        if (!publish(w)) {
            std::fprintf(stderr, "bench: cycle %d did not publish\n", i);
            break;
        }
        w->stopButton()->click();
        if (!pollFor([w] {
                return previewShown(w) && !w->stopButton()->isEnabled() && w->startButton()->isEnabled();
            })) {
            std::fprintf(stderr, "bench: cycle %d did not return to the preview\n", i);
            break;
        }
        if (i >= kWarmUp)
            ++f.cycles;
    }
    QTest::qWait(500);
    f.after = usage();
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* name :
         {"DISPLAY", "PULSE_SERVER", "CASTORA_HOST", "CASTORA_DEMO_KEYS", "CASTORA_RTMP_BASE"})
        if (env(name).empty()) {
            std::fprintf(stderr, "bench: %s is not set; run bench/client/run.sh\n", name);
            return 2;
        }
    setenv("CASTORA_TEST_DEVICES", "1", 1);
    fs::path dir = fs::temp_directory_path() / ("castora-client-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::current_path(dir);
    openLogFile((dir / "nvcastora.log").string());
    std::string key = env("CASTORA_DEMO_KEYS").substr(0, env("CASTORA_DEMO_KEYS").find(' '));
    std::ofstream(dir / kSettingsFileName, std::ios::binary) << "pubKey=" << key << "\r\n";

    const int stopRounds = argc > 1 ? std::atoi(argv[1]) : 20;
    const int cycles = argc > 2 ? std::atoi(argv[2]) : 200;
    platform::initX11Threads();
    QApplication app(argc, argv);
    observeRuns();
    QApplication::setQuitOnLastWindowClosed(false);
    initClientResources();
    Figures f;

    for (int round = 0; round < kRounds; ++round) {
        settingsMap.clear();
        MainWindow* w = startClient();
        if (!QTest::qWaitForWindowExposed(w))
            std::fprintf(stderr, "bench: the window was not exposed\n");
        QTest::qWait(300);
        clickStartAndWait(w, f);
        if (round == kRounds - 1) {
            // Publishing: Stop back to the preview, then the CPU of a publishing run.
            for (int i = 0; i < stopRounds && publish(w, &f); ++i) {
                QTest::qWait(1000);
                stopToPreview(w, f);
                QTest::qWait(500);
            }
            if (publish(w)) {
                // The stock ffmpeg publishes the same vector beside the client: both are measured over
                // the same seconds, under the same load of the machine.
                std::string log;
                readLogFromStart(log);
                std::vector<std::string> args = publishingVector(log, "bench-stock");
                pid_t child = args.empty() ? -1 : startStockFfmpeg(args);
                QTest::qWait(2000);
                double before = cpuSecondsSelf();
                double stockBefore = child > 0 ? cpuSecondsOf(child) : 0;
                auto threadsBefore = cpuByThreadName();
                QTest::qWait(kCpuSeconds * 1000);
                f.clientCpu = cpuSecondsSelf() - before;
                for (const auto& [name, seconds] : cpuByThreadName()) {
                    // Mesa's software renderer names its drawing threads "llvmpipe-N".
                    (name.rfind("llvmpipe", 0) == 0 ? f.renderCpu : f.otherCpu) +=
                        seconds - threadsBefore[name];
                }
                if (child > 0) {
                    f.stockCpu = cpuSecondsOf(child) - stockBefore;
                    kill(child, SIGINT);
                    waitpid(child, nullptr, 0);
                }
                // The same job: the stock tool's vector keeps the preview output, drawn in its own
                // OpenGL window as large as the client's drawing area, on the same display.
                ClientArea* area = w->clientArea();
                const qreal ratio = area->devicePixelRatioF();
                const std::string size = std::to_string(static_cast<int>(area->width() * ratio)) + "x" +
                                         std::to_string(static_cast<int>(area->height() * ratio));
                std::vector<std::string> whole = publishingVector(log, "bench-stock-preview", size);
                pid_t sameJob = whole.empty() ? -1 : startStockFfmpeg(whole);
                if (sameJob > 0) {
                    QTest::qWait(2000);
                    measureBeside(sameJob, kCpuSeconds, f.sameJobClientCpu, f.sameJobClientRender,
                                  f.sameJobStockCpu, f.sameJobStockRender);
                    int status = 0;
                    if (waitpid(sameJob, &status, WNOHANG) == sameJob) {
                        std::fprintf(stderr,
                                     "bench: the stock ffmpeg with its preview ended early (status %d)\n",
                                     status);
                        f.sameJobStockCpu = 0;
                    } else {
                        kill(sameJob, SIGINT);
                        waitpid(sameJob, nullptr, 0);
                    }
                } else {
                    std::fprintf(stderr, "bench: no publishing vector with a preview in the log\n");
                }
                w->stopButton()->click();
                pollFor([w] { return previewShown(w) && w->startButton()->isEnabled(); });
            }
            if (cycles > 0)
                growth(w, f, cycles);
        }
        endClient();
    }

    const double startMs = median(f.startMs), stopMs = median(f.stopMs);
    std::printf("client benchmark (%d start rounds, %zu stop rounds; medians)\n", kRounds, f.stopMs.size());
    std::printf("start_to_first_frame_ms  %8.1f  goal 300   ratio %.2f\n", startMs, startMs / 300.0);
    std::printf("stop_to_preview_ms       %8.1f  goal 300   ratio %.2f\n", stopMs, stopMs / 300.0);
    std::printf("stop_to_preview_p95_ms   %8.1f  goal 500   ratio %.2f\n", percentile(f.stopMs, 0.95),
                percentile(f.stopMs, 0.95) / 500.0);
    const double raised = median(f.toRaised), returned = median(f.toReturned), posted = median(f.toPosted),
                 delivered = median(f.toDelivered);
    std::printf(
        "  split (medians): click -> stop raised %.1f; publishing run's flush, trailer, closing %.1f;"
        " worker's stop steps %.1f; end notice to the GUI %.1f; new run's start to its first frame %.1f ms\n",
        raised, returned - raised, posted - returned, delivered - posted, stopMs - delivered);
    std::printf(
        "publish_start_to_output_ms %6.1f  goal 1000  ratio %.2f  (click with a stored key to the FLV header"
        " written to the ingest, or queued for it by the reconnecting output)\n",
        median(f.publishMs), median(f.publishMs) / 1000.0);
    std::printf("cpu_client_publishing_s  %8.2f  (over %d s, with the preview)\n", f.clientCpu, kCpuSeconds);
    std::printf("cpu_stock_ffmpeg_s       %8.2f  (same vector, no preview, over the same seconds)\n",
                f.stockCpu);
    std::printf("cpu_ratio                %8.2f  goal <= 1.15\n",
                f.stockCpu > 0 ? f.clientCpu / f.stockCpu : 0.0);
    std::printf(
        "  split: software OpenGL threads %.2f s, all other threads %.2f s (ratio of these to the stock "
        "tool %.2f)\n",
        f.renderCpu, f.otherCpu, f.stockCpu > 0 ? f.otherCpu / f.stockCpu : 0.0);
    std::printf("cpu_client_same_job_s    %8.2f  (over %d s, with the preview)\n", f.sameJobClientCpu,
                kCpuSeconds);
    std::printf(
        "cpu_stock_same_job_s     %8.2f  (the whole vector, its OpenGL preview in a window of the same"
        " size on the same display, over the same seconds)\n",
        f.sameJobStockCpu);
    std::printf("cpu_ratio_same_job       %8.2f  goal <= 1.05\n",
                f.sameJobStockCpu > 0 ? f.sameJobClientCpu / f.sameJobStockCpu : 0.0);
    std::printf(
        "  split: software OpenGL threads client %.2f s, stock %.2f s; all other threads client %.2f s, "
        "stock %.2f s (ratio of the other threads %.2f)\n",
        f.sameJobClientRender, f.sameJobStockRender, f.sameJobClientCpu - f.sameJobClientRender,
        f.sameJobStockCpu - f.sameJobStockRender,
        f.sameJobStockCpu - f.sameJobStockRender > 0
            ? (f.sameJobClientCpu - f.sameJobClientRender) / (f.sameJobStockCpu - f.sameJobStockRender)
            : 0.0);
    if (f.cycles > 0) {
        std::printf(
            "growth over %d publish/stop cycles: rss %+ld kB (goal < 5120), threads %+ld (goal 0), fds %+ld "
            "(goal 0); at the end rss %ld kB, %ld threads, %ld fds\n",
            f.cycles, f.after.rssKb - f.before.rssKb, f.after.threads - f.before.threads,
            f.after.fds - f.before.fds, f.after.rssKb, f.after.threads, f.after.fds);
    }
    return 0;
}
