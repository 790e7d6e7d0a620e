// SPDX-License-Identifier: GPL-3.0-or-later
// The client on emulated V4L2 cameras (tests/support/v4l2emu preloaded), driven like a user would under
// Xvfb: the catalogue finds the camera, the preview shows its picture, publishing reaches nginx-rtmp, and
// each camera fault ends with its message and a window that still works.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "castora/session/capture_monitor.h"
#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/ui_texts.h"
#include "command_output.h"
#include "emulated_cameras.h"
#include "gui_steps.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "platform/v4l2_cameras.h"
#include "worker/FFWorker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWaitMs = 30000;  // generous: software OpenGL and x264 share two cores with other tests
constexpr const char* kLaptopCard = "Integrated Camera: Integrated C";

class V4l2Client : public ::testing::Test {
protected:
    void SetUp() override {
        previousDir = fs::current_path();
        for (const char* name : {"DISPLAY", "PULSE_SERVER", "CASTORA_HOST", "CASTORA_CA_FILE",
                                 "CASTORA_DEMO_KEYS", "CASTORA_RTMP_BASE", "CASTORA_RTMP_RECORD_DIR"})
            ASSERT_FALSE(env(name).empty())
                << name
                << " is not set: the client tests need the Xvfb, PulseAudio, "
                   "demo-service and nginx-rtmp services (scripts/test starts them)";
        ASSERT_TRUE(v4l2emu::preloaded()) << v4l2emu::notPreloadedMessage();
        unsetenv("CASTORA_TEST_DEVICES");  // only the emulated cameras
        // The folder name holds the pid and the test's name, so parallel runs and each
        // parameterised case get their own folder; remove_all clears anything left there by an
        // earlier run.
        workDir = fs::path(::testing::TempDir()) /
                  ("castora-v4l2-client-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(workDir);
        fs::create_directories(workDir);
        // Relative paths resolve inside workDir from here on; TearDown goes back to previousDir.
        fs::current_path(workDir);
        ASSERT_TRUE(openLogFile((workDir / "nvcastora.log").string()));
        clientApplication();
        // The settings map and the device catalogue are emptied for each test, before the camera
        // probe is set.
        settingsMap.clear();
        resetDeviceCatalogue();
        cameras = std::make_unique<v4l2emu::EmulatedCameras>((workDir / "dev").string());
        // The catalogue scans the emulated cameras' folder instead of /dev, through the real system calls.
        const std::string folder = cameras->folder();
        // The lambda captures the folder by value, so the probe does not depend on the `cameras`
        // object. TearDown clears the probe before it destroys `cameras`.
        setDeviceProbe(
            {[folder] { return listV4l2Cameras(systemV4l2Io(), listVideoNodes(folder)); }, nullptr});
        // Each 50 ms the timer records the text of every visible message box in `boxes` and
        // accepts the box, so no modal warning blocks a test. It fires only while Qt events are
        // processed, as they are inside waitFor and QTest::qWait. It is created without a parent
        // and deleted in TearDown.
        boxWatcher = new QTimer();
        boxWatcher->setInterval(50);
        QObject::connect(boxWatcher, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (box && box->isVisible()) {
                    boxes.push_back(box->text().toStdString());
                    box->accept();
                }
            }
        });
        boxWatcher->start();
    }

    void TearDown() override {
        // endClient runs only if a test started a window; a test that failed in SetUp has none.
        if (window)
            endClient();
        window = nullptr;
        delete boxWatcher;
        setDeviceProbe({});
        cameras.reset();
        fs::current_path(previousDir);
    }

    // The settings text is written exactly as given, in binary mode so "\r\n" stays as passed; ""
    // gives an empty settings file. The window must be exposed before a test clicks or grabs the
    // screen.
    void startWindow(const std::string& settings) {
        std::ofstream(workDir / kSettingsFileName, std::ios::binary) << settings;
        window = startClient();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // Events are processed while the condition is polled, so the client and boxWatcher keep
    // running; it returns false on timeout.
    bool waitFor(std::function<bool()> condition, int ms = kWaitMs) { return QTest::qWaitFor(condition, ms); }

    // The emulated picture's yellow, cyan and magenta bars are all in the client area.
    bool showsColourBars() {
        ClientArea* c = window->clientArea();
        QPoint g = c->mapToGlobal(QPoint(0, 0));
        // The grab leaves out the bottom 80 pixels of the client area, and the loop leaves out the
        // rightmost 60 columns.
        QImage shot = c->screen()->grabWindow(0, g.x(), g.y(), c->width(), c->height() - 80).toImage();
        int yellow = 0, cyan = 0, magenta = 0, samples = 0;
        // Every 8th pixel is sampled in both directions. For an 800x600 area the grab is 800x520,
        // giving 93 columns × 65 rows = 6045 samples; each of the three colours then needs at
        // least 202 hits, since 202 × 30 > 6045.
        for (int y = 0; y < shot.height(); y += 8)
            for (int x = 0; x < shot.width() - 60; x += 8) {
                QRgb p = shot.pixel(x, y);
                int r = qRed(p), gr = qGreen(p), b = qBlue(p);
                ++samples;
                yellow += r > 180 && gr > 180 && b < 90;
                cyan += r < 90 && gr > 180 && b > 180;
                magenta += r > 180 && gr < 90 && b > 180;
            }
        // samples > 0 covers an empty grab, as when the area is no taller than 80 pixels.
        return samples > 0 && yellow * 30 > samples && cyan * 30 > samples && magenta * 30 > samples;
    }

    bool previewRunning() {
        // All three must hold: the worker runs, the loading dialog is gone, and the bars are
        // really on screen.
        return workerState() == WORKER_RUNNING && !window->loadingDialog()->isVisible() && showsColourBars();
    }

    // Idle and usable: no run, no loading dialog, Start on, Stop off, the button panel enabled.
    bool idleAndUsable() {
        return workerState() == WORKER_IDLE && !window->loadingDialog()->isVisible() &&
               window->startButton()->isEnabled() && !window->stopButton()->isEnabled() &&
               window->findChild<QWidget*>(ui::kIdPanel)->isEnabled();
    }

    // The first whitespace-separated word of CASTORA_DEMO_KEYS, or "" when it is unset. Tests use
    // it both as the pubKey setting and as the RTMP stream name.
    std::string key() {
        std::istringstream keys(env("CASTORA_DEMO_KEYS"));
        std::string k;
        keys >> k;
        return k;
    }

    // The whole log is read again on each call, so a search sees everything written up to that
    // moment.
    std::string log() {
        std::ifstream in(workDir / "nvcastora.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path workDir, previousDir;
    std::unique_ptr<v4l2emu::EmulatedCameras> cameras;
    MainWindow* window = nullptr;
    QTimer* boxWatcher = nullptr;
    std::vector<std::string> boxes;
};

// The first click on Start starts the preview; the second click, with the preview running,
// publishes.
TEST_F(V4l2Client, PreviewsAndPublishesTheCameraThroughV4l2) {
    const std::string node = cameras->add("laptop");
    startWindow("pubKey=" + key() + "\r\n");
    ASSERT_EQ(camList, std::vector<std::string>{kLaptopCard});

    window->startButton()->click();
    ASSERT_TRUE(waitFor([this] { return previewRunning(); })) << "no colour bars in the client area";
    EXPECT_NE(log().find("video params selected: 640x480@30, pixel_format='yuyv422'"), std::string::npos);

    const std::string url = env("CASTORA_RTMP_BASE") + "/" + key();
    window->startButton()->click();
    ASSERT_TRUE(waitFor([this] {
        return window->stopButton()->isEnabled() && workerState() == WORKER_RUNNING && showsColourBars();
    })) << "publishing did not start";
    // The live stream as the ingest serves it to a player.
    std::string probe =
        run("ffprobe -v error -rw_timeout 15000000 -show_entries stream=codec_name,width,height"
            " -of csv=p=0 '" +
            url + "'");
    EXPECT_NE(probe.find("h264,640,480"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    EXPECT_TRUE(showsColourBars()) << "the preview stops while publishing";

    window->stopButton()->click();
    EXPECT_TRUE(waitFor([this] { return window->startButton()->isEnabled() && previewRunning(); }))
        << "Stop did not return to the preview";
    // gtest evaluates the streamed message only when the check fails, and then `boxes` is not
    // empty, so front() has an element.
    EXPECT_TRUE(boxes.empty()) << boxes.front();
    EXPECT_NE(log().find("v4l2 node: " + node), std::string::npos);
}

// One camera fault: `faults` is passed to the emulator with the camera, and `text` is the one
// message box expected.
struct FaultCase {
    const char* name;
    const char* faults;
    const char* text;  // the warning; "" none and the preview runs
};

class V4l2ClientFault : public V4l2Client, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(V4l2ClientFault, ShowsItsTextAndLeavesTheWindowUsable) {
    const FaultCase& c = GetParam();
    cameras->add("laptop", c.faults);
    startWindow("");
    window->startButton()->click();
    // An empty `text` means the camera should still come up, perhaps late or dropping frames. The
    // preview must then appear, last 1.5 s more, and raise no box.
    if (!*c.text) {
        // Right after the click either the loading dialog shows or the preview already runs.
        EXPECT_TRUE(window->loadingDialog()->isVisible() || previewRunning());
        ASSERT_TRUE(waitFor([this] { return previewRunning(); })) << "no preview";
        QTest::qWait(1500);
        EXPECT_TRUE(previewRunning());
        EXPECT_TRUE(boxes.empty()) << boxes.front();
        return;
    }
    ASSERT_TRUE(waitFor([this] { return !boxes.empty() && idleAndUsable(); }))
        << "no message, or the window did not come back; boxes: " << boxes.size();
    // Exactly one box, holding the case's text, and after it no picture is left on screen.
    EXPECT_EQ(boxes, std::vector<std::string>{c.text});
    EXPECT_FALSE(showsColourBars());
}

INSTANTIATE_TEST_SUITE_P(Faults, V4l2ClientFault,
                         ::testing::Values(FaultCase{"Busy", "busy", kCameraBusyText},
                                           FaultCase{"FormatRefused", "refuse=all", kCameraFormatText},
                                           FaultCase{"SlowFirstFrame", "first-frame-ms=800", ""},
                                           FaultCase{"DroppedFrames", "drop-every=3", ""}),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             // Each case's name becomes the suffix of its test's name.
                             return std::string(info.param.name);
                         });

TEST_F(V4l2Client, UnpluggedWhilePublishingTellsTheUserAndNothingHangs) {
    const std::string node = cameras->add("laptop");
    startWindow("pubKey=" + key() + "\r\n");
    const fs::path recording = fs::path(env("CASTORA_RTMP_RECORD_DIR")) / (key() + ".flv");
    // The recording is removed first, so the size check below counts only this run's bytes.
    fs::remove(recording);
    window->startButton()->click();
    ASSERT_TRUE(waitFor([this] { return previewRunning(); }));
    window->startButton()->click();
    ASSERT_TRUE(waitFor([&] {
        return window->stopButton()->isEnabled() && workerState() == WORKER_RUNNING &&
               fs::exists(recording) && fs::file_size(recording) > 100000;
    })) << "publishing did not start";

    cameras->setFaults(node, "unplug-after=0");  // the cable comes out now
    // The node file disappearing within 5 s shows the emulator acted before the client's reaction
    // is checked.
    ASSERT_TRUE(waitFor([&] { return !fs::exists(node); }, 5000)) << "the emulator did not unplug the camera";
    ASSERT_TRUE(waitFor([this] { return !boxes.empty() && idleAndUsable(); }))
        << "the lost camera was not told or the window did not come back; boxes: " << boxes.size();
    EXPECT_EQ(boxes.front(), kCameraLostText);
    // The preview the publishing run's end brings back cannot open the camera either: told the same way.
    EXPECT_TRUE(waitFor([this] { return boxes.size() == 2 && idleAndUsable(); }, 10000)) << boxes.size();
    for (const auto& b : boxes)
        EXPECT_EQ(b, kCameraLostText);
    std::string probe =
        run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + recording.string() + "'");
    EXPECT_NE(probe.find("h264"), std::string::npos) << "what was published before is kept: " << probe;

    // Plugged in again, Start brings the picture back (a broadcast: the key is saved).
    cameras->setFaults(node, "");
    cameras->plug(node);
    // Clearing `boxes` makes the last check cover only what follows the new Start.
    boxes.clear();
    window->startButton()->click();
    EXPECT_TRUE(waitFor([this] { return previewRunning(); })) << "no preview after the camera came back";
    EXPECT_TRUE(boxes.empty());
}

}  // namespace
