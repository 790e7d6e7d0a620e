// SPDX-License-Identifier: GPL-3.0-or-later
// The worker's run lifecycle against the scripted engine: argument vectors, stops, end notices.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "fake_engine.h"
#include "ff/engine.h"
#include "worker_harness.h"

namespace {

// Text the end notice carries when the supervisor ends a run on its own timeout; the test of a
// stop called from inside the run expects exactly this string.
const char* const kTimeoutText = "Превышено время ожидания";

// Every test starts with the worker idle, a fake engine whose call and cleanup records are empty,
// and a forced-stop bound of 2000 ms unless the test lowers it; TearDown then checks that nothing
// of the test is still running or queued.
class WorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ensureWorker();
        resetFakeEngine();
        // Set again on each SetUp because some tests lower the bound to 200 ms, and that value
        // would otherwise carry into the next test.
        setForcedStopBound(2000);
        // ASSERT stops the test before it starts a run of its own on top of a run an earlier test
        // left active.
        ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }))
            << "an earlier run is still active";
    }
    void TearDown() override {
        // Every run of a test must be over and its end delivered before the next test.
        EXPECT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }));
        // Notices posted just before the worker turned idle may still be queued; pumping 50 ms
        // delivers them, so pending() counts only calls that nothing ran.
        notifyQueue().pumpFor(50);
        EXPECT_EQ(notifyQueue().pending(), 0u);
    }

    // The mode travels as an option name with an empty value, so the engine sees the argument
    // vector {"", mode}; the held-engine test reads the mode back from argv[1].
    static RunBody engineBody(const std::string& mode, LineCallback onLine = nullptr) {
        return [mode, onLine](FFRunner* runner) { runner->run({{mode, ""}}, onLine); };
    }
};

// Stop with no run, with the wait values -1 and 0: each call logs its close attempt and the state
// error, never waits for a thread, and leaves the worker idle.
TEST_F(WorkerTest, StopWhileIdleOnlyLogsTheState) {
    LogMark mark;
    stop(-1);
    stop(0);
    const std::string log = mark.since();
    EXPECT_EQ(countOf(log, "closing worker..."), 2u);
    EXPECT_EQ(countOf(log, "stop state error: 0"), 2u);
    EXPECT_EQ(log.find("wait thread#"), std::string::npos);
    EXPECT_EQ(workerState(), WORKER_IDLE);
}

// One row of the table: the option pairs given to run, the argv expected after the empty first
// slot, and the text expected after "start ffmpeg: " in the log.
struct ArgumentCase {
    const char* name;
    OptionList options;
    std::vector<std::string> argv;  // after the empty program-name slot
    // Each option adds its name, a space, its value and a space, so an empty value leaves two
    // spaces: {"out", ""} logs "out  " but adds only "out" to argv.
    const char* commandText;
};

// Lets gtest print a case by its name instead of a byte dump of the struct.
void PrintTo(const ArgumentCase& c, std::ostream* os) {
    *os << c.name;
}

class ArgumentVectorTest : public WorkerTest, public ::testing::WithParamInterface<ArgumentCase> {};

TEST_P(ArgumentVectorTest, OptionListBecomesTheEngineArguments) {
    const ArgumentCase& c = GetParam();
    LogMark mark;
    EndRecorder recorder;
    // The lambda holds a reference to the parameter row, which stays valid because the test waits
    // for the end notice before returning.
    start([&](FFRunner* runner) { runner->run(c.options, nullptr); }, recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1));
    const auto calls = fakeEngineCalls();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> expected{""};
    expected.insert(expected.end(), c.argv.begin(), c.argv.end());
    // The engine receives an empty string in the program-name slot, then each name and each
    // non-empty value in order; argc counts that slot and the array must end with a null pointer.
    EXPECT_EQ(calls[0].argv, expected);
    EXPECT_EQ(calls[0].argc, static_cast<int>(expected.size()));
    EXPECT_TRUE(calls[0].nullTerminated);
    EXPECT_NE(mark.since().find(std::string("start ffmpeg: ") + c.commandText + "\n"), std::string::npos)
        << mark.since();
    EXPECT_EQ(recorder.ends, std::vector<std::string>{""});
}

