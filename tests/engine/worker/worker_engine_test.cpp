// SPDX-License-Identifier: GPL-3.0-or-later
// Stops with real engine runs: a run that obeys the stop flag, and runs stuck in an RTMP handshake
// with a peer that never answers, which only the forced path ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "ff/engine.h"
#include "silent_server.h"
#include "worker_harness.h"

namespace {

// The end text expected in the recorder when a run is ended by a timeout.
const char* const kTimeoutText = "Превышено время ожидания";
// Engine output printed when the transcode loop leaves on the stop flag; seeing it marks a
// cooperative stop.
const char* const kLoopBreak = "ffmpeg got exit code from app, break transcode";

// A live test picture into the null muxer, paced in real time: it runs until stopped.
OptionList endlessRun() {
    // The testsrc input has no duration and -re paces it at 25 fps, so the run ends only when
    // stopped.
    return {{"-re", ""}, {"-f", "lavfi"}, {"-i", "testsrc=size=160x120:rate=25"}, {"-f", "null"}, {"-", ""}};
}

// A test picture published to an RTMP peer that never answers: the output's open blocks.
OptionList silentPeerRun(const SilentTcpServer& server) {
    // Without -re the frames are ready at once, and the run waits in opening the flv output; the
    // server must outlive the run.
    return {{"-f", "lavfi"}, {"-i", "testsrc=size=160x120:rate=25"}, {"-f", "flv"}, {server.rtmpUrl(), ""}};
}

class WorkerEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureWorker();
        // ASSERT here, so a test never starts while an earlier run still holds the worker.
        ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }));
    }
    void TearDown() override {
        EXPECT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }));
        // Pumping the notify queue delivers end callbacks still queued from this test, so they do
        // not reach the next one.
        notifyQueue().pumpFor(50);
    }

    LineCallback collector() {
        return [this](const std::string& line, int) {
            std::lock_guard<std::mutex> lock(mutex);
            // Called on the engine's thread while the test thread reads through sawLine, hence the
            // lock; the int argument is ignored.
            lines += line;
        };
    }
    bool sawLine(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex);
        return lines.find(text) != std::string::npos;
    }

    // A short real run that must start and end normally after whatever came before.
    void expectCleanRunAfterwards() {
        EndRecorder recorder;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared so that any "frame=" found below comes from this run and not from the one
            // before.
            lines.clear();
        }
        const OptionList options = {
            {"-f", "lavfi"}, {"-i", "testsrc=size=160x120:rate=25:duration=0.4"}, {"-f", "null"}, {"-", ""}};
        start([&](FFRunner* runner) { runner->run(options, collector()); }, recorder.callback());
        ASSERT_TRUE(recorder.waitForEnds(1, 30000)) << "the run after a stop never ended";
        // An empty end text is what a run that ended normally reports; duration=0.4 gives about 10
        // frames at 25 fps.
        EXPECT_EQ(recorder.ends, std::vector<std::string>{""});
        EXPECT_TRUE(sawLine("frame=")) << "the run after a stop produced no progress:\n" << lines;
    }

    std::mutex mutex;
    std::string lines;
};

TEST_F(WorkerEngineTest, UnlimitedStopEndsARunningTranscodeCooperatively) {
    EndRecorder recorder;
    LogMark mark;
    start([&](FFRunner* runner) { runner->run(endlessRun(), collector()); }, recorder.callback());
    // Waiting for progress makes the stop land inside the transcode loop rather than during
    // start-up.
    ASSERT_TRUE(waitUntil([&] { return sawLine("frame="); }, 30000)) << "the engine never reported progress";
    stop();
    EXPECT_EQ(workerState(), WORKER_IDLE);
    EXPECT_TRUE(sawLine(kLoopBreak));
    // With no "killing thread#" in the log, the forced path was not taken.
    EXPECT_EQ(mark.since().find("killing thread#"), std::string::npos);
    ASSERT_TRUE(recorder.waitForEnds(1));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(recorder.ends, std::vector<std::string>{""});
}

class ForcedEngineStopTest : public WorkerEngineTest, public ::testing::WithParamInterface<int> {};

