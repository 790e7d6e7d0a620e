// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded random walk over the real window with the real engine and the loopback services: Start, Stop,
// the settings dialog (camera and microphone choices, the key field), the key dialog, the service's
// answers (success, refused, no address, an address that is not RTMP, a stall, an HTTP error, an empty
// answer, the service down), the ingest killed mid-publish (the broadcast reconnects), a camera that
// fails at start, SIGTERM and SIGINT (also with a dialog open and while stopping), the close box and
// "Выход" (on air they ask first: cancelled, the broadcast goes on; confirmed, the client ends; off air
// and for signals nothing is asked). After each step the client must become quiet in the state a small
// model expects, and the process must end with 0.
//
// CASTORA_WALK_SEED replays a walk; CASTORA_WALK_STEPS sets its length (default 200);
// CASTORA_WALK_VERBOSE prints every step.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iostream>
#include <random>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "castora/session/capture_monitor.h"
#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/ui_texts.h"
#include "command_output.h"
#include "gui_steps.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "platform/gl_window.h"
#include "worker/FFWorker.h"

namespace fs = std::filesystem;

namespace {

constexpr int kQuietBoundMs = 45000;    // generous: software OpenGL and x264 share two cores
constexpr int kExitBoundMs = 30000;     // from a close or a signal to the end of the process
constexpr int kFreezeBoundMs = 3000;    // a GUI thread that does not answer this long is frozen
constexpr size_t kLinesPerStep = 1500;  // more log lines than this in one step is a flood
constexpr const char* kMissingCamera = "Missing Camera";

enum class Run { None, Preview, Publishing };
const char* runName(Run r) {
    return r == Run::None ? "none" : r == Run::Preview ? "preview" : "publishing";
}

// What the service answers a key check with, by key.
struct KeyAnswer {
    const char* key;
    const char* box;  // the box the check ends in, or null for a broadcast
};
const KeyAnswer kKeys[] = {
    {"castor0001", nullptr},
    {"wrongkey99", "Неверный ключ публикации"},
    {"nourl00001", "Ошибка запуска трансляции"},
    {"badurl0001", "Ошибка запуска трансляции"},
    {"stall00001", "Ошибка запроса"},
    {"error00001", "Ошибка HTTP запроса"},
    {"empty00001", "Неизвестная ошибка"},
};

// The walk inside one client process: steps until a closing step or the budget, then the process ends.
class Walk {
public:
    Walk(unsigned seed, int budget, const fs::path& progress) : rng_(seed), budget_(budget), out_(progress) {}

    [[noreturn]] void walk() {
        start();
        for (int step = 0; step < budget_; ++step) {
            if (step > 0 && pick(20) == 0)
                closeBy(pick(6));
            oneStep(step);
        }
        closeBy(pick(6));
    }

private:
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    void note(const std::string& text) { out_ << text << std::endl; }

    [[noreturn]] void violation(const std::string& what) {
        std::string log;
        readLogFromStart(log);
        note("VIOLATION at step " + std::to_string(step_) + " (" + action_ + "): " + what);
        note("model: run=" + std::string(runName(model_.run)) + " key='" + model_.key + "'");
        note("log tail:\n" + log.substr(log.size() > 6000 ? log.size() - 6000 : 0));
        out_.flush();
        std::_Exit(3);
    }