// The name generator labels the instances Empty, NameAndValue and OutputWithoutValue.
INSTANTIATE_TEST_SUITE_P(
    Lists, ArgumentVectorTest,
    ::testing::Values(ArgumentCase{"Empty", {}, {}, ""},
                      ArgumentCase{
                          "NameAndValue", {{"-no_window", "1"}}, {"-no_window", "1"}, "-no_window 1 "},
                      ArgumentCase{"OutputWithoutValue",
                                   {{"-f", "flv"}, {"rtmp://host/app/key", ""}},
                                   {"-f", "flv", "rtmp://host/app/key"},
                                   "-f flv rtmp://host/app/key  "}),
    [](const auto& info) { return std::string(info.param.name); });

// 165 pairs give 330 strings and the lone "out" one more, 331, the most allowed; 166 pairs give
// 332. The first run reaches the engine with argc 332 (331 plus the empty slot); the second is
// refused before the engine but still gets an end notice, which is why two ends are awaited.
TEST_F(WorkerTest, ListsBeyondTheArgumentArrayNeverReachTheEngine) {
    OptionList fits(165, {"-x", "1"});
    fits.push_back({"out", ""});           // 331 strings: the most the array holds
    OptionList tooLong(166, {"-x", "1"});  // 332 strings
    EndRecorder recorder;
    LogMark mark;
    start([&](FFRunner* runner) { runner->run(fits, nullptr); }, recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1));
    start([&](FFRunner* runner) { runner->run(tooLong, nullptr); }, recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(2));
    const auto calls = fakeEngineCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argc, 332);
    EXPECT_NE(mark.since().find("too many arguments: 332, at most 331"), std::string::npos);
}

// The cooperative mode returns once the stop flag is raised: stop() with its default wait logs
// "...-1 ms", returns only with the worker idle, never kills, and the run's single end carries no
// error.
TEST_F(WorkerTest, CooperativeStopEndsTheRunWithOneEmptyEnd) {
    EndRecorder recorder;
    LogMark mark;
    start(engineBody("cooperative"), recorder.callback());
    ASSERT_TRUE(waitUntil(fakeEngineInside));
    stop();
    const std::string log = mark.since();
    EXPECT_EQ(workerState(), WORKER_IDLE) << "stop returned before the run was over";
    EXPECT_NE(log.find("...-1 ms"), std::string::npos) << log;
    EXPECT_EQ(log.find("killing thread#"), std::string::npos) << log;
    EXPECT_NE(log.find(") closed"), std::string::npos) << log;
    ASSERT_TRUE(recorder.waitForEnds(1));
    // Pumping on after the first end shows that no second notice follows.
    notifyQueue().pumpFor(100);
    EXPECT_EQ(recorder.ends, std::vector<std::string>{""});
    // Cleanup records are expected only from runs ended by force.
    EXPECT_TRUE(fakeEngineCleanups().empty()) << "a run that returned needs no cleanup from the worker";
}

class ForcedStopTest : public WorkerTest, public ::testing::WithParamInterface<int> {};

// The stubborn mode ignores the stop flag. With a positive wait, stop first waits that long and
// logs it, then kills; with 0 it writes no wait line and kills at once. Either way the kill line
// comes before the killed line, the engine cleanup is recorded once, and the end carries no error.
TEST_P(ForcedStopTest, RunThatIgnoresTheStopFlagIsEndedByForceAfterTheWait) {
    const int ms = GetParam();
    EndRecorder recorder;
    LogMark mark;
    start(engineBody("stubborn"), recorder.callback());
    ASSERT_TRUE(waitUntil(fakeEngineInside));
    const auto before = std::chrono::steady_clock::now();
    stop(ms);
    const auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_EQ(workerState(), WORKER_IDLE);
    const std::string log = mark.since();
    const size_t waitLine = log.find("...-1 ms");
    // A wait given explicitly must never be logged as the default -1.
    EXPECT_EQ(waitLine, std::string::npos);
    if (ms > 0) {
        EXPECT_NE(log.find("..." + std::to_string(ms) + " ms"), std::string::npos) << log;
        // The cooperative wait comes first and lasts at least what was asked.
        EXPECT_GE(waited, std::chrono::milliseconds(ms));
    } else {
        EXPECT_EQ(log.find("wait thread#"), std::string::npos) << log;
    }
    const size_t kill = log.find("killing thread#");
    const size_t killed = log.find("killed with code: 0");
    ASSERT_NE(kill, std::string::npos) << log;
    ASSERT_NE(killed, std::string::npos) << log;
    EXPECT_LT(kill, killed);
    // The fake engine records each cleanup it receives; one entry, with the value 1, is what a
    // single forced end leaves.
    EXPECT_EQ(fakeEngineCleanups(), std::vector<int>{1});
    ASSERT_TRUE(recorder.waitForEnds(1));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(recorder.ends, std::vector<std::string>{""}) << "one end notice, with no error";
}

