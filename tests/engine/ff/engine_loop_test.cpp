// SPDX-License-Identifier: GPL-3.0-or-later
// The transcode loop in-process: stops by flag and by force, progress and summary lines, runs repeated in
// one process, inputs that deliver nothing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <regex>

extern "C" {
#include <libavutil/log.h>
}

#include "engine_run.h"
#include "ff/engine.h"

using namespace std::chrono_literals;

namespace {

// Runs the engine on its own thread, as the client's worker does.
struct BackgroundRun {
    // The constructor clears the captured log and lowers app_exit_requested before starting, so a
    // flag left raised by an earlier test cannot end this run at once. The lambda takes args by
    // copy, so the vector stays valid on the worker thread after the constructor returns. Every
    // call in this file that passes false to run_engine first sets the stop flag itself.
    explicit BackgroundRun(std::vector<std::string> args) {
        clear_captured_log();
        app_exit_requested = 0;
        result = std::async(std::launch::async, [args] { return run_engine(args, false); });
    }
    // Waits at most limit and reports whether the run has returned. It does not consume the
    // future, so result.get() can still be called afterwards.
    bool finished_within(std::chrono::milliseconds limit) {
        return result.wait_for(limit) == std::future_status::ready;
    }
    // The engine's outcome. Read it with get() once, after finished_within has returned true;
    // otherwise get() blocks until the run ends.
    std::future<EngineRun> result;
};

// A TCP server on loopback that accepts connections and then sends the given bytes, or nothing, and keeps
// the connection open without answering until it is destroyed.
struct SilentPeer {
    // The address is zeroed, so sin_port is 0 and the kernel picks a free loopback port;
    // getsockname reads that port back into port. The thread accepts a single connection and
    // writes the payload once. It sets accepted only after the write, so a test that sees accepted
    // knows the bytes were handed to the socket. If accept fails, for example because the
    // destructor shut the listening socket, the thread returns without setting anything.
    explicit SilentPeer(std::string payload = "") : payload_(std::move(payload)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        socklen_t len = sizeof(addr);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        listen(fd_, 4);
        thread_ = std::thread([this] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            client_ = c;
            if (!payload_.empty() && write(c, payload_.data(), payload_.size()) < 0)
                return;
            accepted = true;
        });
    }
    // Shutting down the listening socket makes a blocked accept return with an error, so the join
    // cannot hang when no client ever came. The client socket is closed only after the join, so
    // the thread has finished writing to it and client_ holds its final value.
    ~SilentPeer() {
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        if (client_ >= 0)
            close(client_);
    }
    // Stays 0 until the constructor has read back the port the kernel chose.
    int port = 0;
    // Atomic because the accept thread sets it while the test thread polls it through wait_for.
    std::atomic<bool> accepted{false};

private:
    std::string payload_;
    int fd_ = -1;
    int client_ = -1;
    std::thread thread_;
};

TEST(EngineLoop, StopFlagEndsRunningTranscodeAndNextRunWorks) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    // -re reads the endless testsrc at its native rate, so the run keeps going until the stop flag
    // ends it.
    BackgroundRun run({"-re", "-f", "lavfi", "-i", "testsrc=size=160x90:rate=30", "-f", "framemd5", "-y",
                       dir.file("a.md5")});
    // Waiting for a progress line makes sure the flag arrives during the transcode loop, not
    // before it.
    ASSERT_TRUE(wait_for([] { return captured_log().find("frame=") != std::string::npos; }, 20s))
        << captured_log();
    app_exit_requested = 1;
    ASSERT_TRUE(run.finished_within(10s)) << "the run did not see the stop flag";
    EngineRun r = run.result.get();
    EXPECT_NE(r.log.find("ffmpeg got exit code from app, break transcode"), std::string::npos) << r.log;
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Lsize="), std::string::npos) << "the end-of-run sequence still runs";

    // A finite run with default arguments, which checks that the stopped run left the process
    // usable.
    EngineRun again = run_engine({"-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"});
    EXPECT_EQ(again.status, 0) << again.log;
}

TEST(EngineLoop, RunStartedWithFlagSetOpensOutputsAndLeavesAtFirstCheck) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    // Raised before the run starts, so the loop leaves at its first check, after the outputs are
    // already open.
    app_exit_requested = 1;
    EngineRun r = run_engine(
        {"-f", "lavfi", "-i", "testsrc=size=64x48", "-f", "framemd5", "-y", dir.file("a.md5")}, false);
    EXPECT_NE(r.log.find("ffmpeg got exit code from app, break transcode"), std::string::npos) << r.log;
    // the end sequence initialises the stream and writes its header and trailer
    EXPECT_NE(read_file(dir.file("a.md5")).find("#format: frame checksums"), std::string::npos) << r.log;
}

