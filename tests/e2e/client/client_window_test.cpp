// SPDX-License-Identifier: GPL-3.0-or-later
// The client as a user drives it: clicks on the real main window under Xvfb, with the test camera, the
// PulseAudio sine microphone, the demo service over HTTPS and nginx-rtmp.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSlider>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/microphone.h"
#include "castora/preview.h"
#include "castora/ui_texts.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"
#include "command_output.h"
#include "gui_steps.h"

namespace fs = std::filesystem;

namespace {

// Upper bound for every waitFor that gives no other limit: 30000 ms, or 30 s. qWaitFor returns as
// soon as its condition holds, so the full bound is spent only when a condition never comes true.
constexpr int kStartWaitMs = 30000;  // generous: software OpenGL and x264 share two cores with the tests

// Each test gets its own empty work folder as the current folder, a fresh log, cleared settings
// and device catalogue, and a 50 ms timer that records and accepts message boxes. The tests start
// the window with startWindow, drive its widgets, and poll the outcome with waitFor while the
// event loop keeps running.
class ClientWindow : public ::testing::Test {
protected:
    // The environment check comes first: a fatal failure in SetUp skips the test body, so a
    // missing service stops the test before any client code runs.
    void SetUp() override {
        for (const char* name :
             {"DISPLAY", "PULSE_SERVER", "CASTORA_TEST_MIC", "CASTORA_HOST", "CASTORA_CA_FILE",
              "CASTORA_DEMO_KEYS", "CASTORA_RTMP_BASE", "CASTORA_RTMP_RECORD_DIR"})
            ASSERT_FALSE(env(name).empty())
                << name
                << " is not set: the client tests need the Xvfb, PulseAudio, "
                   "demo-service and nginx-rtmp services (scripts/test starts them)";
        // The third argument 1 overwrites any value the variable already has, and the variable is
        // set before the client is created in this process.
        setenv("CASTORA_TEST_DEVICES", "1", 1);
        // The folder name joins the process id and the test name, so parallel test processes and
        // successive tests never share settings or log files.
        workDir = fs::path(::testing::TempDir()) /
                  ("castora-client-" + std::to_string(getpid()) + "-" +
                   ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears anything left from an earlier run with the same process id and test name, so the
        // settings file starts out absent.
        fs::remove_all(workDir);
        fs::create_directories(workDir);
        // Saved so TearDown can return to it; in between, the client finds its settings file in
        // the current folder, which is workDir.
        previousDir = fs::current_path();
        fs::current_path(workDir);
        // The log is opened before the client is created, so its start-up lines are in this test's
        // log, where readLogFromStart finds them.
        ASSERT_TRUE(openLogFile((workDir / "nvcastora.log").string()));
        clientApplication();
        // Each test starts from the process's start state, also when one process runs them all.
        settingsMap.clear();
        // A custom probe installed by an earlier test (a plugged-in or missing camera) must not
        // leak into this one.
        resetDeviceCatalogue();
        setDeviceProbe(DeviceProbe{});
        boxes.clear();
        // A timer and not a one-off check, because message boxes run their own modal loops. The
        // timer still fires inside those nested loops, so a box opened by a click is read and
        // closed while the click is still running. It has no parent and is deleted in TearDown.
        boxWatcher = new QTimer();
        boxWatcher->setInterval(50);
        QObject::connect(boxWatcher, &QTimer::timeout, [this] { closeBoxes(); });
        boxWatcher->start();
    }

    // endClient runs only when startWindow created a window. The current folder is restored last,
    // after the client has stopped using workDir.
    void TearDown() override {
        if (window)
            endClient();
        window = nullptr;
        delete boxWatcher;
        boxWatcher = nullptr;
        fs::current_path(previousDir);
    }

    // An empty string writes no file, so the client starts without settings. Otherwise the bytes
    // are written unchanged in binary mode, which keeps the "\r\n" line ends the tests pass. The
    // file is written before startClient so the client reads it at start.
    void startWindow(const std::string& settings = "") {
        if (!settings.empty())
            std::ofstream(workDir / kSettingsFileName, std::ios::binary) << settings;
        window = startClient();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    }

    // Every warning box is read and closed by the test, also inside other dialogs' loops.
    void closeBoxes() {
        // topLevelWidgets also returns hidden widgets. A box accepted on an earlier tick is no
        // longer visible, so it is never recorded twice.
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(w);
            if (!box || !box->isVisible())
                continue;
            // The close-while-on-air question is answered by the closing test that expects it.
            if (box->objectName() == ui::kIdQuitConfirm)
                continue;
            // A box with an address to copy keeps it in its informative text: read with the text.
            boxes.push_back(box->informativeText().isEmpty()
                                ? box->text().toStdString()
                                : (box->text() + "\n" + box->informativeText()).toStdString());
            // Accepting gives the code that showed the box the same result as pressing OK, so the
            // client carries on as if a user had confirmed.
            box->accept();
        }
    }

    // qWaitFor processes events between checks, so the client, its timers and boxWatcher keep
    // running while the test waits. It returns false once ms milliseconds pass without the
    // condition holding.
    bool waitFor(std::function<bool()> condition, int ms = kStartWaitMs) {
        return QTest::qWaitFor(condition, ms);
    }

    // The match is on the whole recorded text. A box with informative text must be looked up as
    // text, "\n" and informative text joined, as closeBoxes records it.
    bool hasBox(const std::string& text) {
        for (const std::string& b : boxes)
            if (b == text)
                return true;
        return false;
    }

    // Reads the screen pixels at the client area's global position, rather than asking the widget
    // to paint itself, so the result is what the display shows there.
    QImage clientShot() {
        ClientArea* c = window->clientArea();
        QPoint g = c->mapToGlobal(QPoint(0, 0));
        return c->screen()->grabWindow(0, g.x(), g.y(), c->width(), c->height()).toImage();
    }

