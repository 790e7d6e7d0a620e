// SPDX-License-Identifier: GPL-3.0-or-later
// The capture pipeline's run handling on the real worker with a scripted engine: what the user sees
// when runs start, end, fail and follow each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "castora/session/capture_monitor.h"
#include "castora/preview.h"
#include "castora/session/capture_pipeline.h"
#include "client_loop.h"
#include "log_capture.h"
#include "recording_feedback.h"
#include "scripted_engine.h"
#include "worker/FFWorker.h"

namespace {

// Runs the real capture worker against a scripted engine and checks what the user sees over a
// run's life: the loading indicator, the rate labels, the running state, the warnings and the log.
// SetUp starts the worker once per process, with its callbacks posted to a ClientLoop that tests
// drain with settle. It then opens a capture session on the recording feedback and installs a
// device probe listing scripted cameras and, unless withMicrophone_ is cleared, one microphone.
// Tests pick a camera by input, call capture and stop, poll with waitFor for at most kBoundMs
// milliseconds, and inspect the arguments of each engine run recorded since SetUp.
constexpr int kBoundMs = 10000;

ClientLoop& clientLoop() {
    static ClientLoop* loop = new ClientLoop;  // the worker posts to it for the life of the process
    return *loop;
}

class Pipeline : public ::testing::Test {
protected:
    void SetUp() override {
        // A static initialiser starts the worker only on the first SetUp. Its poster queues each
        // worker callback on the client loop, which the tests drain themselves.
        static bool once = [] {
            initFFWorker([](std::function<void()> call) { clientLoop().post(std::move(call)); });
            return true;
        }();
        (void)once;
        // Reopened for every test. The feedback is cleared afterwards so no entry from opening or
        // from an earlier test is counted.
        openCaptureSession(feedback(), {glControlMessage, &firstFrameShown});
        feedback().clear();
        // Engine runs are recorded for the whole process, so runs() and run() count only from this
        // index.
        runsBefore_ = scriptedEngineRuns().size();
        resetDeviceCatalogue();
        DeviceProbe probe;
        // The tests select scripted behaviours through these input names: frames, a missing node,
        // two errors, a slow stop.
        probe.cameras = [] {
            return std::vector<V4l2Camera>{{"frames", "Scripted Camera", {}},
                                           {"no-camera-node", "Unplugged Camera", {}},
                                           {"two-errors", "Picky Camera", {}},
                                           {"slow-stop", "Slow Camera", {}}};
        };
        // Returns success either way. With withMicrophone_ false, the list is simply left empty.
        probe.microphones = [this](std::vector<PulseSource>& out, std::string&) {
            if (withMicrophone_)
                out = {{"sine", "Sine Microphone"}};
            return true;
        };
        setDeviceProbe(probe);
    }

    void TearDown() override {
        // Up to three stops, each followed by draining the client loop so end handlers run,
        // including any capture they queue. A final drain and the probe reset then leave nothing
        // running for the next test.
        for (int i = 0; i < 3 && workerState() != WORKER_IDLE; ++i) {
            stop(2000);
            clientLoop().runSync([] {});
        }
        clientLoop().runSync([] {});
        setDeviceProbe({});
    }

    void useCamera(const std::string& input) {
        // Refreshes both device lists through the probe, then selects the matching camera. If no
        // camera has that input, selectedCam becomes camDevices.size().
        getDevs(DEVICE_MICROPHONE);
        getDevs(DEVICE_CAMERA);
        auto it =
            std::find_if(camDevices.begin(), camDevices.end(), [&](auto& d) { return d.input == input; });
        selectedCam = static_cast<int>(it - camDevices.begin());
    }

    size_t runs() const { return scriptedEngineRuns().size() - runsBefore_; }
    std::vector<std::string> run(size_t i) const { return scriptedEngineRuns().at(runsBefore_ + i); }

    // True once the indicator has been shown and hidden again since index from. The entry at from
    // must be true and the latest entry false, with at least two entries from there on; from = 2
    // needs four entries.
    static bool frameShownSince(size_t from) {
        auto loading = feedback().loadingCopy();
        return loading.size() >= from + 2 && loading[from] && !loading.back();
    }

    static bool contains(const std::vector<std::string>& args, const std::string& arg) {
        return std::find(args.begin(), args.end(), arg) != args.end();
    }

    // Runs everything queued on the client thread so far, twice over (an end may queue a capture).
    static void settle() {
        clientLoop().runSync([] {});
        clientLoop().runSync([] {});
    }

