// SPDX-License-Identifier: GPL-3.0-or-later
// Glass-to-ingest latency: an emulated V4L2 camera (tests/support/v4l2emu, preloaded) writes each
// picture's capture moment into the picture; the client publishes it to nginx-rtmp, a player on the
// ingest decodes every picture and reads the moment back. The same is done with the stock ffmpeg running
// the client's own publishing vector (from the client's log), rounds alternating. Prints the median and
// p95 delay of each and their ratio. Needs the services of scripts/test (`run.sh latency` starts them).
// Usage: latency_bench [rounds, default 2] [seconds measured per round, default 15]
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <atomic>
#include <string>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>

#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/preview.h"
#include "clock_stamp.h"
#include "emulated_cameras.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "platform/v4l2_cameras.h"
#include "worker/FFWorker.h"
#include "bench_support.h"

namespace fs = std::filesystem;
using namespace bench;

namespace {

constexpr int kWarmUpSeconds = 3;

struct Delays {
    std::vector<double> ms;
    int pictures = 0, unreadable = 0;
    std::string error;
};

std::uint32_t monotonicMs() {
    return static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
}

// Plays `url` from the ingest, decoding every picture, until `seconds` have been measured after the
// warm-up (the first pictures a player gets are the ingest's backlog) or `give up` rises.
Delays play(const std::string& url, int seconds, const std::atomic<bool>& giveUp) {
    Delays d;
    AVFormatContext* in = avformat_alloc_context();
    struct Stop {
        const std::atomic<bool>* flag;
        Clock::time_point bound;
    } stop{&giveUp, Clock::now() + std::chrono::seconds(seconds + kWarmUpSeconds + 30)};
    in->interrupt_callback = {[](void* p) {
                                  auto* s = static_cast<Stop*>(p);
                                  return *s->flag || Clock::now() > s->bound ? 1 : 0;
                              },
                              &stop};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "fflags", "nobuffer", 0);
    av_dict_set(&options, "analyzeduration", "500000", 0);
    av_dict_set(&options, "rw_timeout", "20000000", 0);
    int err = avformat_open_input(&in, url.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (err < 0) {
        d.error = "cannot play " + url;
        return d;
    }
    AVCodecContext* dec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    // The video stream may show up after the first audio packets: the decoder opens at its first packet.
    int video = -1;
    avformat_find_stream_info(in, nullptr);
    const auto measureFrom = Clock::now() + std::chrono::seconds(kWarmUpSeconds);
    const auto end = measureFrom + std::chrono::seconds(seconds);
    while (Clock::now() < end && av_read_frame(in, packet) >= 0) {
        const AVCodecParameters* par = in->streams[packet->stream_index]->codecpar;
        if (video < 0 && par->codec_type == AVMEDIA_TYPE_VIDEO) {
            const AVCodec* codec = avcodec_find_decoder(par->codec_id);
            dec = avcodec_alloc_context3(codec);
            avcodec_parameters_to_context(dec, par);
            dec->thread_count = 1;  // frame threads would add their own delay
            if (!codec || avcodec_open2(dec, codec, nullptr) < 0) {
                d.error = "cannot decode the video at " + url;
                break;
            }
            video = packet->stream_index;
        }
        if (packet->stream_index == video && avcodec_send_packet(dec, packet) >= 0) {
            while (avcodec_receive_frame(dec, frame) >= 0) {
                const std::uint32_t now = monotonicMs();
                std::uint32_t stamp = 0;
                bool read = (frame->format == AV_PIX_FMT_YUV420P || frame->format == AV_PIX_FMT_YUVJ420P) &&
                            v4l2emu::readStamp(frame->data[0], frame->linesize[0], frame->width,
                                               frame->height, stamp);
                if (Clock::now() >= measureFrom) {
                    ++d.pictures;
                    if (read)
                        d.ms.push_back(static_cast<double>(static_cast<std::int32_t>(now - stamp)));
                    else
                        ++d.unreadable;
                }
                av_frame_unref(frame);
            }
        }
        av_packet_unref(packet);
    }
    if (d.error.empty() && video < 0)
        d.error = "no video at " + url;
    if (d.error.empty() && Clock::now() < end)
        d.error = "the stream at " + url + " ended early";
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&dec);
    avformat_close_input(&in);
    return d;
}

void add(Delays& all, const Delays& round, const char* who) {
    std::fprintf(stderr, "bench: %s round: median %.1f ms over %zu pictures\n", who, median(round.ms),
                 round.ms.size());
    all.ms.insert(all.ms.end(), round.ms.begin(), round.ms.end());
    all.pictures += round.pictures;
    all.unreadable += round.unreadable;
    if (!round.error.empty()) {
        std::fprintf(stderr, "bench: %s\n", round.error.c_str());
        all.error = round.error;
    }
}

bool previewShown(MainWindow* w) {
    return workerState() == WORKER_RUNNING && firstFrameShown.load() && !w->loadingDialog()->isVisible();
}