    // grabWindow(0) grabs the whole screen. CASTORA_SCREENSHOT_DIR is created first if it does not
    // exist.
    void screenshot(const std::string& name) {
        QDir().mkpath(CASTORA_SCREENSHOT_DIR);
        window->screen()->grabWindow(0).save(
            QString::fromStdString(std::string(CASTORA_SCREENSHOT_DIR) + "/" + name + ".png"));
    }

    // The test pattern has saturated greens and blues that neither the logo nor the black background has.
    bool showsTestPattern(QRect area = QRect()) {
        // The default area leaves out the bottom 80 pixels; the loop leaves out the right-most 60.
        // The layout test puts the panel at the bottom and the slider and meter at the right edge.
        QImage shot = clientShot();
        if (area.isNull())
            area = QRect(0, 0, shot.width(), shot.height() - 80);
        // Samples every 8th pixel in each direction. With 1000 samples, at least 51 must be
        // coloured, since coloured * 20 must exceed 1000. An empty area gives no samples and
        // returns false.
        int coloured = 0, samples = 0;
        for (int y = area.top(); y < area.bottom(); y += 8)
            for (int x = area.left(); x < area.right() - 60; x += 8) {
                QRgb c = shot.pixel(x, y);
                ++samples;
                // A sample counts when green or blue is above 150 while red stays below 120.
                if ((qGreen(c) > 150 || qBlue(c) > 150) && qRed(c) < 120)
                    ++coloured;
            }
        return samples > 0 && coloured * 20 > samples;
    }

    // Samples of the client area taken while no run shows frames, between one run and the next.
    struct GapSamples {
        int taken = 0;
        // Counts the samples in which showsTestPattern found no pattern.
        int withoutPicture = 0;  // the logo or black instead of the last picture
    };

    // Samples every 10 ms until the timer is dropped.
    std::unique_ptr<QTimer> watchGaps(GapSamples& samples) {
        auto timer = std::make_unique<QTimer>();
        timer->setInterval(10);
        QObject::connect(timer.get(), &QTimer::timeout, [this, &samples] {
            // While a run is up and has shown its first frame, the tick is skipped, so only the
            // time between one run and the next is counted. firstFrameShown is an atomic flag and
            // is read with load().
            if (workerState() == WORKER_RUNNING && firstFrameShown.load())
                return;
            ++samples.taken;
            if (!showsTestPattern())
                ++samples.withoutPicture;
        });
        timer->start();
        return timer;
    }

    // All three must hold: the worker is running, the loading dialog is gone and the pattern is on
    // screen. Being true therefore means frames have actually reached the display.
    bool previewRunning() {
        return workerState() == WORKER_RUNNING && !window->loadingDialog()->isVisible() && showsTestPattern();
    }

    // The first Start only opens the preview and relabels the button for publishing; a second
    // click on the same button publishes.
    void firstStart() {
        window->startButton()->click();
        EXPECT_EQ(window->startButton()->text().toStdString(), ui::kStartPublish);
        ASSERT_TRUE(waitFor([this] { return previewRunning(); })) << "no preview after the first Start";
    }

    // Takes the first whitespace-separated word of CASTORA_DEMO_KEYS; the rest of the list is not
    // used here.
    std::string validKey() {
        std::istringstream keys(env("CASTORA_DEMO_KEYS"));
        std::string key;
        keys >> key;
        return key;
    }