TEST(EngineLoop, ProgressAndSummaryLinesHaveTheToolsFormat) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    EngineRun r = run_engine({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:d=2", "-f", "lavfi", "-i",
                              "sine=d=2", "-c:v", "mpeg4", "-c:a", "pcm_s16le", "-y", dir.file("out.nut")});
    ASSERT_EQ(r.status, 0) << r.log;
    std::smatch m;
    std::regex last(
        R"(frame=   50 fps=[ 0-9.]+ q=[-0-9. ]+Lsize=\s+\d+kB time=00:00:02\.00 bitrate=[ 0-9.]+kbits/s speed=[ 0-9.e+]+x    \n)");
    EXPECT_TRUE(std::regex_search(r.log, m, last)) << r.log;
    std::regex summary(
        R"(video:\d+kB audio:\d+kB subtitle:0kB other streams:0kB global headers:\d+kB muxing overhead: \d+\.\d+%\n)");
    EXPECT_TRUE(std::regex_search(r.log, m, summary)) << r.log;

    // an output without a file has no size and no bit rate
    r = run_engine({"-f", "lavfi", "-i", "testsrc=size=64x48:d=1", "-f", "null", "-"});
    EXPECT_TRUE(std::regex_search(r.log, m, std::regex(R"(Lsize=N/A time=00:00:01\.00 bitrate=N/A speed=)")))
        << r.log;
}

TEST(EngineLoop, FrameRateConversionCountsDuplicatesAndDropsPerRun) {
    // The dup and drop messages are logged at verbose level, which is why the level is raised here
    // and lowered again at the end.
    capture_engine_log(AV_LOG_VERBOSE);
    TempDir dir;
    // -vsync is a process-wide option: it is set back to automatic (-1) at the end
    std::vector<std::string> up = {"-vsync", "cfr", "-f", "lavfi",    "-i", "testsrc=size=64x48:rate=10:d=1",
                                   "-r",     "20",  "-f", "framemd5", "-y", dir.file("up.md5")};
    EngineRun first = run_engine(up);
    ASSERT_EQ(first.status, 0) << first.log;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(first.log, m, std::regex(R"(Lsize=.* dup=(\d+) drop=0 speed)")))
        << first.log;
    // Input at 10 fps resampled to 20 fps over 1 s needs about 10 extra frames, so the check only
    // asks for more than 5.
    int dups = std::stoi(m[1]);
    EXPECT_GT(dups, 5);
    EXPECT_NE(first.log.find("*** 1 dup!"), std::string::npos) << first.log;
    // a second run reports its own count, not the process total
    EngineRun second = run_engine(up);
    ASSERT_TRUE(std::regex_search(second.log, m, std::regex(R"(Lsize=.* dup=(\d+) drop=0 speed)")))
        << second.log;
    EXPECT_EQ(std::stoi(m[1]), dups);

    // From 30 fps to 10 fps about two of every three frames are dropped. -vsync -1 restores
    // automatic mode, so the cfr setting does not leak into later tests.
    EngineRun down = run_engine({"-vsync", "-1", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=30:d=1", "-r",
                                 "10", "-f", "framemd5", "-y", dir.file("down.md5")});
    EXPECT_TRUE(std::regex_search(down.log, m, std::regex(R"(Lsize=.* dup=0 drop=(\d+) speed)"))) << down.log;
    EXPECT_NE(down.log.find("*** dropping frame"), std::string::npos) << down.log;
    capture_engine_log(AV_LOG_INFO);
}

TEST(EngineLoop, HundredRunsInOneProcessGiveTheSameOutputWithoutGrowth) {
    // Error level keeps a hundred runs' logs small.
    capture_engine_log(AV_LOG_ERROR);
    TempDir dir;
    std::vector<std::string> args = {"-f",   "lavfi",          "-i", "testsrc=size=64x48:d=0.1",
                                     "-f",   "lavfi",          "-i", "sine=d=0.1",
                                     "-c:a", "pcm_s16le",      "-f", "framemd5",
                                     "-y",   dir.file("o.md5")};
    std::string first;
    int fds = 0, threads = 0;
    // Each output is compared byte for byte with the first run's output, and the loop stops at the
    // first run that fails or differs.
    for (int i = 0; i < 100; i++) {
        EngineRun r = run_engine(args);
        ASSERT_EQ(r.status, 0) << "run " << i << ": " << r.log;
        std::string out = read_file(dir.file("o.md5"));
        if (i == 0)
            first = out;
        ASSERT_EQ(out, first) << "run " << i << " gave a different output";
        // The baseline comes from run 4 rather than run 0, so anything set up once during the
        // first runs is included in it and not counted as growth.
        if (i == 4) {
            fds = count_open_fds();
            threads = count_threads();
        }
    }
    EXPECT_EQ(count_open_fds(), fds);
    EXPECT_EQ(count_threads(), threads);
    capture_engine_log(AV_LOG_INFO);
}