// Plays in a process of its own (the decoder's complaints about a stream joined between key frames must
// not reach the client's log, which takes engine errors for its own) while the event loop goes on.
Delays playWhileRunning(const std::string& url, int seconds) {
    const fs::path result = fs::current_path() / "player.txt";
    fs::remove(result);
    pid_t child = fork();
    if (child == 0) {
        const std::string secs = std::to_string(seconds);
        execl("/proc/self/exe", "latency_bench", "--play", url.c_str(), secs.c_str(), result.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    pollFor([&] { return waitpid(child, &status, WNOHANG) == child; },
            (seconds + kWarmUpSeconds + 60) * 1000);
    Delays d;
    std::ifstream in(result);
    std::string word;
    while (in >> word) {
        if (word == "unreadable")
            in >> d.unreadable;
        else if (word == "error")
            std::getline(in, d.error);
        else
            d.ms.push_back(std::stod(word));
    }
    if (d.ms.empty() && d.error.empty())
        d.error = "the player of " + url + " gave no figures";
    return d;
}

// The player process: writes one delay per line, then "unreadable N" and "error TEXT" when one occurred.
int player(const std::string& url, int seconds, const std::string& result) {
    av_log_set_level(AV_LOG_QUIET);
    std::atomic<bool> never{false};
    Delays d = play(url, seconds, never);
    std::ofstream out(result);
    for (double ms : d.ms)
        out << ms << "\n";
    out << "unreadable " << d.unreadable << "\n";
    if (!d.error.empty())
        out << "error " << d.error << "\n";
    return 0;
}

void printRow(const char* name, const Delays& d) {
    std::printf("%-18s median %7.1f  p95 %7.1f ms  (%zu pictures read, %d unreadable)\n", name, median(d.ms),
                percentile(d.ms, 0.95), d.ms.size(), d.unreadable);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--play")
        return player(argv[2], std::atoi(argv[3]), argv[4]);
    for (const char* name :
         {"DISPLAY", "PULSE_SERVER", "CASTORA_HOST", "CASTORA_DEMO_KEYS", "CASTORA_RTMP_BASE"})
        if (env(name).empty()) {
            std::fprintf(stderr, "bench: %s is not set; run bench/client/run.sh latency\n", name);
            return 2;
        }
    if (!v4l2emu::preloaded()) {
        std::fprintf(stderr, "bench: %s\n", v4l2emu::notPreloadedMessage().c_str());
        return 2;
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 15;
    unsetenv("CASTORA_TEST_DEVICES");
    fs::path dir = fs::temp_directory_path() / ("castora-latency-bench-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    openLogFile((dir / "nvcastora.log").string());
    const std::string key = env("CASTORA_DEMO_KEYS").substr(0, env("CASTORA_DEMO_KEYS").find(' '));
    std::ofstream(dir / kSettingsFileName, std::ios::binary) << "pubKey=" << key << "\r\n";
    v4l2emu::EmulatedCameras cameras((dir / "dev").string());
    cameras.add("laptop", "clock-stamp");
    const std::string folder = cameras.folder();
    setDeviceProbe({[folder] { return listV4l2Cameras(systemV4l2Io(), listVideoNodes(folder)); }, nullptr});

    if (!env("CASTORA_BENCH_TRACE").empty())
        // The engine's lines, with the time they came at.
        setRunObserver([](RunMoment m, const std::string& text) {
            if (m == RunMoment::EngineLine)
                std::fprintf(stderr, "%u  %s", monotonicMs(), text.c_str());
        });
    platform::initX11Threads();
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    initClientResources();
    MainWindow* w = startClient();
    if (!QTest::qWaitForWindowExposed(w))
        std::fprintf(stderr, "bench: the window was not exposed\n");
    w->startButton()->click();
    if (!pollFor([w] { return previewShown(w); })) {
        std::fprintf(stderr, "bench: no preview of the emulated camera\n");
        return 1;
    }

    Delays client, stock;
    const std::string base = env("CASTORA_RTMP_BASE") + "/";
    for (int round = 0; round < rounds; ++round) {
        w->startButton()->click();
        if (!pollFor([w] { return w->stopButton()->isEnabled() && previewShown(w); })) {
            std::fprintf(stderr, "bench: the client did not publish\n");
            return 1;
        }
        add(client, playWhileRunning(base + key, seconds), "client");
        w->stopButton()->click();
        pollFor([w] { return previewShown(w) && w->startButton()->isEnabled(); });

        std::string log;
        readLogFromStart(log);
        std::vector<std::string> args = publishingVector(log, "bench-stock");
        if (args.empty()) {
            std::fprintf(stderr, "bench: no publishing vector in the client's log\n");
            return 1;
        }
        // The camera is held by the client's preview: the stock tool gets it once the client has ended.
        endClient();
        pid_t child = startStockFfmpeg(args);
        add(stock, playWhileRunning(base + "bench-stock", seconds), "stock");
        kill(child, SIGINT);
        waitpid(child, nullptr, 0);
        if (round + 1 < rounds) {
            w = startClient();
            if (!QTest::qWaitForWindowExposed(w))
                std::fprintf(stderr, "bench: the window was not exposed\n");
            w->startButton()->click();
            pollFor([w] { return previewShown(w); });
        }
    }

    std::printf(
        "glass-to-ingest latency: emulated laptop camera, capture moment in the picture to the picture "
        "decoded by a player of the ingest (%d rounds of %d s each, alternating)\n",
        rounds, seconds);
    printRow("client_latency_ms", client);
    printRow("stock_latency_ms", stock);
    const double m = median(stock.ms) > 0 ? median(client.ms) / median(stock.ms) : 0;
    const double p =
        percentile(stock.ms, 0.95) > 0 ? percentile(client.ms, 0.95) / percentile(stock.ms, 0.95) : 0;
    std::printf("latency_ratio      median %.3f  p95 %.3f  goal <= 1.05\n", m, p);
    return client.error.empty() && stock.error.empty() ? 0 : 1;
}