TEST_P(ForcedEngineStopTest, BlockedHandshakeIsEndedByForceAndTheEngineStaysUsable) {
    const int ms = GetParam();
    SilentTcpServer server;
    EndRecorder recorder;
    LogMark mark;
    start([&](FFRunner* runner) { runner->run(silentPeerRun(server), collector()); }, recorder.callback());
    // A connection means the run is inside the RTMP handshake, where only the forced path can end
    // it.
    ASSERT_TRUE(waitUntil([&] { return server.connections() > 0; }, 30000)) << "the engine never connected";
    stop(ms);
    EXPECT_EQ(workerState(), WORKER_IDLE);
    const std::string log = mark.since();
    if (ms > 0) {
        // With a wait, the log names it, e.g. "...250 ms" for the parameter 250.
        EXPECT_NE(log.find("..." + std::to_string(ms) + " ms"), std::string::npos) << log;
    }
    EXPECT_NE(log.find("killing thread#"), std::string::npos) << log;
    EXPECT_NE(log.find("killed with code: 0"), std::string::npos) << log;
    EXPECT_EQ(log.find("left detached"), std::string::npos) << "the forced flag did not unblock the engine";
    ASSERT_TRUE(recorder.waitForEnds(1));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(recorder.ends, std::vector<std::string>{""});
    expectCleanRunAfterwards();
}

// Test names come out as After0ms, After50ms, After250ms and After500ms.
INSTANTIATE_TEST_SUITE_P(Waits, ForcedEngineStopTest, ::testing::Values(0, 50, 250, 500),
                         [](const ::testing::TestParamInfo<int>& wait) {
                             return "After" + std::to_string(wait.param) + "ms";
                         });

TEST_F(WorkerEngineTest, SecondStartIsRefusedWhileARunIsActive) {
    SilentTcpServer server;
    EndRecorder first;
    EndRecorder second;
    LogMark mark;
    start([&](FFRunner* runner) { runner->run(silentPeerRun(server), collector()); }, first.callback());
    start([&](FFRunner* runner) { runner->run(endlessRun(), nullptr); }, second.callback());
    // While the first run is active, a second start is refused and logs state error 1.
    EXPECT_NE(mark.since().find("start state error: 1"), std::string::npos);
    std::atomic<bool> stopped{false};
    stopAsync(500, [&] { stopped = true; });
    ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_STOPPING; }));
    start([&](FFRunner* runner) { runner->run(endlessRun(), nullptr); }, second.callback());
    // While stopping, a start is refused with state error 2; the second recorder must never see an
    // end.
    EXPECT_NE(mark.since().find("start state error: 2"), std::string::npos);
    // Pumping the notify queue is what lets the stopAsync completion callback run and set stopped.
    ASSERT_TRUE(notifyQueue().pumpUntil([&] { return stopped.load(); }, 30000));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(first.ends.size(), 1u);
    EXPECT_TRUE(second.ends.empty());
}

TEST_F(WorkerEngineTest, StopFromInsideTheRunEndsWithTheTimeoutText) {
    SilentTcpServer server;
    EndRecorder recorder;
    LogMark mark;
    start(
        [&](FFRunner* runner) {
            // A stop from the run's own thread is refused, and the run then ends by a timeout of
            // 1, as the log checks below require.
            stop();
            runner->run(silentPeerRun(server), collector());
        },
        recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1, 30000));
    EXPECT_EQ(recorder.ends, std::vector<std::string>{kTimeoutText});
    const std::string log = mark.since();
    EXPECT_NE(log.find("stop only outside from current thread"), std::string::npos) << log;
    EXPECT_NE(log.find("timeout reached: 1, "), std::string::npos) << log;
    expectCleanRunAfterwards();
}

TEST_F(WorkerEngineTest, SupervisorEndsARunThatOutlivesItsTimeout) {
    SilentTcpServer server;
    EndRecorder recorder;
    LogMark mark;
    start(
        [&](FFRunner* runner) {
            // Set from inside the run, so the supervisor ends the blocked handshake after 1000 ms
            // with the timeout text.
            setTimeout(1000, "");
            runner->run(silentPeerRun(server), collector());
        },
        recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1, 30000));
    EXPECT_EQ(recorder.ends, std::vector<std::string>{kTimeoutText});
    EXPECT_NE(mark.since().find("timeout reached: 1000, "), std::string::npos);
}

}  // namespace
