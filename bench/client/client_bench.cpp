// Client benchmark: click on Start to the first preview frame, Stop to the preview back, and the CPU the
// client spends publishing 800x450 at 30 fps against the stock ffmpeg publishing the same without a
// preview. Prints each figure with its goal and the ratio. Needs the services of scripts/test (run.sh).
#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "castora/castora.h"
#include "castora/devices.h"
#include "castora/dialogs.h"
#include "castora/preview.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kRounds = 5;
constexpr int kCpuSeconds = 10;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Polls the event loop every millisecond until `done`; false after the bound.
template <typename F>
bool pollFor(F done, int ms = 30000) {
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return true;
}

bool previewShown(MainWindow* w) {
    return workerState() == WORKER_RUNNING && firstFrameShown.load() && !w->loadingDialog()->isVisible();
}

double cpuSecondsSelf() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double cpuSecondsOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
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

// The publishing vector the client ran, from its log, without the preview output.
std::vector<std::string> publishingVector(const std::string& log) {
    std::vector<std::string> args;
    size_t at = log.rfind("start ffmpeg: ");
    while (at != std::string::npos && log.substr(at, 200).find(" flv ") == std::string::npos &&
           log.substr(at, 600).find("-f flv") == std::string::npos)
        at = at == 0 ? std::string::npos : log.rfind("start ffmpeg: ", at - 1);
    if (at == std::string::npos)
        return args;
    std::string line = log.substr(at + 14, log.find('\n', at) - at - 14);
    line = line.substr(0, line.find(" -pix_fmt yuv420p -f opengl"));
    std::istringstream words(line);
    std::string w;
    while (words >> w)
        args.push_back(w);
    // A stream of its own on the ingest.
    for (auto& a : args)
        if (a.rfind("rtmp://", 0) == 0)
            a = a.substr(0, a.rfind('/') + 1) + "bench-stock";
    return args;
}

struct Figures {
    std::vector<double> startMs, stopMs;
    double clientCpu = 0, stockCpu = 0;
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

bool publish(MainWindow* w) {
    w->startButton()->click();
    return pollFor([w] { return w->stopButton()->isEnabled() && previewShown(w); });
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

    platform::initX11Threads();
    QApplication app(argc, argv);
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
            for (int i = 0; i < kRounds && publish(w); ++i) {
                QTest::qWait(1000);
                QElapsedTimer t;
                t.start();
                w->stopButton()->click();
                bool left =
                    pollFor([w] { return !firstFrameShown.load() || w->loadingDialog()->isVisible(); });
                if (left && pollFor([w] { return previewShown(w) && !w->stopButton()->isEnabled(); }))
                    f.stopMs.push_back(static_cast<double>(t.nsecsElapsed()) / 1e6);
                QTest::qWait(500);
            }
            if (publish(w)) {
                QTest::qWait(2000);
                double before = cpuSecondsSelf();
                QTest::qWait(kCpuSeconds * 1000);
                f.clientCpu = cpuSecondsSelf() - before;
            }
        }
        endClient();
    }

    std::string log;
    readLogFromStart(log);
    std::vector<std::string> args = publishingVector(log);
    if (!args.empty()) {
        std::vector<char*> argvStock;
        static char ffmpeg[] = "ffmpeg";
        static char quiet[] = "-nostats";
        argvStock.push_back(ffmpeg);
        argvStock.push_back(quiet);
        for (auto& a : args)
            argvStock.push_back(a.data());
        argvStock.push_back(nullptr);
        pid_t child = fork();
        if (child == 0) {
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execvp("ffmpeg", argvStock.data());
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::seconds(2));
        double before = cpuSecondsOf(child);
        std::this_thread::sleep_for(std::chrono::seconds(kCpuSeconds));
        f.stockCpu = cpuSecondsOf(child) - before;
        kill(child, SIGINT);
        waitpid(child, nullptr, 0);
    }

    const double startMs = median(f.startMs), stopMs = median(f.stopMs);
    std::printf("client benchmark (%d rounds, medians)\n", kRounds);
    std::printf("start_to_first_frame_ms  %8.1f  goal 300   ratio %.2f\n", startMs, startMs / 300.0);
    std::printf("stop_to_preview_ms       %8.1f  goal 300   ratio %.2f\n", stopMs, stopMs / 300.0);
    std::printf("cpu_client_publishing_s  %8.2f  (over %d s, with the preview)\n", f.clientCpu, kCpuSeconds);
    std::printf("cpu_stock_ffmpeg_s       %8.2f  (same vector, no preview)\n", f.stockCpu);
    std::printf("cpu_ratio                %8.2f  goal <= 1.25\n",
                f.stockCpu > 0 ? f.clientCpu / f.stockCpu : 0.0);
    return 0;
}
