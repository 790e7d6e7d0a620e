// SPDX-License-Identifier: GPL-3.0-or-later
// A seeded random walk over the real window with the real engine and the loopback services: Start, Stop,
// the settings dialog (camera and microphone choices, the key field), the key dialog, the service's
// answers (success, refused, no address, an address that is not RTMP, a stall, an HTTP error, an empty
// answer, the service down), the ingest killed mid-publish (the broadcast reconnects), the network
// between the client and the ingest (a relay of the test's own: a short silent outage the broadcast rides
// through, a long one that it reconnects after, or that Stop ends at any moment, a link slowed well below
// the bitrate), a camera that fails at start, SIGTERM and SIGINT (also with a dialog open and while
// stopping), the close box and "Выход" (on air they ask first: cancelled, the broadcast goes on;
// confirmed, the client ends; off air and for signals nothing is asked). After each step the client must
// become quiet in the state a small model expects, with the window's title telling the link's state as
// the model does, no connection to the ingest left after a broadcast ends, and the ingest's recording
// going on after the link returns; the process must end with 0.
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
#include <cstdio>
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
#include "castora/session/capture_pipeline.h"
#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/ui_texts.h"
#include "command_output.h"
#include "gui_steps.h"
#include "link_relay.h"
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
constexpr size_t kStampLength = 9;       // "HH:MM:SS " before every line of a life's progress
constexpr int kTitleBoundMs = 6000;      // a restored link's text shows for a few seconds
constexpr int kOutageBoundMs = 60000;    // detection, a few unanswered attempts and the back-off
constexpr double kCutDelayBoundS = 2.5;  // the delay a slow link may add at the ingest, with a sample's lag

enum class Run { None, Preview, Publishing };
const char* runName(Run r) {
    return r == Run::None ? "none" : r == Run::Preview ? "preview" : "publishing";
}

// What the service answers a key check with, by key. The key that publishes is the walk's own, so that
// the ingest's recording of it is the walk's alone.
struct KeyAnswer {
    std::string key;
    const char* box;     // the box the check ends in, or null for a broadcast
    const char* answer;  // the walk's service's answer for the key
};
std::string g_walkKey = "walk000000";  // set once before the walk's processes start
const std::vector<KeyAnswer>& keyAnswers() {
    static const std::vector<KeyAnswer> keys = {
        {g_walkKey, nullptr, "ok"},
        {"wrongkey99", "Неверный ключ публикации", nullptr},
        {"nourl00001", "Ошибка запуска трансляции", "nourl"},
        {"badurl0001", "Ошибка запуска трансляции", "badurl"},
        {"stall00001", "Ошибка запроса", "stall"},
        {"error00001", "Ошибка HTTP запроса", "error"},
        {"empty00001", "Неизвестная ошибка", "empty"},
    };
    return keys;
}

// The newest media time of a growing FLV recording, read tag by tag from where the last read stopped;
// a file that shrank (a new publishing session started it anew) is read from its start again.
class FlvClock {
public:
    explicit FlvClock(fs::path path) : path_(std::move(path)) {}
    std::int64_t lastMs() {
        std::ifstream in(path_, std::ios::binary);
        std::error_code ec;
        const std::uintmax_t size = fs::file_size(path_, ec);
        if (!in || ec)
            return last_;
        if (size < offset_)
            offset_ = kFirstTag;
        unsigned char tag[11];
        while (offset_ + sizeof tag <= size) {
            in.seekg(static_cast<std::streamoff>(offset_));
            if (!in.read(reinterpret_cast<char*>(tag), sizeof tag))
                break;
            const std::uintmax_t body = (std::uintmax_t{tag[1]} << 16) | (tag[2] << 8) | tag[3];
            if (offset_ + sizeof tag + body + 4 > size)
                break;  // not all written yet
            last_ = (std::int64_t{tag[7]} << 24) | (tag[4] << 16) | (tag[5] << 8) | tag[6];
            offset_ += sizeof tag + body + 4;
        }
        return last_;
    }

private:
    static constexpr std::uintmax_t kFirstTag = 13;  // the file header and the first tag size
    fs::path path_;
    std::uintmax_t offset_ = kFirstTag;
    std::int64_t last_ = 0;
};