// Instances are named After0ms, After50ms, After250ms and After500ms.
INSTANTIATE_TEST_SUITE_P(Waits, ForcedStopTest, ::testing::Values(0, 50, 250, 500),
                         [](const ::testing::TestParamInfo<int>& wait) {
                             return "After" + std::to_string(wait.param) + "ms";
                         });

// A start made while a run is active is refused and only logged, with state 1 while running and
// state 2 while a stop is in progress; refused starts never reach the engine, so only one engine
// call is recorded.
TEST_F(WorkerTest, SecondStartIsRefusedWhileRunningOrStopping) {
    EndRecorder first;
    EndRecorder second;
    LogMark mark;
    start(engineBody("stubborn"), first.callback());
    start(engineBody("stubborn"), second.callback());
    EXPECT_NE(mark.since().find("start state error: 1"), std::string::npos);
    ASSERT_TRUE(waitUntil(fakeEngineInside));

    std::atomic<bool> stopped{false};
    // A 300 ms wait keeps the worker in the stopping state long enough for the third start to be
    // tried there.
    stopAsync(300, [&] { stopped = true; });
    ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_STOPPING; }));
    start(engineBody("stubborn"), second.callback());
    EXPECT_NE(mark.since().find("start state error: 2"), std::string::npos);

    // The stop's own notice comes through the same queue, so by the time it has run, the first
    // run's end must already have been delivered.
    ASSERT_TRUE(notifyQueue().pumpUntil([&] { return stopped.load(); }));
    EXPECT_EQ(first.ends.size(), 1u) << "the end arrives before the stop's own notice";
    notifyQueue().pumpFor(100);
    EXPECT_EQ(first.ends.size(), 1u);
    EXPECT_TRUE(second.ends.empty()) << "a refused start never gets an end";
    EXPECT_EQ(fakeEngineCalls().size(), 1u);
}

// Twenty start/stop pairs back to back on one thread: each stop must find the run its start
// created, so none logs a state error, and cooperative runs obey the flag, so none is killed.
TEST_F(WorkerTest, StopRightAfterStartIsNeverLost) {
    EndRecorder recorder;
    LogMark mark;
    for (int i = 0; i < 20; ++i) {
        start(engineBody("cooperative"), recorder.callback());
        stop();
        ASSERT_EQ(workerState(), WORKER_IDLE) << "cycle " << i;
    }
    ASSERT_TRUE(recorder.waitForEnds(20));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(recorder.ends.size(), 20u);
    const std::string log = mark.since();
    EXPECT_EQ(log.find("stop state error"), std::string::npos) << log;
    EXPECT_EQ(log.find("killing thread#"), std::string::npos) << log;
}

// The stopper polls from its own thread and calls stop the moment the state leaves idle, racing
// with start's own transition; each cycle must still reach idle within 5 s.
TEST_F(WorkerTest, StopFromAnotherThreadDuringStartStopsTheNewRun) {
    EndRecorder recorder;
    for (int i = 0; i < 30; ++i) {
        // The stopping thread acts the moment the worker leaves idle, while start is still inside.
        std::thread stopper([] {
            waitUntil([] { return workerState() != WORKER_IDLE; });
            stop();
        });
        start(engineBody("cooperative"), recorder.callback());
        stopper.join();
        ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }, 5000))
            << "cycle " << i << ": the stop missed the run it raced with";
    }
    ASSERT_TRUE(recorder.waitForEnds(30));
}