    void start() {
        setenv("CASTORA_TEST_DEVICES", "1", 1);
        setenv("CASTORA_TRANSFER_TIMEOUT", "2", 1);
        app_ = clientApplication();
        installCloseOnSignals();
        V4l2Camera missing;
        missing.path = (fs::current_path() / "video-missing").string();
        missing.card = kMissingCamera;
        CameraFormat format;
        format.supported = true;
        format.caps = VideoCaps{"yuyv422", 640, 480, 640, 480, 30, 30};
        missing.formats.push_back(format);
        setDeviceProbe(DeviceProbe{[missing] { return std::vector<V4l2Camera>{missing}; }, nullptr});
        std::ofstream(kSettingsFileName, std::ios::binary) << "cam=Castora Test Camera\r\n";
        window_ = startClient();
        if (!QTest::qWaitForWindowExposed(window_))
            violation("the window never showed");
        host_ = copyAppConfig().host;

        auto* boxes = new QTimer(app_);
        boxes->setInterval(50);
        QObject::connect(boxes, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible())
                    continue;
                // The close-while-on-air question is the closing step's to answer, and only there.
                if (box->objectName() == ui::kIdQuitConfirm) {
                    if (!confirmExpected_)
                        violation("asked to confirm the close off air or for a signal");
                    continue;
                }
                boxes_.push_back(box->text().toStdString());
                box->accept();
            }
        });
        boxes->start();
        auto* heartbeat = new QTimer(app_);
        heartbeat->setInterval(20);
        QObject::connect(heartbeat, &QTimer::timeout,
                         [this] { maxGapMs_ = std::max<qint64>(maxGapMs_, beat_.restart()); });
        beat_.start();
        heartbeat->start();
    }

    static std::string logText() {
        std::string log;
        readLogFromStart(log);
        return log;
    }

    static size_t count(const std::string& text, const std::string& part) {
        size_t n = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
            ++n;
        return n;
    }

    // The observed state matches the model's run, and nothing is pending.
    bool quietIn(Run run) {
        QWidget* panel = window_->findChild<QWidget*>(ui::kIdPanel);
        const bool start = window_->startButton()->isEnabled();
        const bool stop = window_->stopButton()->isEnabled();
        if (window_->loadingDialog()->isVisible() || !panel->isEnabled())
            return false;
        switch (run) {
            case Run::None:
                return workerState() == WORKER_IDLE && start && !stop;
            case Run::Preview:
                return workerState() == WORKER_RUNNING && start && !stop;
            case Run::Publishing:
                return workerState() == WORKER_RUNNING && !start && stop;
        }
        return false;
    }

    std::string observed() {
        std::ostringstream s;
        s << "worker=" << workerState() << " start=" << window_->startButton()->isEnabled()
          << " stop=" << window_->stopButton()->isEnabled()
          << " loading=" << window_->loadingDialog()->isVisible()
          << " panel=" << window_->findChild<QWidget*>(ui::kIdPanel)->isEnabled() << " boxes=[";
        for (size_t i = boxesBefore_; i < boxes_.size(); ++i)
            s << boxes_[i] << ";";
        s << "]";
        return s.str();
    }

    bool boxSeen(const std::string& text) {
        for (size_t i = boxesBefore_; i < boxes_.size(); ++i)
            if (text.empty() || boxes_[i] == text)
                return true;
        return false;
    }

    // Waits until the client is quiet in the model's state, stays so, and holds the invariants.
    void settle() {
        const bool ok = QTest::qWaitFor(
            [&] { return quietIn(model_.run) && (!expectBox_ || boxSeen(*expectBox_)); }, kQuietBoundMs);
        if (!ok)
            violation("not quiet in " + std::string(runName(model_.run)) + ": " + observed());
        QTest::qWait(300);
        if (!quietIn(model_.run))
            violation("left " + std::string(runName(model_.run)) + " on its own: " + observed());
        if (!expectBox_ && boxes_.size() > boxesBefore_)
            violation("unexpected message: " + observed());
        const std::string log = logText();
        const size_t lines = count(log, "\n");
        if (lines - linesBefore_ > kLinesPerStep)
            violation("log flood: " + std::to_string(lines - linesBefore_) + " lines in one step");
        const size_t started = count(log, "thread created: ");
        const size_t ended = count(log, "end capture(thread#");
        if (ended + (workerState() == WORKER_RUNNING ? 1 : 0) != started)
            violation("end notices: " + std::to_string(ended) + " handled for " + std::to_string(started) +
                      " runs");
        if (maxGapMs_ > kFreezeBoundMs)
            violation("the window did not answer for " + std::to_string(maxGapMs_) + " ms");
        if (copyAppConfig().pubKey != model_.key)
            violation("key '" + copyAppConfig().pubKey + "', expected '" + model_.key + "'");
        worstGapMs_ = std::max(worstGapMs_, maxGapMs_);
    }

    void begin(int step, const std::string& action) {
        step_ = step;
        action_ = action;
        expectBox_.reset();
        boxesBefore_ = boxes_.size();
        linesBefore_ = count(logText(), "\n");
        maxGapMs_ = 0;
        beat_.restart();
        note("step " + std::to_string(step) + ": " + action + " (from " + runName(model_.run) + ")");
    }

    // The key check of `key` from Start or the key dialog.
    void expectCheck(const std::string& key) {
        for (const KeyAnswer& k : kKeys) {
            if (key != k.key)
                continue;
            if (!k.box && cameraMissing_) {
                // The broadcast starts without its camera: the run is stopped and the user told.
                model_.run = Run::None;
                expectBox_ = kCameraLostText;
                return;
            }
            if (!k.box) {
                model_.run = Run::Publishing;
                return;
            }
            expectBox_ = k.box;
            if (key == "wrongkey99")
                model_.key.clear();
            return;
        }
    }

    // Half of the keys chosen publish, so that the walk spends time in broadcasts too.
    const char* someKey() { return pick(2) == 0 ? kKeys[0].key : kKeys[pick(std::size(kKeys))].key; }

    void oneStep(int step) {
        switch (pick(10)) {
            case 0:
            case 1:
            case 2:
            case 3:
                return startStep(step);
            case 4:
            case 5:
                begin(step, "Stop");
                window_->stopButton()->click();
                if (model_.run == Run::Publishing)
                    model_.run = Run::Preview;
                return settle();
            case 6:
            case 7:
                return settingsStep(step);
            case 8:
                return killIngestStep(step);
            default:
                return serviceDownStep(step);
        }
    }

    void startStep(int step) {
        if (!model_.firstStart) {
            begin(step, "Start (first)");
            model_.firstStart = true;
            window_->startButton()->click();
            model_.run = cameraMissing_ ? Run::None : Run::Preview;
            if (cameraMissing_)
                expectBox_ = "";
            return settle();
        }
        if (model_.run == Run::Publishing) {
            begin(step, "Start (disabled)");
            window_->startButton()->click();
            return settle();
        }
        if (!model_.key.empty()) {
            begin(step, "Start with key " + model_.key);
            expectCheck(model_.key);
            window_->startButton()->click();
            return settle();
        }
        const bool shortKey = pick(4) == 0;
        const std::string key = shortKey ? "1234" : someKey();
        begin(step, "Start, key dialog: " + key);
        bool typed = false;
        whenReady([&] {
            auto* dialog = visibleDialog<PubKeyDialog>(ui::kIdPubKeyDialog);
            if (!dialog)
                return false;
            if (!typed) {
                typed = true;
                dialog->findChild<QLineEdit*>(ui::kIdPubKeyEdit)->setText(QString::fromStdString(key));
                dialog->findChild<QPushButton*>(ui::kIdPubKeyOk)->click();
                return !shortKey;
            }
            if (!boxSeen(ui::kEnterKey))
                return false;
            dialog->findChild<QPushButton*>(ui::kIdPubKeyClose)->click();
            return true;
        });
        window_->startButton()->click();
        if (shortKey) {
            expectBox_ = ui::kEnterKey;
        } else {
            model_.key = key;
            expectCheck(key);
        }
        settle();
    }

    void settingsStep(int step, int choice = -1) {
        const unsigned what = choice >= 0 ? static_cast<unsigned>(choice) : pick(4);
        const std::string key = pick(3) == 0 ? std::string() : std::string(someKey());
        const char* names[] = {"test camera", "missing camera", "microphone again", "key"};
        begin(step, std::string("Settings: ") + names[what] + (what == 3 ? " '" + key + "'" : ""));
        whenReady([&] {
            auto* dialog = visibleDialog<SettingsDialog>(ui::kIdSettingsDialog);
            if (!dialog)
                return false;
            if (what == 0)
                choose(dialog->findChild<QComboBox*>(ui::kIdCamList), "Castora Test Camera");
            else if (what == 1)
                choose(dialog->findChild<QComboBox*>(ui::kIdCamList), kMissingCamera);
            else if (what == 2)
                choose(dialog->findChild<QComboBox*>(ui::kIdMicList), "Castora Sine Microphone");
            auto* edit = dialog->findChild<QLineEdit*>(ui::kIdSettingsKey);
            if (what == 3)
                edit->setText(QString::fromStdString(key));
            dialog->findChild<QPushButton*>(ui::kIdSettingsClose)->click();
            return true;
        });
        window_->findChild<QPushButton*>(ui::kIdSettings)->click();
        if (what == 3)
            model_.key = key;
        if (what == 0) {
            cameraMissing_ = false;
            model_.run = Run::Preview;
        } else if (what == 1) {
            cameraMissing_ = true;
            model_.run = Run::None;
            expectBox_ = "";
        }
        settle();
    }

    // The ingest's worker dies: the broadcast's connection breaks, and with reconnecting on (the
    // default) the broadcast goes on through a new connection once the master's new worker listens: no
    // message, still publishing.
    void killIngestStep(int step) {
        begin(step, "ingest killed");
        const std::string pidFile = env("CASTORA_SERVICES_DIR") + "/nginx/nginx.pid";
        std::ifstream in(pidFile);
        pid_t master = 0;
        in >> master;
        if (master > 0) {
            std::istringstream workers(run("pgrep -P " + std::to_string(master)));
            pid_t worker = 0;
            while (workers >> worker)
                kill(worker, SIGKILL);
        }
        // Until the master has a new worker, a publish cannot connect.
        QTest::qWait(300);
        settle();
    }

    // The service cannot be reached: a key check ends in the request error.
    void serviceDownStep(int step) {
        if (!model_.firstStart || model_.run == Run::Publishing || model_.key.empty() || cameraMissing_)
            return startStep(step);
        begin(step, "Start with the service down");
        updateAppConfig([](AppConfig& c) { c.host = "localhost:1"; });
        expectBox_ = "Ошибка запроса";
        window_->startButton()->click();
        settle();
        updateAppConfig([this](AppConfig& c) { c.host = host_; });
    }

    // Ends the process the way `how` says, through the event loop as the program does.
    [[noreturn]] void closeBy(unsigned how) {
        const char* names[] = {"SIGTERM",
                               "SIGINT",
                               "close box",
                               "Выход",
                               "SIGTERM with the settings open",
                               "SIGTERM while stopping"};
        begin(step_ + 1, std::string("closing: ") + names[how]);
        note("TERMINAL");
        switch (how) {
            case 0:
                QTimer::singleShot(0, [] { kill(getpid(), SIGTERM); });
                break;
            case 1:
                QTimer::singleShot(0, [] { kill(getpid(), SIGINT); });
                break;
            case 2:
            case 3: {
                auto close = [this, how] {
                    if (how == 2)
                        window_->close();
                    else
                        window_->findChild<QAction*>(ui::kIdMenuExit)->trigger();
                };
                if (model_.run == Run::Publishing)
                    answerCloseQuestion(close, pick(2) == 0);
                QTimer::singleShot(0, window_, close);
                break;
            }
            case 4:
                whenReady([this] {
                    if (!visibleDialog<SettingsDialog>(ui::kIdSettingsDialog))
                        return false;
                    kill(getpid(), SIGTERM);
                    return true;
                });
                QTimer::singleShot(0, window_,
                                   [this] { window_->findChild<QPushButton*>(ui::kIdSettings)->click(); });
                break;
            default:
                QTimer::singleShot(0, window_, [this] {
                    window_->stopButton()->click();
                    kill(getpid(), SIGTERM);
                });
        }
        const int code = QApplication::exec();
        const bool idle = workerState() == WORKER_IDLE;
        endClient();
        note("exit code " + std::to_string(code) + ", worst GUI gap " + std::to_string(worstGapMs_) + " ms");
        out_.flush();
        if (!idle)
            std::_Exit(4);
        std::exit(code);
    }

    // On air the close asks first. A cancel leaves the broadcast going (checked), then the close is made
    // again and confirmed.
    void answerCloseQuestion(std::function<void()> close, bool cancelFirst) {
        confirmExpected_ = true;
        auto cancelled = std::make_shared<bool>(!cancelFirst);
        whenReady([this, close, cancelled] {
            QMessageBox* box = visibleDialog<QMessageBox>(ui::kIdQuitConfirm);
            if (!box)
                return false;
            const char* answer = *cancelled ? ui::kQuitConfirm : ui::kQuitCancel;
            QAbstractButton* button = nullptr;
            for (QAbstractButton* b : box->buttons())
                if (b->text().toStdString() == answer)
                    button = b;
            if (!button)
                violation("the close question has no \"" + std::string(answer) + "\" button");
            if (*cancelled) {
                note("close confirmed");
                button->click();
                return true;
            }
            note("close cancelled");
            *cancelled = true;
            button->click();
            QTimer::singleShot(1000, window_, [this, close] {
                if (!quietIn(Run::Publishing))
                    violation("a cancelled close ended the broadcast: " + observed());
                close();
            });
            // The question comes again for the second close.
            answerCloseQuestion(close, false);
            return true;
        });
    }

    struct Model {
        bool firstStart = false;
        Run run = Run::None;
        std::string key;
    };

    std::mt19937 rng_;
    int budget_;
    std::ofstream out_;
    QApplication* app_ = nullptr;
    MainWindow* window_ = nullptr;
    Model model_;
    bool cameraMissing_ = false;
    std::string host_;
    std::vector<std::string> boxes_;
    size_t boxesBefore_ = 0;
    size_t linesBefore_ = 0;
    std::optional<std::string> expectBox_;  // empty text: any message
    bool confirmExpected_ = false;          // the closing step answers the close-while-on-air question
    QElapsedTimer beat_;
    qint64 maxGapMs_ = 0;
    qint64 worstGapMs_ = 0;
    int step_ = 0;
    std::string action_;
};

