// SPDX-License-Identifier: GPL-3.0-or-later
// What the client benchmarks share: figures, polling the event loop, and the stock ffmpeg running the
// publishing vector the client ran.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0, Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - t0).count();
}

inline std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

inline double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    if (v.empty())
        return 0;
    size_t i = static_cast<size_t>(p * (v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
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

// The last publishing vector the client ran, from its log, publishing to the stream `stream` of the same
// ingest: without the preview output, or, given the size of the client's drawing area ("WxH"), with it,
// drawn by the tool's own OpenGL window of that size instead of the client's window.
inline std::vector<std::string> publishingVector(const std::string& log, const std::string& stream,
                                                 const std::string& previewSize = "") {
    std::vector<std::string> args;
    // The publishing run's line: FLV to the ingest, written directly or through the reconnecting queue.
    const auto publishes = [&log](size_t from) {
        const std::string line = log.substr(from, log.find('\n', from) - from);
        return line.find("-f flv ") != std::string::npos ||
               line.find("-fifo_format flv ") != std::string::npos;
    };
    size_t at = log.rfind("start ffmpeg: ");
    while (at != std::string::npos && !publishes(at))
        at = at == 0 ? std::string::npos : log.rfind("start ffmpeg: ", at - 1);
    if (at == std::string::npos)
        return args;
    std::string line = log.substr(at + 14, log.find('\n', at) - at - 14);
    if (previewSize.empty()) {
        line = line.substr(0, line.find(" -pix_fmt yuv420p -f opengl"));
    } else {
        const size_t noWindow = line.find(" -no_window 1");
        if (noWindow == std::string::npos)
            return args;
        line.replace(noWindow, 13, " -window_size " + previewSize);
    }
    std::istringstream words(line);
    std::string w;
    while (words >> w)
        args.push_back(w);
    for (auto& a : args)
        if (a.rfind("rtmp://", 0) == 0)
            a = a.substr(0, a.rfind('/') + 1) + stream;
    return args;
}

// Starts the stock ffmpeg with `args`, its output thrown away; the caller ends it with SIGINT.
inline pid_t startStockFfmpeg(std::vector<std::string> args) {
    std::vector<char*> argv;
    static char ffmpeg[] = "ffmpeg";
    static char quiet[] = "-nostats";
    argv.push_back(ffmpeg);
    argv.push_back(quiet);
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execvp("ffmpeg", argv.data());
        _exit(127);
    }
    return child;
}

}  // namespace bench