    LogCapture log_;
    bool withMicrophone_ = true;
    size_t runsBefore_ = 0;
};

TEST_F(Pipeline, PreviewHidesTheIndicatorAtItsFirstFrameAndAStopEndsQuietly) {
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    ASSERT_TRUE(waitFor([] { return feedback().labelsCopy().size() >= 2; }, kBoundMs));
    // The first pair is N/A for both values, reported before any progress line. The scripted
    // progress then gives 30 fps and "N/A " as bitrate, since a preview has no bitrate.
    EXPECT_EQ(feedback().labelsCopy()[0], (std::pair<std::string, std::string>{"N/A", "N/A"}));
    EXPECT_EQ(feedback().labelsCopy()[1], (std::pair<std::string, std::string>{"30", "N/A "}));

    stop(2000);
    // The end handler reports running as false. Its arrival shows that the run's end has reached
    // the client.
    ASSERT_TRUE(waitFor([] { return !feedback().runningCopy().empty(); }, kBoundMs)) << "no end handler";
    settle();
    EXPECT_TRUE(feedback().warningsCopy().empty());
    EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{false});
    EXPECT_EQ(feedback().loadingCopy(), (std::vector<bool>{true, false})) << "shown once, hidden once";
    EXPECT_EQ(runs(), 1u);
    // Each line carries its own call site's line number, under the name the log's readers know.
    const std::string text = log_.text();
    const size_t startAt = text.find("capture: start capture");
    const size_t cameraAt = text.find("capture: camera: Scripted Camera");
    ASSERT_NE(startAt, std::string::npos) << text;
    ASSERT_NE(cameraAt, std::string::npos) << text;
    // Takes the text between the nearest "):" before a match and the next space; that text is the
    // call site's line number.
    auto lineNumber = [&](size_t at) {
        size_t colon = text.rfind("):", at);
        return text.substr(colon + 2, text.find(' ', colon) - colon - 2);
    };
    EXPECT_NE(lineNumber(startAt), lineNumber(cameraAt));
    EXPECT_TRUE(log_.contains("end capture(thread#"));
}

TEST_F(Pipeline, RunEndingBeforeItsFirstFrameShowsTheMessageAndHidesTheIndicator) {
    useCamera("no-camera-node");
    capture(nullptr);
    // The missing camera node makes the run fail before any frame. The indicator still gets its
    // hide, and the lost-camera message is shown once.
    ASSERT_TRUE(waitFor([] { return !feedback().runningCopy().empty(); }, kBoundMs)) << "no end handler";
    settle();
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{kCameraLostText});
    EXPECT_EQ(feedback().loadingCopy(), (std::vector<bool>{true, false}));
    EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{false});
    EXPECT_EQ(runs(), 1u) << "a failed preview is not restarted";
}

TEST_F(Pipeline, TheFirstClassifiableErrorOfTheRunIsShown) {
    // The scripted camera reports an unclassifiable error line and then a classifiable one. Both
    // are logged as last err, but only the classifiable one becomes the warning.
    useCamera("two-errors");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    stop(2000);
    ASSERT_TRUE(waitFor([] { return !feedback().warningsCopy().empty(); }, kBoundMs));
    settle();
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{kCameraFormatText});
    EXPECT_TRUE(log_.contains("last err: Something the client cannot name"));
    EXPECT_TRUE(log_.contains("last err: Could not set video options"));
}