    fs::path workDir, previousDir;
    // Null until startWindow succeeds; TearDown uses it to decide whether endClient must run.
    MainWindow* window = nullptr;
    QTimer* boxWatcher = nullptr;
    // Texts of all boxes closed by closeBoxes, in the order they were shown; only SetUp clears it.
    std::vector<std::string> boxes;
};

TEST_F(ClientWindow, StartUpShowsIdleWindowAndTheMachineLine) {
    startWindow();
    EXPECT_EQ(window->windowTitle().toStdString(), ui::kMainTitle);
    EXPECT_EQ(window->startButton()->text().toStdString(), ui::kStart);
    EXPECT_TRUE(window->startButton()->isEnabled());
    EXPECT_FALSE(window->stopButton()->isEnabled());
    EXPECT_FALSE(window->fpsLabel()->isVisible());
    EXPECT_FALSE(window->bitrateLabel()->isVisible());
    EXPECT_FALSE(window->loadingDialog()->isVisible());
    EXPECT_TRUE(window->levelMeter()->isVisible());
    std::string log;
    readLogFromStart(log);
    // The checks match the start of each log line up to the opening quote, so any value after the
    // quote is accepted.
    EXPECT_NE(log.find("WinMain: Start APP, compile at='"), std::string::npos) << log.substr(0, 400);
    EXPECT_NE(log.find("windows version: '"), std::string::npos);

    // The layout: panel bottom-left, labels top-right, slider and meter bottom-right, also at the minimum.
    window->resize(300, 300);
    // 300×300 is below the window's minimum, so after the resize settles the width stays at 400 or
    // more.
    QTest::qWait(200);
    EXPECT_GE(window->width(), 400);
    for (QSize size : {QSize(400, 400), QSize(900, 700)}) {
        window->resize(size);
        ASSERT_TRUE(waitFor([&] { return window->size() == size; }, 3000));
        ClientArea* c = window->clientArea();
        QWidget* panel = c->findChild<QWidget*>(ui::kIdPanel);
        // QRect::bottom() is top + height - 1, so the panel's bottom-left corner sits on the last
        // pixel row of the client area.
        EXPECT_EQ(panel->geometry().bottomLeft(), QPoint(0, c->height() - 1));
        // right() is x + width - 1, so a right edge at width - 11 leaves a 10-pixel margin.
        EXPECT_EQ(window->fpsLabel()->geometry().right(), c->width() - 11);
        // The slider's left edge is 30 pixels from the client area's right edge, and the meter's
        // is 50, so the meter sits to the left of the slider.
        EXPECT_EQ(window->volumeSlider()->x(), c->width() - 30);
        EXPECT_EQ(window->levelMeter()->x(), c->width() - 50);
        EXPECT_EQ(window->levelMeter()->height(), window->volumeSlider()->height());
    }
    screenshot("idle");

    bool shown = false;
    // The callback returns false until the dialog it looks for is visible, then handles it and
    // returns true. It is registered before the trigger because the modal dialog is handled while
    // trigger() is still running. shown is checked right after trigger() returns.
    whenReady([&] {
        auto* about = visibleDialog<AboutDialog>(ui::kIdAboutDialog);
        if (!about)
            return false;
        shown = true;
        screenshot("about");
        about->findChild<QPushButton*>(ui::kIdAboutOk)->click();
        return true;
    });
    window->findChild<QAction*>(ui::kIdMenuAbout)->trigger();
    EXPECT_TRUE(shown);
}

TEST_F(ClientWindow, FirstStartShowsThePreviewAndFigures) {
    startWindow();
    window->startButton()->click();
    // Right after the click, either the loading dialog is up or the worker is already running. The
    // test accepts both, since a fast start may skip what the user would see.
    EXPECT_TRUE(window->loadingDialog()->isVisible() || workerState() == WORKER_RUNNING);
    ASSERT_TRUE(waitFor([this] { return previewRunning(); })) << "no test pattern in the client area";
    EXPECT_FALSE(window->loadingDialog()->isVisible()) << "the loading dialog stays after the first frame";
    EXPECT_TRUE(window->fpsLabel()->isVisible());
    EXPECT_TRUE(window->bitrateLabel()->isVisible());
    EXPECT_TRUE(waitFor([this] { return window->fpsLabel()->text().toStdString() != ui::kNotAvailable; }))
        << "the statistics labels never showed figures";
    EXPECT_TRUE(window->startButton()->isEnabled()) << "Start stays enabled in preview";
    EXPECT_FALSE(window->stopButton()->isEnabled());
    screenshot("preview");

    // A larger window gets a larger picture with the following frames.
    QImage before = clientShot();
    window->resize(window->width() + 300, window->height() + 200);
    // Waits until the area has grown by the full 300 pixels before checking the picture.
    ASSERT_TRUE(waitFor([&] { return window->clientArea()->width() >= before.width() + 300; }, 3000));
    EXPECT_TRUE(waitFor([&] {
        ClientArea* c = window->clientArea();
        // The region starts 260 pixels from the new right edge. With a width at least 300 larger,
        // it lies at least 40 pixels beyond the old width, so only a grown picture can fill it.
        return showsTestPattern(QRect(c->width() - 260, 20, 180, c->height() / 2));
    })) << "the picture did not grow with the window";
    screenshot("preview-resized");
}

TEST_F(ClientWindow, KeyDialogRefusesShortKeysAndAValidKeyPublishes) {
    startWindow();
    firstStart();
    const std::string key = validKey();
    // The expected recording is named after the stream key. Removing it first makes the size check
    // see this run's data only.
    const fs::path recording = fs::path(env("CASTORA_RTMP_RECORD_DIR")) / (key + ".flv");
    fs::remove(recording);

    // Step 0 types the keys that must be refused. Step 1 waits for the refusal box and then
    // submits the valid key.
    int step = 0;
    whenReady([&] {
        auto* dialog = visibleDialog<PubKeyDialog>(ui::kIdPubKeyDialog);
        if (!dialog)
            return false;
        auto* edit = dialog->findChild<QLineEdit*>(ui::kIdPubKeyEdit);
        auto* ok = dialog->findChild<QPushButton*>(ui::kIdPubKeyOk);
        if (step == 0) {
            // 14 characters are typed, but the field keeps only kKeyMaxLength of them.
            edit->setText("12345678901234");
            EXPECT_EQ(edit->text().size(), ui::kKeyMaxLength) << "more than 10 characters cannot be typed";
            edit->setText("1234");
            step = 1;
            ok->click();  // "Введите код", the dialog stays
            return false;
        }
        // boxWatcher fires inside the dialog's loop, so the refusal box is recorded while the
        // dialog stays open.
        if (!hasBox(ui::kEnterKey))
            return false;
        screenshot("key-dialog");
        edit->setText(QString::fromStdString(key));
        ok->click();
        return true;
    });
    GapSamples toPublishing;
    // Sampling starts before the click, so the whole switch from the preview to publishing is
    // watched.
    auto watcher = watchGaps(toPublishing);
    window->startButton()->click();
    EXPECT_TRUE(hasBox(ui::kEnterKey));
    // The accepted key is checked twice: in the configuration in memory and as a line in the
    // settings file on disk.
    EXPECT_EQ(copyAppConfig().pubKey, key);
    EXPECT_NE(readFile(workDir / kSettingsFileName).find("pubKey=" + key), std::string::npos);

    ASSERT_TRUE(waitFor([&] {
        return !window->startButton()->isEnabled() && window->stopButton()->isEnabled() &&
               !window->loadingDialog()->isVisible() && workerState() == WORKER_RUNNING;
    })) << "publishing did not start; boxes: "
        << boxes.size();
    // Over 200000 bytes in the recording means stream data, not just a header, reached the server.
    ASSERT_TRUE(waitFor([&] { return fs::exists(recording) && fs::file_size(recording) > 200000; }))
        << "nothing reached nginx-rtmp at " << recording;
    EXPECT_TRUE(showsTestPattern()) << "the preview stops while publishing";
    // On air: the mark with its clock, and the frame rate with its unit.
    QLabel* onAir = window->onAirLabel();
    EXPECT_TRUE(onAir->isVisible()) << "no on-air mark while publishing";
    EXPECT_TRUE(onAir->text().startsWith(QString::fromUtf8(ui::kOnAir))) << onAir->text().toStdString();
    const QString onAirAt = onAir->text();
    // The on-air text carries a clock, so it must change within 5 s.
    EXPECT_TRUE(waitFor([&] { return onAir->text() != onAirAt; }, 5000))
        << "the time on air stands at " << onAirAt.toStdString();
    EXPECT_TRUE(waitFor([&] { return window->fpsLabel()->text().endsWith(" fps"); }, 5000))
        << "the frame rate without its unit: " << window->fpsLabel()->text().toStdString();
    screenshot("publishing");
    watcher.reset();
    EXPECT_GT(toPublishing.taken, 0) << "no sample of the switch from the preview to publishing";
    EXPECT_EQ(toPublishing.withoutPicture, 0)
        << "the picture went blank between the preview and publishing in " << toPublishing.withoutPicture
        << " of " << toPublishing.taken << " samples";

    GapSamples toPreview;
    watcher = watchGaps(toPreview);
    window->stopButton()->click();
    EXPECT_FALSE(window->stopButton()->isEnabled());
    ASSERT_TRUE(waitFor([&] {
        return window->startButton()->isEnabled() && !window->stopButton()->isEnabled() && previewRunning();
    })) << "Stop did not return to the preview";
    watcher.reset();
    EXPECT_EQ(toPreview.withoutPicture, 0)
        << "the picture went blank between publishing and the preview in " << toPreview.withoutPicture
        << " of " << toPreview.taken << " samples";
    std::printf("picture samples between runs: %d to publishing, %d back to the preview\n",
                toPublishing.taken, toPreview.taken);
    // The only expected box is the earlier refusal of the short key; any other means Stop reported
    // something.
    EXPECT_TRUE(boxes.size() == 1) << "unexpected message after Stop: " << boxes.back();
    EXPECT_FALSE(window->onAirLabel()->isVisible()) << "the on-air mark stays after Stop";

    // ffprobe prints one line per stream. The recording must hold an h264 video stream and an aac
    // audio stream.
    std::string probe = run("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" +
                            recording.string() + "'");
    EXPECT_NE(probe.find("h264"), std::string::npos) << probe;
    EXPECT_NE(probe.find("aac"), std::string::npos) << probe;
    screenshot("preview-after-stop");
}

TEST_F(ClientWindow, RefusedKeyShowsTheServiceTextAndIsForgottenInMemoryOnly) {
    // The key is stored in the settings file, so the Start below publishes without asking and the
    // service refuses the key.
    startWindow("pubKey=wrongkey99\r\n");
    firstStart();
    window->startButton()->click();
    ASSERT_TRUE(waitFor([&] { return !boxes.empty(); })) << "no message for a refused key";
    // boxes.front() is the first box shown, the service's refusal text, compared in full.
    EXPECT_EQ(boxes.front(), "Неверный ключ публикации");
    EXPECT_TRUE(
        waitFor([&] { return window->startButton()->isEnabled() && !window->stopButton()->isEnabled(); }));
    // After the refusal the key is cleared in memory, but the settings file keeps it unchanged.
    EXPECT_EQ(copyAppConfig().pubKey, "");
    EXPECT_NE(readFile(workDir / kSettingsFileName).find("pubKey=wrongkey99"), std::string::npos);
    EXPECT_TRUE(waitFor([&] { return previewRunning(); })) << "the preview does not go on";

    // The next Start asks for a key.
    bool asked = false;
    whenReady([&] {
        auto* dialog = visibleDialog<PubKeyDialog>(ui::kIdPubKeyDialog);
        if (!dialog)
            return false;
        asked = true;
        dialog->findChild<QPushButton*>(ui::kIdPubKeyClose)->click();
        return true;
    });
    window->startButton()->click();
    EXPECT_TRUE(asked);
}

TEST_F(ClientWindow, ReportUploadsTheLogAndThanks) {
    ASSERT_FALSE(env("CASTORA_DEMO_REPORTS_DIR").empty());
    startWindow();
    // Counts the entries in the reports folder before and after; one upload must add exactly one
    // entry.
    size_t before =
        std::distance(fs::directory_iterator(env("CASTORA_DEMO_REPORTS_DIR")), fs::directory_iterator());
    window->findChild<QAction*>(ui::kIdMenuReport)->trigger();
    ASSERT_TRUE(waitFor([&] { return hasBox("Спасибо!"); })) << "no thanks";
    EXPECT_FALSE(window->loadingDialog()->isVisible());
    size_t after =
        std::distance(fs::directory_iterator(env("CASTORA_DEMO_REPORTS_DIR")), fs::directory_iterator());
    EXPECT_EQ(after, before + 1);
}

TEST_F(ClientWindow, SettingsDialogListsDevicesAndSavesAnEmptyKey) {
    startWindow("pubKey=castor0001\r\n");
    QStringList cams, mics;
    whenReady([&] {
        auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
        if (!dialog)
            return false;
        // The lists are copied inside the callback; the test checks them after the dialog has
        // closed.
        cams = entries(dialog->findChild<QComboBox*>(ui::kIdCamList));
        mics = entries(dialog->findChild<QComboBox*>(ui::kIdMicList));
        auto* key = dialog->findChild<QLineEdit*>(ui::kIdSettingsKey);
        EXPECT_EQ(key->text().toStdString(), "castor0001");
        // Clearing the field and closing the dialog saves the empty key, which leaves a bare
        // "pubKey=" line in the file.
        key->clear();
        screenshot("settings");
        dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
        return true;
    });
    window->findChild<QPushButton*>(ui::kIdSettings)->click();
    EXPECT_TRUE(cams.contains("Castora Test Camera")) << cams.join(",").toStdString();
    EXPECT_TRUE(mics.contains("Castora Sine Microphone")) << mics.join(",").toStdString();
    EXPECT_EQ(copyAppConfig().pubKey, "");
    EXPECT_NE(readFile(workDir / kSettingsFileName).find("pubKey=\r\n"), std::string::npos);
}

// A camera and a microphone that appear while the client runs are offered the next time the settings
// open; the camera in use stays selected although it moved in the list.
TEST_F(ClientWindow, SettingsDialogOffersDevicesPluggedInWhileRunning) {
    // The probe holds a copy of the shared pointer, so cameras pushed onto the vector later are
    // returned by the next probe.
    auto cameras = std::make_shared<std::vector<V4l2Camera>>();
    setDeviceProbe(DeviceProbe{[cameras] { return *cameras; }, nullptr});
    startWindow("cam=Castora Test Camera\r\n");
    firstStart();
    // Opens the settings, copies both lists and the selected camera, and closes the dialog. The
    // click returns only once the callback has finished.
    auto listed = [&] {
        QStringList cams, mics;
        QString selected;
        whenReady([&] {
            auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
            if (!dialog)
                return false;
            auto* camBox = dialog->findChild<QComboBox*>(ui::kIdCamList);
            cams = entries(camBox);
            mics = entries(dialog->findChild<QComboBox*>(ui::kIdMicList));
            selected = camBox->currentText();
            dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
            return true;
        });
        window->findChild<QPushButton*>(ui::kIdSettings)->click();
        return std::make_tuple(cams, mics, selected);
    };
    auto [camsBefore, micsBefore, selectedBefore] = listed();
    EXPECT_EQ(camsBefore, QStringList{"Castora Test Camera"});

    V4l2Camera plugged;
    plugged.path = "/dev/video-plugged";
    plugged.card = "Plugged Camera";
    CameraFormat format;
    format.supported = true;
    format.caps = VideoCaps{"yuyv422", 640, 480, 640, 480, 30, 30};
    plugged.formats.push_back(format);
    cameras->push_back(plugged);
    // On success pactl prints the new module's index, a number. The test checks that the output
    // starts with a digit.
    const std::string module =
        run("pactl load-module module-remap-source master=castora_null.monitor source_name=castora_plugged "
            "source_properties=device.description=Plugged");
    ASSERT_FALSE(module.empty() || !std::isdigit(static_cast<unsigned char>(module[0])))
        << "no source plugged into the sound server: " << module;
    auto [camsAfter, micsAfter, selectedAfter] = listed();
    // The module is unloaded right after the listing, before the checks below, so later tests
    // never see the extra source.
    run("pactl unload-module " + module);
    // The plugged camera comes first. The selected camera is checked separately because its
    // position in the list changed.
    EXPECT_EQ(camsAfter, (QStringList{"Plugged Camera", "Castora Test Camera"}));
    EXPECT_EQ(selectedAfter.toStdString(), "Castora Test Camera") << "the camera in use lost its selection";
    EXPECT_TRUE(micsAfter.contains("Plugged")) << micsAfter.join(",").toStdString();
    EXPECT_EQ(micsAfter.size(), micsBefore.size() + 1) << micsAfter.join(",").toStdString();
    EXPECT_EQ(getDevice(DEVICE_CAMERA), "Castora Test Camera");
    EXPECT_TRUE(previewRunning()) << "the preview did not go on";
}

// The key is hidden in both dialogs until the toggle shows it; the toggle hides it again.
TEST_F(ClientWindow, KeyFieldsHideTheKeyUntilShown) {
    startWindow("pubKey=castor0001\r\n");
    struct Field {
        const char* dialog;
        const char* edit;
    };
    for (Field field :
         {Field{ui::kIdSettingsDialog, ui::kIdSettingsKey}, Field{ui::kIdPubKeyDialog, ui::kIdPubKeyEdit}}) {
        SCOPED_TRACE(field.dialog);
        bool seen = false;
        whenReady([&] {
            QDialog* dialog = visibleDialog<QDialog>(field.dialog);
            if (!dialog)
                return false;
            seen = true;
            auto* edit = dialog->findChild<QLineEdit*>(field.edit);
            auto* toggle = edit->findChild<QAction*>(ui::kIdShowKey);
            EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            // In password mode displayText shows the mask, not the key, so the two strings differ
            // for a non-empty key.
            EXPECT_NE(edit->displayText(), edit->text());
            EXPECT_TRUE(toggle != nullptr);
            if (toggle) {
                toggle->trigger();
                EXPECT_EQ(edit->echoMode(), QLineEdit::Normal);
                EXPECT_EQ(toggle->toolTip().toStdString(), ui::kHideKey);
                toggle->trigger();
                EXPECT_EQ(edit->echoMode(), QLineEdit::Password);
            }
            // Ends the dialog's modal loop with result code 2.
            dialog->done(2);
            return true;
        });
        if (std::string(field.dialog) == ui::kIdSettingsDialog) {
            window->findChild<QPushButton*>(ui::kIdSettings)->click();
        } else {
            // This dialog is built directly. The key is set so the field is not empty; with an
            // empty field, text and displayText would both be empty and could not differ.
            PubKeyDialog dialog(window);
            dialog.findChild<QLineEdit*>(ui::kIdPubKeyEdit)->setText("castor0001");
            dialog.exec();
        }
        EXPECT_TRUE(seen);
    }
}

// The about box names the version and the licence; with no browser the pages' buttons give the address.
TEST_F(ClientWindow, AboutBoxShowsVersionAndLicenceAndTheAddressWhenNoBrowserOpens) {
    setenv("BROWSER", "false", 1);  // the opener's only browser fails, as on a desktop without one
    unsetenv("XDG_CURRENT_DESKTOP");
    startWindow();
    QString version, licence;
    whenReady([&] {
        auto* about = visibleDialog<AboutDialog>(ui::kIdAboutDialog);
        if (!about)
            return false;
        version = about->findChild<QLabel*>(ui::kIdAboutVersion)->text();
        licence = about->findChild<QLabel*>(ui::kIdAboutLicence)->text();
        about->findChild<QPushButton*>(ui::kIdSite)->click();
        // waitFor processes events inside the callback, so boxWatcher can record the box the
        // failed opener shows.
        if (!waitFor([&] { return !boxes.empty(); }, 20000))
            ADD_FAILURE() << "no message when no browser opens the page";
        about->findChild<QPushButton*>(ui::kIdAboutOk)->click();
        return true;
    });
    window->findChild<QAction*>(ui::kIdMenuAbout)->trigger();
    EXPECT_TRUE(version.contains(QRegularExpression("[0-9]+\\.[0-9]+\\.[0-9]+"))) << version.toStdString();
    EXPECT_TRUE(licence.contains("GPL-3.0-or-later")) << licence.toStdString();
    ASSERT_FALSE(boxes.empty());
    // The box keeps the address in its informative text, so the recorded text is the message, a
    // newline and the service address.
    EXPECT_EQ(boxes.front(), std::string(ui::kNoBrowser) + "\nhttps://" + copyAppConfig().host);
}

// A dark theme whose disabled text matches the enabled text: the window still tells them apart.
TEST_F(ClientWindow, DisabledButtonsLookDisabledInADarkTheme) {
    const QPalette saved = QApplication::palette();
    QPalette dark;
    // The disabled group gets the same 0xee text colour as the others. Any difference the test
    // finds must come from the window itself.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Window, QColor(0x24, 0x24, 0x24));
        dark.setColor(group, QPalette::Button, QColor(0x35, 0x35, 0x35));
        dark.setColor(group, QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
        for (auto role : {QPalette::WindowText, QPalette::ButtonText, QPalette::Text})
            dark.setColor(group, role, QColor(0xee, 0xee, 0xee));
    }
    QApplication::setPalette(dark);
    startWindow();
    // The brightest text pixel of each button: enabled Start against disabled Stop.
    auto brightest = [](QWidget* w) {
        const QImage image = w->grab().toImage();
        int most = 0;
        for (int y = 4; y < image.height() - 4; ++y)
            for (int x = 4; x < image.width() - 4; ++x)
                most = std::max(most, qGray(image.pixel(x, y)));
        return most;
    };
    const int enabled = brightest(window->startButton()), disabled = brightest(window->stopButton());
    // The application palette is restored before the checks, so later tests start from the saved
    // palette.
    QApplication::setPalette(saved);
    // The enabled text must be at least 40 grey levels brighter than the disabled text.
    EXPECT_GE(enabled - disabled, 40) << "enabled text " << enabled << ", disabled text " << disabled;
}

// The current folder holds the settings file but every user can write it: a neighbour could have put
// the file there or could swap it. Nothing is loaded from it, the window says so once, and a later save
// does not write the key into it (nor says it again).
TEST_F(ClientWindow, ASettingsFolderOthersCanWriteIsRefusedAndSaidOnce) {
    std::ofstream(workDir / kSettingsFileName, std::ios::binary) << "pubKey=castor0001\r\n";
    // perms::all is 0777, which lets others write to the folder.
    fs::permissions(workDir, fs::perms::all);
    startWindow();
    const std::string folder = fs::current_path().string();  // the test's work folder, as the client sees it
    // The message's first placeholder is filled with the folder path, giving the exact text the
    // box must show.
    const std::string said =
        QString::fromUtf8(ui::kSettingsFolderUnsafe).arg(QString::fromStdString(folder)).toStdString();
    EXPECT_TRUE(waitFor([&] { return hasBox(said); })) << "no warning about the settings folder";
    EXPECT_EQ(copyAppConfig().pubKey, "") << "a key was loaded from a folder others can write";

    whenReady([&] {
        auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
        if (!dialog)
            return false;
        dialog->findChild<QLineEdit*>(ui::kIdSettingsKey)->setText("castor0002");
        dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
        return true;
    });
    window->findChild<QPushButton*>(ui::kIdSettings)->click();
    QTest::qWait(500);  // time for a second box to show, if one were coming
    // A second mention of the refused folder, after the save below, would raise this count to 2.
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), said), 1)
        << "the refused folder was not said exactly once";
    EXPECT_FALSE(hasBox(strerror(EPERM))) << "the refusal also came as a bare system error";
    EXPECT_EQ(copyAppConfig().pubKey, "castor0002") << "the new key still holds for this run";
    // The file is compared byte for byte: the new key must not have been written into it.
    EXPECT_EQ(readFile(workDir / kSettingsFileName), "pubKey=castor0001\r\n");
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find("config folder refused: '" + folder + "' is writable by other users"),
              std::string::npos)
        << log;
    // Restores owner-only permissions (0700) on the folder.
    fs::permissions(workDir, fs::perms::owner_all);
}

