// SPDX-License-Identifier: GPL-3.0-or-later
// The engine log hook: level filter, error flag, ignored errors, long messages, many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

extern "C" {
#include <libavutil/log.h>
}

#include "fake_engine.h"
#include "worker_harness.h"

namespace {

// One line as the callback received it; isError is compared with 0 or 1 by the tests.
struct Line {
    std::string text;
    int isError;
};

// Runs `during` while a run is in the engine with a line callback that collects every line.
class LogHookTest : public ::testing::Test {
protected:
    // Every test starts its run from an idle worker, so a run left over from an earlier test would
    // fail here.
    void SetUp() override {
        ensureWorker();
        ASSERT_TRUE(waitUntil([] { return workerState() == WORKER_IDLE; }));
    }

    // Starts a "cooperative" run that blocks in the engine, runs `during` while it is inside,
    // copies engineErrors() before stopping, then waits for exactly one end report.
    void withRun(LineCallback onLine, const std::function<void()>& during) {
        EndRecorder recorder;
        resetFakeEngine();
        start(
            [onLine](FFRunner* runner) {
                runner->run({{"cooperative", ""}}, onLine);
            },
            recorder.callback());
        // An ASSERT failing here returns only from withRun, not from the calling test, which then
        // checks whatever was collected.
        ASSERT_TRUE(waitUntil(fakeEngineInside));
        during();
        errors = engineErrors();
        stop();
        ASSERT_TRUE(recorder.waitForEnds(1));
    }

    LineCallback collector() {
        // Locked because av_log may call the hook from several threads at once, as the concurrency
        // test does.
        return [this](const std::string& text, int isError) {
            std::lock_guard<std::mutex> lock(mutex);
            lines.push_back({text, isError});
        };
    }

    std::mutex mutex;
    std::vector<Line> lines;
    std::vector<std::string> errors;
};

// delivered means the callback sees the text exactly once; flag is the isError value it must
// carry.
struct LevelCase {
    const char* name;
    int level;
    const char* text;
    bool delivered;
    int flag;
    bool reported;  // logged with "(16): " and listed in engineErrors
};

void PrintTo(const LevelCase& c, std::ostream* os) {
    *os << c.name;
}

class LevelTest : public LogHookTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LevelTest, MessageIsFilteredFlaggedAndReportedByLevel) {
    const LevelCase& c = GetParam();
    LogMark mark;
    withRun(collector(), [&] { av_log(nullptr, c.level, "%s", c.text); });
    // Other lines may arrive during the run, so only lines equal to this case's text are counted.
    size_t seen = 0;
    for (const auto& line : lines) {
        if (line.text != c.text)
            continue;
        ++seen;
        EXPECT_EQ(line.isError, c.flag);
    }
    EXPECT_EQ(seen, c.delivered ? 1u : 0u);
    const bool listed = std::find(errors.begin(), errors.end(), c.text) != errors.end();
    EXPECT_EQ(listed, c.reported);
    // LogMark yields the worker's log written since it was made; 16 is the numeric value of
    // AV_LOG_ERROR.
    const bool logged = mark.since().find(std::string("ffmpegLog: (16): ") + c.text) != std::string::npos;
    EXPECT_EQ(logged, c.reported) << mark.since();
}