TEST_F(Pipeline, PublishingFromARequestThreadThenStopComesBackToPreview) {
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    // capture is called off the client thread with an address that goes out of scope when the call
    // returns; the run must still carry that address.
    std::thread([] {
        std::string address = "rtmp://127.0.0.1:1935/live/key";
        capture(&address);
    }).join();
    ASSERT_TRUE(waitFor([this] { return runs() == 2 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    auto publishing = run(1);
    EXPECT_TRUE(contains(publishing, "rtmp://127.0.0.1:1935/live/key"))
        << "the copied address reaches the engine";
    EXPECT_TRUE(contains(publishing, "pulse"));
    EXPECT_TRUE(contains(publishing, "sine"));
    // Stopping the preview to start publishing must not report its end as not running, so the list
    // holds only the publishing run's true.
    EXPECT_EQ(feedback().runningCopy(), std::vector<bool>{true})
        << "the stopped preview's end leaves it alone";

    stop(2000);  // the Stop button
    // Stop brings back a preview run without flv output, and the running state returns to false.
    ASSERT_TRUE(waitFor([this] { return runs() == 3 && workerState() == WORKER_RUNNING; }, kBoundMs))
        << "the preview did not come back";
    settle();
    EXPECT_FALSE(contains(run(2), "flv"));
    EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(feedback().warningsCopy().empty());
    EXPECT_TRUE(log_.contains("start capture without publish"));
}

TEST_F(Pipeline, OnlyTheLastOfQuickCapturesStarts) {
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    std::string address = "rtmp://127.0.0.1:1935/live/key";
    // Two clicks handled by the GUI thread one after the other, before any stop has come back.
    clientLoop().runSync([&] {
        capture(&address);
        capture(nullptr);
    });
    ASSERT_TRUE(waitFor([this] { return runs() == 2 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    // Waits longer and drains again, so a delayed third run would be seen.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    settle();
    EXPECT_EQ(runs(), 2u);
    EXPECT_FALSE(contains(run(1), address)) << "the superseded publishing request never ran";
    EXPECT_TRUE(feedback().runningCopy().empty());
}

// While a run takes its time to stop, the captures that wait for it wait for its end notice: no retry
// loop, no flood of stop lines in the log (the log is the problem report).
TEST_F(Pipeline, CapturesWaitingForASlowStopWaitForItsEndWithoutRetrying) {
    useCamera("slow-stop");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    std::string address = "rtmp://127.0.0.1:1935/live/key";
    clientLoop().runSync([&] {
        capture(&address);
        capture(nullptr);
    });
    ASSERT_TRUE(waitFor([this] { return runs() == 2 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    EXPECT_EQ(runs(), 2u);
    EXPECT_FALSE(contains(run(1), address));
    // Upper bounds on repeated log lines while the slow camera stops. Waiting captures must not
    // add a line for each poll.
    EXPECT_LE(log_.count("stop state error"), 2u) << log_.text().substr(0, 3000);
    EXPECT_LE(log_.count("closing worker..."), 3u);
    EXPECT_LE(log_.count("superseded"), 2u);
}

// A camera change while publishing replaces the publishing run by a preview: Start comes back, Stop goes,
// and the preview's own failures are not taken for publishing ones.
TEST_F(Pipeline, ReplacingAPublishingRunByAPreviewBringsTheRunningStateDown) {
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    std::string address = "rtmp://127.0.0.1:1935/live/key";
    clientLoop().runSync([&] { capture(&address); });
    ASSERT_TRUE(waitFor([this] { return runs() == 2 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    ASSERT_TRUE(feedback().runningFlag.load());
    clientLoop().runSync([] { capture(nullptr); });  // the settings dialog's camera change
    ASSERT_TRUE(waitFor([this] { return runs() == 3 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    EXPECT_FALSE(contains(run(2), address));
    EXPECT_FALSE(feedback().runningFlag.load()) << "Start disabled and Stop enabled on a plain preview";
    EXPECT_EQ(feedback().runningCopy().back(), false);
}

// Where the window system offers no preview surface, no run asks for the preview output: the camera's
// run ends the loading indicator at its first frames, and publishing and Stop go as elsewhere.
TEST_F(Pipeline, WithoutAPreviewSurfaceRunsGoWithoutThePreviewOutput) {
    // The session is reopened with its third setting false, so runs are built without the preview
    // output; everything else is as in SetUp.
    openCaptureSession(feedback(), {glControlMessage, &firstFrameShown, false});
    // Preview messages are recorded for the whole process. Their count must not grow, because no
    // run has a preview output.
    const size_t messagesBefore = scriptedPreviewMessages().size();
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs)) << "the loading indicator stays";
    std::string address = "rtmp://127.0.0.1:1935/live/key";
    clientLoop().runSync([&] { capture(&address); });
    ASSERT_TRUE(waitFor([this] { return runs() == 2 && workerState() == WORKER_RUNNING; }, kBoundMs));
    // Entries from index 2 on belong to the broadcast run, which must show and hide its own
    // indicator.
    ASSERT_TRUE(waitFor([] { return frameShownSince(2); }, kBoundMs)) << "the broadcast's indicator stays";
    stop(2000);
    ASSERT_TRUE(waitFor([this] { return runs() == 3 && workerState() == WORKER_RUNNING; }, kBoundMs));
    settle();
    for (size_t i = 0; i < runs(); ++i) {
        EXPECT_FALSE(contains(run(i), "opengl")) << "run " << i;
        // Run 1 publishes, so the address is its only output. Runs 0 and 2 read the camera into
        // the null output.
        EXPECT_EQ(contains(run(i), "null"), i != 1) << "run " << i;
    }
    EXPECT_TRUE(contains(run(1), address));
    EXPECT_EQ(feedback().runningCopy(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(feedback().warningsCopy().empty());
    EXPECT_EQ(scriptedPreviewMessages().size(), messagesBefore);
}

TEST_F(Pipeline, AddressThatIsNotRtmpIsRefusedAndThePreviewGoesOn) {
    useCamera("frames");
    capture(nullptr);
    ASSERT_TRUE(waitFor([] { return frameShownSince(0); }, kBoundMs));
    // Each refused address gives one publish-start warning and starts no engine run, while the
    // running preview keeps going.
    for (std::string address : {"-y", "file:/tmp/castora-out.flv", ""})
        capture(&address);
    settle();
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>(3, kPublishStartText));
    EXPECT_EQ(workerState(), WORKER_RUNNING);
    EXPECT_EQ(runs(), 1u);
}

TEST_F(Pipeline, NoMicrophoneRefusesEvenAPreview) {
    withMicrophone_ = false;
    useCamera("frames");
    capture(nullptr);
    settle();
    // Without a microphone, capture refuses before any engine run starts. The loading indicator is
    // still shown and hidden once.
    EXPECT_EQ(feedback().warningsCopy(), std::vector<std::string>{"Микрофон не выбран"});
    EXPECT_EQ(feedback().loadingCopy(), (std::vector<bool>{true, false}));
    EXPECT_EQ(runs(), 0u);
}

}  // namespace