TEST_F(ClientWindow, SliderReleaseSetsTheSourceVolumeAndTheMeterFollowsTheSine) {
    run("pactl set-source-volume castora_sine 80%");
    startWindow();
    QSlider* slider = window->volumeSlider();
    // The slider runs opposite to the volume: 80 % gives 20, and 30 below gives 70 %.
    EXPECT_EQ(slider->value(), 20) << "80 % puts the thumb one fifth from the top";

    slider->setValue(30);
    // Pressing and releasing the slider stands for a release; the volume is set on release, not
    // while the thumb moves.
    slider->setSliderDown(true);
    slider->setSliderDown(false);  // the release
    EXPECT_NE(run("pactl get-source-volume castora_sine").find(" 70%"), std::string::npos);

    slider->setFocus();
    // One key step moves the source from 70 % to 71 %.
    QTest::keyClick(slider, Qt::Key_Up);  // one step up: louder, once
    EXPECT_TRUE(waitFor(
        [] { return run("pactl get-source-volume castora_sine").find(" 71%") != std::string::npos; }, 3000));

    LevelMeter* meter = window->levelMeter();
    ASSERT_TRUE(waitFor([&] { return meter->peak() > 0.1f; }, 5000)) << "the meter never moved";
    QImage shot = meter->grab().toImage();
    // The exact colour values are expected at the bottom row and at row 1, once the peak is above
    // 0.1.
    EXPECT_EQ(QColor(shot.pixel(shot.width() / 2, shot.height() - 2)), QColor(0, 255, 0))
        << "no bar at the bottom";
    EXPECT_EQ(QColor(shot.pixel(shot.width() / 2, 1)), QColor(3, 33, 77))
        << "the sine does not reach full scale";
    // Restores 100 % on the shared source for the tests that follow.
    run("pactl set-source-volume castora_sine 100%");
}