// Debug is dropped while Verbose and above are delivered; only AV_LOG_ERROR sets the flag, Fatal
// is delivered with flag 0, and the three listed error texts are flagged yet neither listed nor
// logged.
INSTANTIATE_TEST_SUITE_P(
    Levels, LevelTest,
    ::testing::Values(
        LevelCase{"Debug", AV_LOG_DEBUG, "debug detail\n", false, 0, false},
        LevelCase{"Verbose", AV_LOG_VERBOSE, "verbose detail\n", true, 0, false},
        LevelCase{"Warning", AV_LOG_WARNING, "a warning\n", true, 0, false},
        LevelCase{"Error", AV_LOG_ERROR, "Could not run graph\n", true, 1, true},
        LevelCase{"IgnoredRealTimeBuffer", AV_LOG_ERROR, "real-time buffer too full\n", true, 1, false},
        LevelCase{"IgnoredTimestamps", AV_LOG_ERROR, "pts non monotonically increasing\n", true, 1, false},
        LevelCase{"IgnoredExit", AV_LOG_ERROR, "dummy: Immediate exit requested\n", true, 1, false},
        LevelCase{"Fatal", AV_LOG_FATAL, "fatal failure\n", true, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A progress line ending in a carriage return must arrive unchanged, and a 10000-character error
// must be cut to 8191 characters both in the line and in engineErrors.
TEST_F(LogHookTest, MessageIsDeliveredWholeWithoutPrefixAndLongOnesAreCut) {
    const std::string progress = "frame=  10 fps=0.0 q=-1.0 size=N/A\r";
    const std::string longText(10000, 'x');
    // A context with a class name: the hook still adds no "[name @ 0x...]" prefix.
    static const AVClass kClass = [] {
        AVClass c{};
        c.class_name = "TestContext";
        c.item_name = av_default_item_name;
        c.version = LIBAVUTIL_VERSION_INT;
        return c;
    }();
    // av_log expects a context whose first member points to an AVClass; this struct has that
    // layout and nothing else.
    struct {
        const AVClass* cls = &kClass;
    } context;
    withRun(collector(), [&] {
        av_log(&context, AV_LOG_INFO, "%s", progress.c_str());
        av_log(nullptr, AV_LOG_ERROR, "%s", longText.c_str());
    });
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, progress);
    EXPECT_EQ(lines[1].text, std::string(8191, 'x'));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].size(), 8191u);
}

// With a null line callback nothing is delivered, yet the error must still be listed and written
// to the worker's log.
TEST_F(LogHookTest, ErrorsAreReportedEvenWithoutALineCallback) {
    LogMark mark;
    withRun(nullptr, [] { av_log(nullptr, AV_LOG_ERROR, "no one listens\n"); });
    EXPECT_EQ(errors, std::vector<std::string>{"no one listens\n"});
    EXPECT_NE(mark.since().find("ffmpegLog: (16): no one listens\n"), std::string::npos);
}

// 8 threads each log 500 messages, 4000 in all; odd i are errors, so 2000 lines must carry the
// flag and 2000 entries reach engineErrors.
TEST_F(LogHookTest, ConcurrentMessagesFromManyThreadsStayWholeAndComplete) {
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    withRun(collector(), [] {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([t] {
                for (int i = 0; i < kPerThread; ++i) {
                    // Odd messages are errors; each carries its own long, checkable body.
                    av_log(nullptr, i % 2 ? AV_LOG_ERROR : AV_LOG_INFO, "t%d m%d %s|\n", t, i,
                           std::string(200 + i % 50, static_cast<char>('a' + t)).c_str());
                }
            });
        }
        for (auto& thread : threads)
            thread.join();
    });
    std::set<std::string> seen;
    int errorLines = 0;
    for (const auto& line : lines) {
        int t = -1;
        int i = -1;
        // Lines not shaped like "t<n> m<n> " come from elsewhere in the run and are skipped.
        if (sscanf(line.text.c_str(), "t%d m%d ", &t, &i) != 2)
            continue;
        // The body is rebuilt from t and i: for t = 3, i = 7 it is "t3 m7 " followed by 207 'd'
        // characters and "|\n", so a split or interleaved message fails this check.
        const std::string expected = "t" + std::to_string(t) + " m" + std::to_string(i) + " " +
                                     std::string(200 + i % 50, static_cast<char>('a' + t)) + "|\n";
        EXPECT_EQ(line.text, expected);
        EXPECT_EQ(line.isError, i % 2);
        errorLines += line.isError;
        seen.insert(line.text);
    }
    // 4000 distinct texts, each matching its rebuilt form, shows that no message was lost or
    // merged with another.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    EXPECT_EQ(errorLines, kThreads * kPerThread / 2);
    EXPECT_EQ(errors.size(), static_cast<size_t>(kThreads * kPerThread / 2));
}

}  // namespace
