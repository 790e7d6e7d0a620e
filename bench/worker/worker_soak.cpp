// SPDX-License-Identifier: GPL-3.0-or-later
// Soak of the engine worker: many cycles of start, run ~100 ms, stop; half of them stop
// cooperatively, half are forced (a publish to a peer that never answers). Checks that every cycle
// ends with exactly one end notice and that no thread, descriptor or memory is left behind.
// Usage: worker_soak [cycles]   (default 1000)
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "silent_server.h"
#include "worker_harness.h"

namespace {

// Counts the entries of a folder whose names don't start with '.', so "." and ".." are skipped; a
// folder that cannot be opened counts as 0. Used on /proc/self/task for threads and /proc/self/fd
// for descriptors.
int countEntries(const char* dir) {
    int count = 0;
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.')
                ++count;
        }
        closedir(d);
    }
    return count;
}

long rssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        // The number follows the 6 characters of "VmRSS:"; atol skips the spaces before it and
        // stops at " kB". Without such a line the result is -1.
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return -1;
}

// Threads end a moment after they signalled their end: wait for the count to settle.
int settledThreads(int target) {
    int threads = countEntries("/proc/self/task");
    // Up to 200 polls 10 ms apart, about 2 s. With target 0 the count never drops to it, since the
    // main thread remains, so the wait always runs the full 2 s before the baseline is taken.
    for (int i = 0; i < 200 && threads > target; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        threads = countEntries("/proc/self/task");
    }
    return threads;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
    // The baselines are taken once cycle `warmup` is reached (20 of 1000 by default), so one-time
    // allocations of the first cycles don't count as leaks.
    const int warmup = cycles >= 100 ? 20 : 2;
    ensureWorker();
    SilentTcpServer server;
    const OptionList cooperative = {
        {"-re", ""}, {"-f", "lavfi"}, {"-i", "testsrc=size=160x120:rate=25"}, {"-f", "null"}, {"-", ""}};
    const OptionList silent = {
        {"-f", "lavfi"}, {"-i", "testsrc=size=160x120:rate=25"}, {"-f", "flv"}, {server.rtmpUrl(), ""}};

    int threadsBase = 0, fdsBase = 0;
    long rssBase = 0;
    int missingEnds = 0, extraEnds = 0, forcedCycles = 0, detached = 0;
    std::vector<std::shared_ptr<int>> endCounts;
    LogMark mark;
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < cycles; ++i) {
        if (i == warmup) {
            // Dropped before measuring so that connections of earlier forced cycles are not
            // counted in the baseline descriptors.
            server.dropConnections();
            threadsBase = settledThreads(0);
            fdsBase = countEntries("/proc/self/fd");
            rssBase = rssKb();
        }
        // Odd cycles publish to the silent server, so the run cannot end by itself and is stopped
        // with stop(100); even cycles stop with stop().
        const bool forced = i % 2 == 1;
        auto ends = std::make_shared<int>(0);
        // Each counter is kept until the end, so notices that arrive after its cycle moved on, or
        // come twice, are still counted.
        endCounts.push_back(ends);
        const OptionList& options = forced ? silent : cooperative;
        start([&options](FFRunner* runner) { runner->run(options, nullptr); },
              [ends](const std::string&) { ++*ends; });
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (forced) {
            stop(100);
            ++forcedCycles;
        } else {
            stop();
        }
        if (!notifyQueue().pumpUntil([&] { return *ends >= 1; }, 10000)) {
            std::fprintf(stderr, "cycle %d: no end notice\n", i);
        }
        if (forced)
            server.dropConnections();
    }
    const double secondsPerCycle =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() / cycles;
    // A last pump lets late notices arrive before missing and extra ends are tallied.
    notifyQueue().pumpFor(500);
    for (const auto& ends : endCounts) {
        if (*ends == 0)
            ++missingEnds;
        if (*ends > 1)
            extraEnds += *ends - 1;
    }
    // Measured before the log is read back: that copy alone is megabytes.
    const int threads = settledThreads(threadsBase);
    const int fds = countEntries("/proc/self/fd");
    const long rss = rssKb();
    const std::string log = mark.since();
    // Any "left detached" line fails the run; the "killed" count is only reported.
    detached = static_cast<int>(countOf(log, "left detached"));
    const int killed = static_cast<int>(countOf(log, "killed with code: 0"));

    std::printf("cycles %d (forced %d, killed lines %d, left detached %d)\n", cycles, forcedCycles, killed,
                detached);
    std::printf("end notices: missing %d, extra %d\n", missingEnds, extraEnds);
    std::printf("threads after warm-up %d, at end %d\n", threadsBase, threads);
    std::printf("descriptors after warm-up %d, at end %d\n", fdsBase, fds);
    // The growth is also shown as a share of the allowance: 512 kB of growth prints 0.250.
    std::printf("RSS after warm-up %ld kB, at end %ld kB, growth %ld kB (%.3f of the 2048 kB allowance)\n",
                rssBase, rss, rss - rssBase, (rss - rssBase) / 2048.0);
    std::printf("seconds per cycle %.3f\n", secondsPerCycle);
    const bool ok = missingEnds == 0 && extraEnds == 0 && detached == 0 && threads <= threadsBase &&
                    fds <= fdsBase && rss - rssBase <= 2048;
    std::printf("%s\n", ok ? "PASS" : "FAIL");
    return ok ? 0 : 1;
}