// A source boosted above 100 % shows the thumb at the top, and releasing it there changes nothing; each
// failing step of a volume operation has its own log line.
TEST_F(ClientWindow, BoostedMicrophoneKeepsItsVolumeUntilTheThumbMoves) {
    run("pactl set-source-volume castora_sine 150%");
    startWindow();
    QSlider* slider = window->volumeSlider();
    // Any volume above 100 % puts the slider at 0; here 150 % gives 0.
    EXPECT_EQ(slider->value(), 0) << "150 % is the top of the scale, not 50 %";
    slider->setSliderDown(true);
    slider->setSliderDown(false);  // released where it was
    EXPECT_NE(run("pactl get-source-volume castora_sine").find(" 150%"), std::string::npos)
        << "a release without a move lowered the volume";
    // Value 10 on the slider sets 90 %.
    slider->setValue(10);
    slider->setSliderDown(true);
    slider->setSliderDown(false);
    EXPECT_NE(run("pactl get-source-volume castora_sine").find(" 90%"), std::string::npos);

    // An unknown microphone name makes micLevel return 0 and log the missing mixer.
    EXPECT_EQ(micLevel("No Such Microphone", -1), 0);
    const std::string server = env("PULSE_SERVER");
    // The sound server address points to a socket that does not exist, so opening the mixer fails.
    // The saved address is put back right after.
    setenv("PULSE_SERVER", "unix:/nonexistent/castora-no-pulse", 1);
    EXPECT_EQ(micLevel("Castora Sine Microphone", 40), 0);
    setenv("PULSE_SERVER", server.c_str(), 1);
    std::string log;
    readLogFromStart(log);
    EXPECT_NE(log.find("micLevel: mixer not found: 'No Such Microphone'"), std::string::npos) << log;
    EXPECT_NE(log.find("getMixerByName: mixerOpen: "), std::string::npos) << log;
    run("pactl set-source-volume castora_sine 100%");
}