TEST(ClientWalk, RandomSequencesOfActionsAndFaultsKeepTheInvariants) {
    for (const char* name : {"DISPLAY", "PULSE_SERVER", "CASTORA_HOST", "CASTORA_CA_FILE",
                             "CASTORA_SERVICES_DIR", "CASTORA_RTMP_BASE", "CASTORA_DEMO_ANSWER_KEYS"})
        ASSERT_FALSE(env(name).empty()) << name
                                        << " is not set: the walk needs the Xvfb, PulseAudio, demo-service "
                                           "and nginx-rtmp services (scripts/test starts them)";
    const unsigned seed = env("CASTORA_WALK_SEED").empty()
                              ? static_cast<unsigned>(std::random_device{}())
                              : static_cast<unsigned>(std::stoul(env("CASTORA_WALK_SEED")));
    const int steps = env("CASTORA_WALK_STEPS").empty() ? 200 : std::stoi(env("CASTORA_WALK_STEPS"));
    std::cout << "walk seed " << seed << ", " << steps << " steps (replay: CASTORA_WALK_SEED=" << seed << ")"
              << std::endl;

    int done = 0;
    for (unsigned life = 0; done < steps; ++life) {
        const fs::path dir = fs::path(::testing::TempDir()) /
                             ("castora-walk-" + std::to_string(getpid()) + "-" + std::to_string(life));
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path progress = dir / "progress.txt";
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            fs::current_path(dir);
            if (!openLogFile((dir / "nvcastora.log").string()))
                std::_Exit(5);
            Walk(seed * 1000003u + life, steps - done, progress).walk();
        }
        int status = -1;
        bool exited = false;
        auto terminalAt = std::chrono::steady_clock::time_point::max();
        while (!exited) {
            exited = waitpid(child, &status, WNOHANG) == child;
            if (exited)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (terminalAt == std::chrono::steady_clock::time_point::max() &&
                readFile(progress).find("TERMINAL") != std::string::npos)
                terminalAt = std::chrono::steady_clock::now();
            if (std::chrono::steady_clock::now() - terminalAt > std::chrono::milliseconds(kExitBoundMs))
                break;
        }
        if (!exited) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        }
        const std::string report = readFile(progress);
        ASSERT_TRUE(exited) << "the client did not end within " << kExitBoundMs << " ms of its close; seed "
                            << seed << ", life " << life << "\n"
                            << report;
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "seed " << seed << ", life " << life << ": status " << status << " (3: an invariant broke, "
            << "4: a run outlived the window)\n"
            << report;
        // Each step and the closing one is a line "step N: ..."; a life counts at least one.
        size_t walked = 0;
        for (size_t at = report.find("step "); at != std::string::npos; at = report.find("\nstep ", at + 1))
            ++walked;
        done += static_cast<int>(std::max<size_t>(1, walked));
        if (!env("CASTORA_WALK_VERBOSE").empty())
            std::cout << report;
        std::cout << "life " << life << ": " << walked << " steps, "
                  << report.substr(report.rfind("exit code") == std::string::npos ? report.size()
                                                                                  : report.rfind("exit code"))
                  << std::flush;
        fs::remove_all(dir);
    }
}

}  // namespace