TEST(EngineLoop, ForcedStopEscapesHungRtmpPeerAndNextRunWorks) {
    capture_engine_log(AV_LOG_INFO);
    // The peer accepts but never answers, so the RTMP open blocks inside the handshake.
    SilentPeer peer;
    app_force_stop_requested = 0;
    BackgroundRun run({"-f", "lavfi", "-i", "testsrc", "-c:v", "libx264", "-f", "flv",
                       "rtmp://127.0.0.1:" + std::to_string(peer.port) + "/live/hung"});
    ASSERT_TRUE(wait_for([&] { return peer.accepted.load(); }, 10s));
    // the cooperative flag alone cannot end a blocked connect
    app_exit_requested = 1;
    // Still running 300 ms after the cooperative flag, which shows the open is really blocked.
    EXPECT_FALSE(run.finished_within(300ms));
    app_force_stop_requested = 1;
    ASSERT_TRUE(run.finished_within(5s)) << "a forced stop must make the blocked open return";
    EngineRun r = run.result.get();
    EXPECT_NE(r.log.find("Immediate exit requested"), std::string::npos) << r.log;
    // Lowered again so the force-stop request does not abort the runs that follow.
    app_force_stop_requested = 0;

    EngineRun again = run_engine({"-f", "lavfi", "-i", "testsrc=d=0.2", "-f", "null", "-"});
    EXPECT_EQ(again.status, 0) << again.log;
}

TEST(EngineLoop, DemuxingThreadOfIdleInputEndsWithTheRun) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    EngineRun made = run_engine({"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5:d=2", "-c:v", "rawvideo",
                                 "-y", dir.file("src.nut")});
    ASSERT_EQ(made.status, 0) << made.log;
    std::string nut = read_file(dir.file("src.nut"));
    // the header and a few frames, then the peer goes quiet with the connection open
    SilentPeer peer(nut.substr(0, 2 * 64 * 48 * 3 + 2000));
    // -nofind_stream_info stops the open from probing the TCP input for more data. -map 0:v sends
    // only the lavfi video to the output, so the run should end when the 1 s testsrc ends, while
    // the TCP input stays idle.
    std::vector<std::string> args = {"-f",
                                     "lavfi",
                                     "-i",
                                     "testsrc=size=64x48:d=1",
                                     "-nofind_stream_info",
                                     "-f",
                                     "nut",
                                     "-i",
                                     "tcp://127.0.0.1:" + std::to_string(peer.port),
                                     "-map",
                                     "0:v",
                                     "-f",
                                     "framemd5",
                                     "-y",
                                     dir.file("o.md5")};
    app_exit_requested = 0;
    auto done = std::async(std::launch::async, [&] { return run_engine(args, false); });
    // Fails if the end of the run keeps waiting for the demuxing thread of the idle TCP input.
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready)
        << "the end of the run waited for the idle input";
    EngineRun r = done.get();
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_NE(r.log.find("Lsize="), std::string::npos) << r.log;
}

// An attached file is a stream without a source: it must not be treated as a stream copy (which crashed).
TEST(EngineLoop, AttachedFileIsWrittenAndDumpedBack) {
    capture_engine_log(AV_LOG_INFO);
    TempDir dir;
    std::ofstream(dir.file("notes.txt"), std::ios::binary) << "attached text\n";
    EngineRun r =
        run_engine({"-f", "lavfi", "-i", "testsrc=d=0.2:size=64x48", "-attach", dir.file("notes.txt"),
                    "-metadata:s:t", "mimetype=text/plain", "-c:v", "mpeg4", dir.file("a.mkv")});
    ASSERT_EQ(r.status, 0) << r.log;
    // -dump_attachment:t writes the attachment stream of the input to back.txt. The null output
    // only gives the run an output.
    r = run_engine({"-dump_attachment:t", dir.file("back.txt"), "-i", dir.file("a.mkv"), "-f", "null", "-"});
    EXPECT_EQ(r.status, 0) << r.log;
    EXPECT_EQ(read_file(dir.file("back.txt")), "attached text\n");
}

}  // namespace