// A second camera that cannot be opened: choosing it restarts the capture, the failed run shows its
// message and does not leave the loading dialog up; choosing the test camera again brings the preview back.
TEST_F(ClientWindow, CameraChangeRestartsThePreviewAndAFailedStartHidesLoading) {
    V4l2Camera missing;
    // The path lies in the test's empty folder and no file exists there, so opening this camera
    // fails.
    missing.path = (workDir / "video-missing").string();
    missing.card = "Missing Camera";
    CameraFormat format;
    format.supported = true;
    format.caps = VideoCaps{"yuyv422", 640, 480, 640, 480, 30, 30};
    missing.formats.push_back(format);
    setDeviceProbe(DeviceProbe{[missing] { return std::vector<V4l2Camera>{missing}; }, nullptr});
    startWindow("cam=Castora Test Camera\r\n");
    firstStart();

    int step = 0;
    bool failedCleanly = false;
    whenReady([&] {
        auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
        if (!dialog)
            return false;
        auto* cams = dialog->findChild<QComboBox*>(ui::kIdCamList);
        if (step == 0) {
            step = 1;
            // Choosing the missing camera starts a run that fails. The callback returns false so
            // it is called again once that run has ended.
            choose(cams, "Missing Camera");
            return false;
        }
        // The failed run has ended: its message was shown and the loading dialog is gone.
        if (boxes.empty() || workerState() != WORKER_IDLE || window->loadingDialog()->isVisible())
            return false;
        // The panel must be usable again after the failed run.
        failedCleanly = window->findChild<QWidget*>(ui::kIdPanel)->isEnabled();
        screenshot("camera-failed");
        choose(cams, "Castora Test Camera");
        dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
        return true;
    });
    window->findChild<QPushButton*>(ui::kIdSettings)->click();
    // The plugged-in list is removed once the dialog is closed; the test camera was already chosen
    // inside the callback.
    setDeviceProbe(DeviceProbe{});
    EXPECT_TRUE(failedCleanly) << "the button panel stayed disabled after the failed start";
    EXPECT_TRUE(waitFor([this] { return previewRunning(); })) << "the test camera did not come back";
    EXPECT_NE(readFile(workDir / kSettingsFileName).find("cam=Castora Test Camera"), std::string::npos);
}