// Engine errors logged through av_log are collected per run: the first run's error, logged after
// its engine call returned, must show in the first end, and the second's in the second end,
// although the first end is delivered only while the second run is already inside the engine.
TEST_F(WorkerTest, EachEndGoesToItsOwnRunWithItsOwnErrors) {
    EndRecorder first;
    EndRecorder second;
    // The first run logs an engine error and ends; its notice waits in the queue while the second
    // run starts and logs its own.
    start(
        [](FFRunner* runner) {
            runner->run({{"quick", ""}}, nullptr);
            av_log(nullptr, AV_LOG_ERROR, "first run failed\n");
        },
        first.callback());
    ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }));
    start(
        [](FFRunner* runner) {
            av_log(nullptr, AV_LOG_ERROR, "second run failed\n");
            runner->run({{"cooperative", ""}}, nullptr);
        },
        second.callback());
    ASSERT_TRUE(waitUntil(fakeEngineInside));

    // The first end is pumped while the second run is still inside, so a handler mixed up between
    // runs would show up as an end in second.
    ASSERT_TRUE(first.waitForEnds(1));
    notifyQueue().pumpFor(100);
    EXPECT_TRUE(second.ends.empty()) << "the second run's handler got the first run's end";
    ASSERT_EQ(first.errors.size(), 1u);
    EXPECT_EQ(first.errors[0], std::vector<std::string>{"first run failed\n"});

    stop();
    ASSERT_TRUE(second.waitForEnds(1));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(first.ends.size(), 1u);
    EXPECT_EQ(second.ends.size(), 1u);
    EXPECT_EQ(second.errors[0], std::vector<std::string>{"second run failed\n"});
}

// stop() called from inside the run body is refused with a log line, so the stubborn engine keeps
// going until the supervisor's timeout ends it by force; the end then carries the timeout text.
// The 15 s bound leaves room for that timeout.
TEST_F(WorkerTest, StopFromInsideTheRunIsCompletedByTheSupervisor) {
    EndRecorder recorder;
    LogMark mark;
    start(
        [](FFRunner* runner) {
            stop();
            runner->run({{"stubborn", ""}}, nullptr);
        },
        recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1, 15000));
    EXPECT_EQ(recorder.ends, std::vector<std::string>{kTimeoutText});
    const std::string log = mark.since();
    EXPECT_NE(log.find("stop only outside from current thread"), std::string::npos) << log;
    EXPECT_NE(log.find("timeout reached: 1, "), std::string::npos) << log;
    EXPECT_NE(log.find("killed with code: 0"), std::string::npos) << log;
}

// setTimeout from inside the body sets a 1200 ms limit and the text for the end; the cooperative
// engine obeys the stop flag, so the run ends with that text and without a kill.
TEST_F(WorkerTest, SupervisorEndsARunThatOutlivesItsTimeout) {
    EndRecorder recorder;
    LogMark mark;
    start(
        [](FFRunner* runner) {
            setTimeout(1200, "Время вышло");
            runner->run({{"cooperative", ""}}, nullptr);
        },
        recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(1, 15000));
    EXPECT_EQ(recorder.ends, std::vector<std::string>{"Время вышло"});
    const std::string log = mark.since();
    EXPECT_NE(log.find("timeout reached: 1200, "), std::string::npos) << log;
    EXPECT_EQ(log.find("killing thread#"), std::string::npos) << "the run obeyed the stop flag: " << log;
}

// The body blocks on its own condition variable and ignores every flag. With a 200 ms forced
// bound, stop(0) still returns with the worker idle and the end delivered; the thread is logged as
// left detached, no engine cleanup runs, and a new run works normally. Releasing the thread later
// only logs its late return.
TEST_F(WorkerTest, ThreadThatNeverReturnsIsLeftBehindAndTheNextRunStillWorks) {
    setForcedStopBound(200);
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> blocked{false};
    std::atomic<bool> returned{false};
    EndRecorder stuck;
    EndRecorder next;
    LogMark mark;
    // A body that ignores every flag, as an engine call stuck in a driver would.
    start(
        [&](FFRunner*) {
            // Set before the body waits, so the test calls stop only once the body is running.
            blocked = true;
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [&] { return release; });
            returned = true;
        },
        stuck.callback());
    ASSERT_TRUE(waitUntil([&] { return blocked.load(); }));
    stop(0);
    EXPECT_EQ(workerState(), WORKER_IDLE);
    ASSERT_TRUE(stuck.waitForEnds(1));
    EXPECT_NE(mark.since().find("left detached"), std::string::npos) << mark.since();
    EXPECT_TRUE(fakeEngineCleanups().empty())
        << "cleanup must not run while the thread may still be in the engine";

    start(engineBody("quick"), next.callback());
    ASSERT_TRUE(next.waitForEnds(1));
    EXPECT_EQ(next.ends, std::vector<std::string>{""});

    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
    // Once released, the body returns; the worker logs the late return, which must not bring a
    // second end to stuck.
    ASSERT_TRUE(waitUntil([&] { return returned.load(); }));
    ASSERT_TRUE(waitUntil(
        [&] { return mark.since().find("returned after its run was ended by force") != std::string::npos; }));
    notifyQueue().pumpFor(100);
    EXPECT_EQ(stuck.ends.size(), 1u) << "the late return must not end the run again";
    EXPECT_EQ(next.ends.size(), 1u);
    EXPECT_EQ(workerState(), WORKER_IDLE);
}