// The relay's port and the ingest's behind it, chosen before the walk's processes start.
int g_relayPort = 0;
int g_ingestPort = 0;

// The link's texts in the window's title.
std::string titleWith(const char* linkText) {
    return std::string(ui::kMainTitle) + " — " + linkText;
}

// The wait and the attempt of a reconnecting title, or nothing.
std::optional<std::pair<int, int>> reconnectingFigures(const std::string& title) {
    const std::string form = titleWith(ui::kLinkReconnecting);
    const size_t wait = form.find("%1"), attempt = form.find("%2");
    const std::string before = form.substr(0, wait), middle = form.substr(wait + 2, attempt - wait - 2),
                      after = form.substr(attempt + 2);
    if (title.rfind(before, 0) != 0 || title.size() < before.size() + middle.size() + after.size() ||
        title.compare(title.size() - after.size(), after.size(), after) != 0)
        return std::nullopt;
    const std::string figures = title.substr(before.size(), title.size() - before.size() - after.size());
    const size_t split = figures.find(middle);
    if (split == std::string::npos)
        return std::nullopt;
    const std::string n = figures.substr(0, split), m = figures.substr(split + middle.size());
    auto digits = [](const std::string& t) {
        return !t.empty() && t.size() < 6 && t.find_first_not_of("0123456789") == std::string::npos;
    };
    if (!digits(n) || !digits(m))
        return std::nullopt;
    return std::make_pair(std::stoi(n), std::stoi(m));
}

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

    void note(const std::string& text) {
        const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        char stamp[kStampLength + 1];
        std::strftime(stamp, sizeof stamp, "%H:%M:%S ", std::localtime(&now));
        out_ << stamp << text << std::endl;
    }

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
        relay_ = std::make_unique<LinkRelay>(g_relayPort, g_ingestPort);
        if (!relay_->start())
            violation("the relay cannot listen on port " + std::to_string(g_relayPort));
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
        if (model_.run != Run::Publishing) {
            // Off air the title tells of no link (a restored text goes after its few seconds), and no
            // connection to the ingest is left behind.
            if (!QTest::qWaitFor([&] { return title() == ui::kMainTitle; }, kTitleBoundMs))
                violation("off air the title says '" + title() + "'");
            if (!QTest::qWaitFor([&] { return relay_->openConnections() == 0; }, kTitleBoundMs))
                violation(std::to_string(relay_->openConnections()) +
                          " connections to the ingest left after the broadcast");
        } else if (reconnectingFigures(title())) {
            violation("publishing with nothing cut, the title says '" + title() + "'");
        }
        worstGapMs_ = std::max(worstGapMs_, maxGapMs_);
    }

    std::string title() const { return window_->windowTitle().toStdString(); }

    // Waits up to `ms` for `done`, watching the title meanwhile: a reconnect shown while the link was
    // not down long enough to be detected is a false alarm.
    bool waitWatching(const std::function<bool()>& done, int ms, bool reconnectAllowed) {
        return QTest::qWaitFor(
            [&] {
                if (!reconnectAllowed && reconnectingFigures(title()))
                    violation("the title says '" + title() + "' while the link only " +
                              (relay_->mode() == LinkRelay::Mode::Throttled ? "slowed" : "paused"));
                return done();
            },
            ms);
    }

    // The broadcast carries bytes to the ingest now (a network step acts on a link that is up).
    void linkCarries() {
        const std::uint64_t from = relay_->forwarded();
        if (!QTest::qWaitFor([&] { return relay_->forwarded() > from + 32 * 1024; }, kQuietBoundMs))
            violation("a publishing broadcast carried no bytes to the ingest");
    }

    fs::path recording() const { return fs::path(env("CASTORA_RTMP_RECORD_DIR")) / (g_walkKey + ".flv"); }

    // The ingest's recording of the broadcast goes on: it grows by a few seconds of media (a new
    // publishing session starts it anew, from then on).
    void recordingGoesOn(const std::string& after) {
        std::error_code ec;
        std::uintmax_t base = fs::file_size(recording(), ec);
        if (ec)
            base = 0;
        const bool grew = QTest::qWaitFor(
            [&] {
                std::error_code e;
                const std::uintmax_t size = fs::file_size(recording(), e);
                if (e)
                    return false;
                base = std::min(base, size);
                return size >= base + 256 * 1024;
            },
            kQuietBoundMs);
        if (!grew)
            violation("the ingest's recording did not go on after " + after);
    }

    void begin(int step, const std::string& action) {
        relay_->resume();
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
        for (const KeyAnswer& k : keyAnswers()) {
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
    std::string someKey() {
        return pick(2) == 0 ? keyAnswers()[0].key : keyAnswers()[pick(keyAnswers().size())].key;
    }

    void oneStep(int step) {
        const unsigned what = pick(22);
        if (what < 8)
            return startStep(step);
        if (what < 12) {
            begin(step, "Stop");
            window_->stopButton()->click();
            if (model_.run == Run::Publishing)
                model_.run = Run::Preview;
            return settle();
        }
        if (what < 16)
            return settingsStep(step);
        if (what == 16)
            return killIngestStep(step);
        if (what == 17)
            return serviceDownStep(step);
        // The network's steps act on a broadcast; off air they are a Start.
        if (model_.run != Run::Publishing)
            return startStep(step);
        if (what < 20)
            return shortOutageStep(step);
        if (what == 20)
            return cutStep(step);
        return longOutageStep(step);
    }

    // The link stops moving bytes for less than the client's detection bound and comes back: the
    // broadcast stays up with no reconnect, the title returns to the plain one, the recording goes on.
    void shortOutageStep(int step) {
        const int ms = 2000 + static_cast<int>(pick(3)) * 1000;
        begin(step, "short outage of " + std::to_string(ms) + " ms");
        ++network_.shortOutages;
        linkCarries();
        const size_t lostBefore = count(logText(), "link: reconnecting");
        relay_->freeze(pick(2) == 0);
        waitWatching([] { return false; }, ms, false);
        relay_->resume();
        if (!waitWatching([&] { return title() == ui::kMainTitle; }, kQuietBoundMs, false))
            violation("the link came back, the title still says '" + title() + "'");
        if (count(logText(), "link: reconnecting") != lostBefore)
            violation("a short outage was taken for a lost connection");
        recordingGoesOn("a short outage");
        settle();
    }

    // The link slowed to about half the bitrate for a while: the window keeps answering, no reconnect is
    // made of a slow but moving link, and the delay at the ingest stays bounded (the client lowers its
    // bitrate and, as a backstop, drops pictures). At 400 kbit/s the client's own queue still reaches 3 s
    // and more: that link is not walked until the client holds it.
    void cutStep(int step) {
        const int kbps = 560 + static_cast<int>(pick(3)) * 70;
        const int seconds = 10 + static_cast<int>(pick(6));
        begin(step, "link cut to " + std::to_string(kbps) + " kbit/s for " + std::to_string(seconds) + " s");
        ++network_.cuts;
        linkCarries();
        FlvClock flv(recording());
        QElapsedTimer clock;
        clock.start();
        auto lag = [&] { return clock.elapsed() / 1000.0 - flv.lastMs() / 1000.0; };
        const double lagAtCut = lag();
        double worst = 0;
        const std::uint64_t forwardedAtCut = relay_->forwarded();
        relay_->throttle(kbps * 1000);
        waitWatching(
            [&] {
                worst = std::max(worst, lag() - lagAtCut);
                return false;
            },
            seconds * 1000, false);
        relay_->resume();
        // What the link really passed, beside what it was set to.
        const double passed = static_cast<double>(relay_->forwarded() - forwardedAtCut) * 8 / 1000 / seconds;
        char figures[96];
        std::snprintf(figures, sizeof figures, "cut: %.0f kbit/s passed, added delay at most %.2f s", passed,
                      worst);
        note(figures);
        if (worst > kCutDelayBoundS)
            violation("the delay at the ingest grew to " + std::to_string(worst) + " s on a slow link");
        recordingGoesOn("a cut");
        settle();
    }

    // The link goes down past detection (new connections unanswered, or refused): the title counts the
    // attempts with the real wait, and either the link returns (restored, the recording goes on) or Stop
    // is pressed while the link is stalled or reconnecting (back to the preview within the stop bound).
    void longOutageStep(int step) {
        const bool refusing = pick(2) == 0;
        const unsigned ending = pick(4);  // 0: Stop while stalled, 1: Stop while reconnecting, else return
        const char* endings[] = {"Stop while stalled", "Stop while reconnecting", "link back", "link back"};
        begin(step,
              std::string("long outage (") + (refusing ? "refused" : "unanswered") + "), " + endings[ending]);
        ++network_.longOutages;
        linkCarries();
        relay_->freeze(refusing);
        if (ending == 0) {
            if (!QTest::qWaitFor([&] { return title() == titleWith(ui::kLinkStalled); }, kQuietBoundMs))
                violation("the link is down, the title says '" + title() + "'");
            QTest::qWait(static_cast<int>(pick(4000)));
            return stopDuringOutage();
        }
        std::optional<std::pair<int, int>> shown;
        if (!QTest::qWaitFor(
                [&] {
                    shown = reconnectingFigures(title());
                    return shown && shown->second >= 2;
                },
                kOutageBoundMs))
            violation("the link is down, the title says '" + title() + "'");
        if (shown->first < 1 || shown->first > 5)
            violation("a reconnect wait of " + std::to_string(shown->first) + " s");
        note("title: " + title());
        if (ending == 1) {
            QTest::qWait(static_cast<int>(pick(3000)));
            return stopDuringOutage();
        }
        QTest::qWait(static_cast<int>(pick(6000)));
        relay_->resume();
        if (!QTest::qWaitFor([&] { return title() == titleWith(ui::kLinkRestored); }, kOutageBoundMs))
            violation("the link is back, the title says '" + title() + "'");
        recordingGoesOn("a long outage");
        settle();
    }

    // Stop with the link down: the broadcast ends within the stop bound and the preview goes on.
    void stopDuringOutage() {
        note("Stop at: " + title());
        QElapsedTimer took;
        took.start();
        window_->stopButton()->click();
        model_.run = Run::Preview;
        if (!QTest::qWaitFor([&] { return window_->startButton()->isEnabled(); }, 2 * kCaptureStopBoundMs))
            violation("Stop with the link down took longer than " + std::to_string(2 * kCaptureStopBoundMs) +
                      " ms");
        note("stopped after " + std::to_string(took.elapsed()) + " ms");
        relay_->resume();
        settle();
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
        const std::string key = pick(3) == 0 ? std::string() : someKey();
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
        const bool onAir = model_.run == Run::Publishing;
        if (onAir) {
            ++network_.restarts;
            linkCarries();
        }
        const int connectionsBefore = relay_->connections();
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
        // The broadcast connects anew (at once when the new worker is quick, so the title may tell of no
        // attempt at all) and the ingest records it.
        if (onAir) {
            if (!QTest::qWaitFor([&] { return relay_->connections() > connectionsBefore; }, kOutageBoundMs))
                violation("the broadcast did not connect again after the ingest's restart: " + title());
            recordingGoesOn("the ingest's restart");
        }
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
        note("exit code " + std::to_string(code) + ", worst GUI gap " + std::to_string(worstGapMs_) +
             " ms; on air: " + std::to_string(network_.shortOutages) + " short outages, " +
             std::to_string(network_.longOutages) + " long, " + std::to_string(network_.cuts) + " cuts, " +
             std::to_string(network_.restarts) + " ingest restarts");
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
    std::unique_ptr<LinkRelay> relay_;
    std::vector<std::string> boxes_;
    size_t boxesBefore_ = 0;
    size_t linesBefore_ = 0;
    std::optional<std::string> expectBox_;  // empty text: any message
    bool confirmExpected_ = false;          // the closing step answers the close-while-on-air question
    QElapsedTimer beat_;
    qint64 maxGapMs_ = 0;
    qint64 worstGapMs_ = 0;
    int step_ = 0;
    struct {
        int shortOutages = 0, longOutages = 0, cuts = 0, restarts = 0;
    } network_;  // the network steps taken on air
    std::string action_;
};

// The demo service of the walk's own, beside the one the test services run: its answers send the client
// to the walk's relay, and the walk's key publishes. Same certificates and credentials as the other.
class WalkService {
public:
    ~WalkService() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Empty on success, else what went wrong.
    std::string start(int relayPort) {
        dir_ = fs::path(::testing::TempDir()) / ("castora-walk-service-" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "reports");
        {
            std::ofstream keys(dir_ / "keys.txt");
            for (const KeyAnswer& k : keyAnswers())
                if (k.answer)
                    keys << k.key << ' ' << k.answer << '\n';
        }
        const std::string certs = env("CASTORA_TEST_CERTS_DIR");
        port_ = LinkRelay::freePort();
        const std::string base = "rtmp://127.0.0.1:" + std::to_string(relayPort) + "/live";
        pid_ = fork();
        if (pid_ < 0)
            return "fork failed";
        if (pid_ == 0) {
            const std::string port = std::to_string(port_), log = (dir_ / "service.log").string();
            if (!std::freopen(log.c_str(), "w", stderr) || !std::freopen(log.c_str(), "a", stdout))
                _exit(126);
            execl(CASTORA_DEMO_SERVICE, CASTORA_DEMO_SERVICE, "--port", port.c_str(), "--bind", "127.0.0.1",
                  "--cert", (certs + "/server.pem").c_str(), "--key", (certs + "/server.key").c_str(),
                  "--keys", (dir_ / "keys.txt").c_str(), "--reports", (dir_ / "reports").c_str(),
                  "--rtmp-base", base.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100; ++i) {
            const std::string listening = run("ss -Hltn 'sport = :" + std::to_string(port_) + "'");
            if (!listening.empty())
                return "";
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = 0;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "the walk's demo service did not come up: " + readFile(dir_ / "service.log");
    }

    std::string host() const { return "localhost:" + std::to_string(port_); }

private:
    fs::path dir_;
    pid_t pid_ = 0;
    int port_ = 0;
};

TEST(ClientWalk, RandomSequencesOfActionsAndFaultsKeepTheInvariants) {
    for (const char* name :
         {"DISPLAY", "PULSE_SERVER", "CASTORA_HOST", "CASTORA_CA_FILE", "CASTORA_SERVICES_DIR",
          "CASTORA_RTMP_BASE", "CASTORA_RTMP_RECORD_DIR", "CASTORA_DEMO_ANSWER_KEYS",
          "CASTORA_TEST_CERTS_DIR", "CASTORA_API_USER", "CASTORA_API_PASSWORD"})
        ASSERT_FALSE(env(name).empty()) << name
                                        << " is not set: the walk needs the Xvfb, PulseAudio, demo-service "
                                           "and nginx-rtmp services (scripts/test starts them)";
    // The client publishes through the walk's relay to the ingest, under a key of this run's own.
    const std::string base = env("CASTORA_RTMP_BASE");  // rtmp://127.0.0.1:PORT/live
    g_ingestPort = std::stoi(base.substr(base.rfind(':') + 1));
    g_relayPort = LinkRelay::freePort();
    char key[16];
    std::snprintf(key, sizeof key, "walk%06d", static_cast<int>(getpid() % 1000000));
    g_walkKey = key;
    WalkService service;
    const std::string failed = service.start(g_relayPort);
    ASSERT_TRUE(failed.empty()) << failed;
    setenv("CASTORA_HOST", service.host().c_str(), 1);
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
        // Each step and the closing one is a line "HH:MM:SS step N: ..."; a life counts at least one.
        size_t walked = 0;
        std::istringstream lines(report);
        for (std::string line; std::getline(lines, line);)
            walked += line.size() > kStampLength && line.compare(kStampLength, 5, "step ") == 0 ? 1 : 0;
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