// Every label fits the longest text it can show at the font in use, and the meter is a visible bar.
TEST_F(ClientWindow, LabelsFitTheirLongestTexts) {
    startWindow();
    auto* loadingText = window->loadingDialog()->findChild<QLabel*>(ui::kIdLoadingText);
    ASSERT_NE(loadingText, nullptr);
    EXPECT_GE(loadingText->width(), loadingText->sizeHint().width()) << "the loading text is cut";
    EXPECT_LE(loadingText->geometry().right(), window->loadingDialog()->width());
    // Each label is given its longest text, measured against its size hint, and then set back to
    // the not-available text.
    for (auto [label, text] : {std::pair{window->bitrateLabel(), ui::kLongestBitrate},
                               std::pair{window->fpsLabel(), ui::kLongestFps}}) {
        label->setText(QString::fromUtf8(text));
        EXPECT_GE(label->width(), label->sizeHint().width()) << text << " is cut";
        label->setText(QString::fromUtf8(ui::kNotAvailable));
    }
    EXPECT_GE(window->levelMeter()->width(), 10) << "the level meter is a sliver";
}

// Choosing the camera or the microphone that is already selected restarts the preview or rebinds the
// meter, as a different choice does.
TEST_F(ClientWindow, ChoosingTheSelectedDeviceAgainRestartsOrRebinds) {
    startWindow();
    firstStart();
    // Counts the lines that contain part. The search restarts one character after each match, so
    // no occurrence is skipped.
    auto count = [this](const std::string& part) {
        std::string log;
        readLogFromStart(log);
        size_t n = 0;
        for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1))
            ++n;
        return n;
    };
    const size_t captures = count("capture: start capture");
    const size_t activations = count("micActivate: mic activating");
    whenReady([&] {
        auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
        if (!dialog)
            return false;
        choose(dialog->findChild<QComboBox*>(ui::kIdCamList), "Castora Test Camera");
        choose(dialog->findChild<QComboBox*>(ui::kIdMicList), "Castora Sine Microphone");
        dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
        return true;
    });
    window->findChild<QPushButton*>(ui::kIdSettings)->click();
    // Choosing the same devices again must add exactly one capture start and one microphone
    // activation.
    EXPECT_EQ(count("capture: start capture"), captures + 1);
    EXPECT_EQ(count("micActivate: mic activating"), activations + 1);
    EXPECT_TRUE(waitFor([this] { return previewRunning(); })) << "the preview did not come back";
}