// A run left detached inside the engine holds it: the next run waits a bounded time. Stopped while it
// waits, that run ends as any stopped run does; left waiting past the bound, it ends with the busy text.
TEST_F(WorkerTest, RunsWaitingForAnEngineHeldByAnAbandonedRun) {
    // The held mode keeps the engine occupied after its run is ended by stop(0), until
    // releaseHeldEngine is called.
    setForcedStopBound(200);
    EndRecorder held;
    EndRecorder stopped;
    EndRecorder refused;
    EndRecorder after;
    start(engineBody("held"), held.callback());
    ASSERT_TRUE(waitUntil(fakeEngineInside));
    stop(0);
    ASSERT_TRUE(held.waitForEnds(1));

    // True once the log written since the mark shows a run waiting for the held engine.
    const auto waiting = [](LogMark& mark) {
        return waitUntil([&] {
            return mark.since().find("engine still held by an earlier run, waiting") != std::string::npos;
        });
    };
    LogMark first;
    start(engineBody("quick"), stopped.callback());
    ASSERT_TRUE(waiting(first)) << first.since();
    stop(0);
    ASSERT_TRUE(stopped.waitForEnds(1));
    EXPECT_EQ(stopped.ends, std::vector<std::string>{""}) << "a stopped run is not refused by a busy engine";

    LogMark second;
    // Left alone, this run waits past the bound and ends with the busy text; 15 s covers that
    // wait.
    start(engineBody("quick"), refused.callback());
    ASSERT_TRUE(waiting(second)) << second.since();
    ASSERT_TRUE(refused.waitForEnds(1, 15000));
    EXPECT_EQ(refused.ends, std::vector<std::string>{"Предыдущий запуск не завершился"});

    releaseHeldEngine();
    // Only once the fake engine reports that no run is inside can the next run enter it.
    ASSERT_TRUE(waitUntil([] { return !fakeEngineInside(); }));
    start(engineBody("quick"), after.callback());
    ASSERT_TRUE(after.waitForEnds(1));
    EXPECT_EQ(after.ends, std::vector<std::string>{""});
    EXPECT_EQ(fakeEngineCalls().back().argv.at(1), "quick") << "the run after the release entered the engine";
}

// After a forced stop the force flag stays at 1; the next run must find both the exit and the
// force flag at 0 when it enters the engine.
TEST_F(WorkerTest, EngineFlagsAreClearedBeforeEachRun) {
    EndRecorder recorder;
    start(engineBody("stubborn"), recorder.callback());
    ASSERT_TRUE(waitUntil(fakeEngineInside));
    stop(0);
    ASSERT_EQ(app_force_stop_requested.load(), 1);
    start(engineBody("quick"), recorder.callback());
    ASSERT_TRUE(recorder.waitForEnds(2));
    const auto calls = fakeEngineCalls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].exitFlagAtEntry, 0);
    EXPECT_EQ(calls[1].forceFlagAtEntry, 0);
}

// stopAsync returns before the run is over; the order vector shows, through the notice queue, that
// the run's end is delivered before the stop's completion callback.
TEST_F(WorkerTest, StopAsyncLeavesTheCallerFreeAndReportsAfterTheEnd) {
    EndRecorder recorder;
    std::vector<std::string> order;
    start(engineBody("stubborn"), [&](const std::string&) { order.push_back("end"); });
    ASSERT_TRUE(waitUntil(fakeEngineInside));
    stopAsync(200, [&] { order.push_back("stopped"); });
    // The caller returned at once: the run is still inside its wait.
    EXPECT_NE(workerState(), WORKER_IDLE);
    ASSERT_TRUE(notifyQueue().pumpUntil([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<std::string>{"end", "stopped"}));
}

// Elapsed time is counted in whole seconds: right after start it is a multiple of 1000 and at most
// 1000 ms.
TEST_F(WorkerTest, ElapsedTimeCountsWholeSecondsSinceStart) {
    EndRecorder recorder;
    start(engineBody("cooperative"), recorder.callback());
    EXPECT_EQ(elapsedMs() % 1000, 0);
    EXPECT_LE(elapsedMs(), 1000);
    stop();
    ASSERT_TRUE(recorder.waitForEnds(1));
}

}  // namespace