// SIGINT and SIGTERM end the program the way the close box does.
TEST(ClientProcess, SignalsCloseTheClientWithExitCodeZero) {
    ASSERT_FALSE(env("DISPLAY").empty()) << "DISPLAY is not set: start the Xvfb service";
    // Each signal runs in its own folder and its own child process, so one client's log does not
    // mix with the next one's.
    for (int sig : {SIGTERM, SIGINT}) {
        fs::path dir = fs::path(::testing::TempDir()) /
                       ("castora-signal-" + std::to_string(getpid()) + "-" + std::to_string(sig));
        fs::remove_all(dir);
        fs::create_directories(dir);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            setenv("TMPDIR", dir.c_str(), 1);
            setenv("CASTORA_TEST_DEVICES", "1", 1);
            // Exit codes 126 and 127 tell a failed chdir apart from a failed exec.
            if (chdir(dir.c_str()) != 0)
                _exit(126);
            execl(CASTORA_CLIENT_BINARY, "castora", static_cast<char*>(nullptr));
            _exit(127);
        }
        fs::path log = dir / "nvcastora.log";
        bool up = false;
        // Polls the log every 50 ms for up to 200 rounds, 10 s in all, for either start-up line.
        for (int i = 0; i < 200 && !up; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            up = readFile(log).find("current level mic") != std::string::npos ||
                 readFile(log).find("getDevs") != std::string::npos;
        }
        // A short extra wait, so the signal arrives after start-up has gone past the logged lines.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        kill(child, sig);
        int status = -1;
        bool exited = false;
        for (int i = 0; i < 200 && !exited; ++i) {
            // WNOHANG returns at once, so the wait is also bounded to 10 s.
            exited = waitpid(child, &status, WNOHANG) == child;
            if (!exited)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!exited) {
            // A client that did not end is killed and reaped, so no stray process stays behind.
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        EXPECT_TRUE(up) << "the client did not start; log:\n" << readFile(log);
        ASSERT_TRUE(exited) << "signal " << sig << " did not end the client within 10 s";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "signal " << sig << ", status " << status;
        // WM_DESTROY in the log shows the signal took the same path as closing the window.
        EXPECT_NE(readFile(log).find("WM_DESTROY"), std::string::npos);
    }
}

// The close box and "Выход" on air ask first; confirmed, both end the publishing run before the process
// may end, and the process exits with 0 in bounded time. Closing ends the capture session for good, so each case runs in a child process.
class ClientClosingDeathTest : public ClientWindow, public ::testing::WithParamInterface<const char*> {
protected:
    // In the child: publish, close the way `how` says, and end the process with the event loop's code,
    // or with 3 when publishing never started and 4 when a run outlived the window.
    [[noreturn]] void closeWhilePublishing(const std::string& how) {
        // The key is set in the settings, so publishing starts without the key dialog.
        startWindow("pubKey=" + validKey() + "\r\n");
        window->startButton()->click();
        bool preview = waitFor([this] { return previewRunning(); });
        window->startButton()->click();
        bool publishing = preview && waitFor([&] {
                              return window->stopButton()->isEnabled() && workerState() == WORKER_RUNNING &&
                                     !window->loadingDialog()->isVisible();
                          });
        // std::_Exit ends the child at once with a code the parent can read, without running
        // destructors or exit handlers.
        if (!publishing)
            std::_Exit(3);
        // The close is scheduled 500 ms after the event loop starts, because exec below runs the
        // loop in which the close happens.
        QTimer::singleShot(500, window, [this, how] {
            if (how == "close box")
                window->close();
            else
                window->findChild<QAction*>(ui::kIdMenuExit)->trigger();
        });
        // On air the close asks first; the answer here is "end the broadcast and quit".
        bool asked = false;
        QTimer answer;
        // Runs every 50 ms and clicks only the quit-confirm box's button whose text is
        // kQuitConfirm; asked records that the question came up.
        QObject::connect(&answer, &QTimer::timeout, [&asked] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible() || box->objectName() != ui::kIdQuitConfirm)
                    continue;
                for (QAbstractButton* b : box->buttons())
                    if (b->text() == QString::fromUtf8(ui::kQuitConfirm)) {
                        asked = true;
                        b->click();
                    }
            }
        });
        answer.start(50);
        int code = QApplication::exec();
        if (!asked)
            std::_Exit(5);
        // Exit code 0 requires both a clean event-loop exit and an idle worker; a run still active
        // turns the result into 4.
        std::_Exit(workerState() == WORKER_IDLE ? code : 4);
    }
};

TEST_P(ClientClosingDeathTest, WhilePublishingEndsTheRunAndExitsWithZero) {
    // The threadsafe style runs the statement in a freshly started process of the test binary, so
    // the closing client cannot affect the parent test process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string how = GetParam();
    EXPECT_EXIT(closeWhilePublishing(how), ::testing::ExitedWithCode(0), "")
        << "3: publishing did not start; 4: a run outlived the window; 5: the close did not ask first";
}

// GoogleTest parameter names must be alphanumeric, so the readable closer names are mapped to
// CloseBox and ExitMenu.
INSTANTIATE_TEST_SUITE_P(Closers, ClientClosingDeathTest, ::testing::Values("close box", "exit menu"),
                         [](const ::testing::TestParamInfo<const char*>& closer) {
                             return std::string(closer.param) == "close box" ? "CloseBox" : "ExitMenu";
                         });

}  // namespace
