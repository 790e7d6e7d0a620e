// SPDX-License-Identifier: GPL-3.0-or-later
// The client on the desktops people run: a Wayland session (Weston's headless backend with Xwayland, and
// without it; GNOME's mutter, headless with Xwayland), a 2x scale factor, large fonts. Each case runs the
// real window in a process of its own, since the platform and the scale factor are chosen once per process;
// the child reports every broken expectation as a line, the parent turns them into failures.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "castora/castora.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/preview.h"
#include "castora/ui_texts.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "worker/FFWorker.h"
#include "command_output.h"
#include "gui_steps.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;

namespace {

constexpr int kStartWaitMs = 45000;  // generous: software OpenGL, x264 and the compositor share two cores
constexpr int kServerWaitMs = 15000;
constexpr int kChildBoundMs = 150000;

size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

// What a child saw go wrong, one line each.
struct Report {
    std::ofstream out;
    int failures = 0;
    void check(bool ok, const std::string& what) {
        if (ok)
            return;
        ++failures;
        out << what << std::endl;
    }
};

// Runs `body` in a child process and fails the test with each line it reports.
void runInChild(const fs::path& dir, const std::function<void(Report&)>& body) {
    const fs::path report = dir / "report.txt";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        fs::current_path(dir);
        Report r{std::ofstream(report)};
        if (!openLogFile((dir / "nvcastora.log").string())) {
            r.check(false, "cannot open the log");
            std::_Exit(2);
        }
        body(r);
        r.out.flush();
        // The window and any run end before the process does.
        endClient();
        std::_Exit(r.failures ? 1 : 0);
    }
    int status = -1;
    const auto start = std::chrono::steady_clock::now();
    while (waitpid(child, &status, WNOHANG) != child) {
        if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kChildBoundMs)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            ADD_FAILURE() << "the client process did not end within " << kChildBoundMs << " ms";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string lines = readFile(report);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << "\n" << lines;
    const std::string log = readFile(dir / "nvcastora.log");
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        std::cout << "log tail:\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0) << std::endl;
}

fs::path caseDir(const std::string& name) {
    fs::path dir =
        fs::path(::testing::TempDir()) / ("castora-desktop-" + std::to_string(getpid()) + "-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The client as main() makes it, in this (child) process.
// The texts of the warning boxes a child has seen and closed.
std::vector<std::string> seenBoxes;

// A point size other than 0 is the desktop's application font; `settings` are further lines of the
// settings file.
MainWindow* startTheClient(Report& r, int pointSize = 0, const std::string& settings = "") {
    setenv("CASTORA_TEST_DEVICES", "1", 1);
    std::ofstream(kSettingsFileName, std::ios::binary) << "cam=Castora Test Camera\r\n" << settings;
    platform::initX11Threads();
    choosePlatformForPreview();
    clientApplication();
    if (pointSize) {
        QFont font = QApplication::font();
        font.setPointSize(pointSize);
        QApplication::setFont(font);
    }
    MainWindow* window = startClient();
    r.check(QTest::qWaitForWindowExposed(window, 10000), "the window was never exposed");
    // Warning boxes would stop the walk through the window: each is noted and closed.
    auto* boxes = new QTimer(qApp);
    boxes->setInterval(50);
    QObject::connect(boxes, &QTimer::timeout, [&r] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
                seenBoxes.push_back(box->text().toStdString());
                box->accept();
            }
    });
    boxes->start();
    return window;
}

// The X server's connection of the checks, apart from the toolkit's.
Display* xDisplay() {
    static Display* display = XOpenDisplay(nullptr);
    return display;
}

// The client area as the X server holds it for the screen (with the preview's window inside it), in
// device pixels. Read from the window itself: under Xwayland the root window holds no picture.
QImage clientAreaOnScreen(MainWindow* window) {
    const Window area = window->clientArea()->winId();
    XWindowAttributes a{};
    Window child = 0;
    int left = 0, top = 0;
    if (!xDisplay() || !XGetWindowAttributes(xDisplay(), area, &a) ||
        !XTranslateCoordinates(xDisplay(), area, a.root, 0, 0, &left, &top, &child))
        return {};
    // The part of the window that lies on the screen: the server has no picture of the rest.
    const QRect visible =
        QRect(left, top, a.width, a.height).intersected(QRect(0, 0, a.screen->width, a.screen->height));
    if (visible.isEmpty())
        return {};
    XImage* x = XGetImage(xDisplay(), area, visible.x() - left, visible.y() - top, visible.width(),
                          visible.height(), AllPlanes, ZPixmap);
    if (!x)
        return {};
    QImage image(visible.width(), visible.height(), QImage::Format_RGB32);
    for (int y = 0; y < visible.height(); ++y)
        for (int col = 0; col < visible.width(); ++col)
            image.setPixel(col, y, static_cast<QRgb>(XGetPixel(x, col, y)) | 0xff000000u);
    XDestroyImage(x);
    return image;
}

// Where the X server shows a top-level window's client area, in root coordinates; empty while it is not
// mapped.
QRect onScreen(QWidget* window) {
    XWindowAttributes a{};
    Window child = 0;
    int left = 0, top = 0;
    if (!xDisplay() || !XGetWindowAttributes(xDisplay(), window->winId(), &a) || a.map_state != IsViewable ||
        !XTranslateCoordinates(xDisplay(), window->winId(), a.root, 0, 0, &left, &top, &child))
        return {};
    return QRect(left, top, a.width, a.height);
}

// The window's place once the window manager has put it there: the same on two reads 200 ms apart.
QRect settledOnScreen(QWidget* window) {
    QRect last;
    for (int i = 0; i < kServerWaitMs / 200; ++i) {
        const QRect now = onScreen(window);
        if (!now.isEmpty() && now == last)
            return now;
        last = now;
        QTest::qWait(200);
    }
    return {};
}

// The share of samples in `area` (device pixels) that show the test pattern's saturated greens and blues,
// which neither the logo nor the black background has.
double patternShare(const QImage& shot, QRect area) {
    int coloured = 0, samples = 0;
    area = area.intersected(shot.rect());
    for (int y = area.top(); y < area.bottom(); y += 6)
        for (int x = area.left(); x < area.right(); x += 6) {
            const QRgb c = shot.pixel(x, y);
            ++samples;
            if ((qGreen(c) > 150 || qBlue(c) > 150) && qRed(c) < 120)
                ++coloured;
        }
    return samples ? static_cast<double>(coloured) / samples : 0;
}

// First Start: the preview runs; true once its pictures are in the client area.
bool previewShows(Report& r, MainWindow* window) {
    window->startButton()->click();
    const bool shown = QTest::qWaitFor(
        [&] {
            if (workerState() != WORKER_RUNNING || previewFramesShown.load() < 5)
                return false;
            const QImage shot = clientAreaOnScreen(window);
            return patternShare(shot, QRect(0, 0, shot.width(), shot.height() * 3 / 4)) > 0.05;
        },
        kStartWaitMs);
    if (!shown) {
        clientAreaOnScreen(window).save("no-picture.png");
        r.out << "frames put on screen: " << previewFramesShown.load()
              << "; the client area saved as no-picture.png" << std::endl;
    }
    return shown;
}

// Each quarter of the client area's picture region holds the picture: it covers the area, not a corner.
void checkPictureCoversTheArea(Report& r, MainWindow* window) {
    QImage shot;
    bool covered = QTest::qWaitFor(
        [&] {
            shot = clientAreaOnScreen(window);
            // The test camera's 16:9 picture keeps its shape, centred in the area; each quarter of its
            // inner part must show it.
            const int w = shot.width(), h = shot.height();
            const int pw = std::min(w, h * 16 / 9), ph = pw * 9 / 16;
            const QRect inner =
                QRect((w - pw) / 2, (h - ph) / 2, pw, ph).adjusted(pw / 10, ph / 10, -pw / 10, -ph / 10);
            const int qw = inner.width() / 2, qh = inner.height() / 2;
            for (QPoint corner : {inner.topLeft(), inner.topLeft() + QPoint(qw, 0),
                                  inner.topLeft() + QPoint(0, qh), inner.topLeft() + QPoint(qw, qh)})
                if (patternShare(shot, QRect(corner, QSize(qw, qh))) < 0.05)
                    return false;
            return true;
        },
        10000);
    if (!covered)
        shot.save("not-covered.png");
    r.check(covered, "the picture does not cover the client area (" + std::to_string(shot.width()) + "x" +
                         std::to_string(shot.height()) + " device pixels; saved not-covered.png)");
}

// A Wayland compositor run for one test, in a process group of its own that ends with the test, and the
// environment of its session. `name` prefixes its runtime folder.
class Compositor {
public:
    ~Compositor() {
        if (pid_ > 0) {
            // The compositor is asked to end, so that it removes its X display's socket and lock; its
            // helpers (Xwayland, a session bus) end with it. Whatever of its group is left after the
            // bound is ended.
            pid_t compositor = pid_;
            if (!pidFile_.empty())
                std::istringstream(readFile(pidFile_)) >> compositor;
            kill(compositor, SIGTERM);
            bool reaped = false;
            for (int i = 0; i < 100 && !(reaped && kill(-pid_, 0) != 0); ++i) {
                reaped = reaped || waitpid(pid_, nullptr, WNOHANG) == pid_;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            kill(-pid_, SIGKILL);
            if (!reaped)
                waitpid(pid_, nullptr, 0);
        }
        fs::remove_all(runtime_);
    }
    bool ready() const { return ready_; }
    const std::string& log() const { return log_; }

    // The environment of a Wayland session: the compositor, and Xwayland's display when it has one.
    void enterSession() const {
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        setenv("WAYLAND_DISPLAY", socket_.c_str(), 1);
        setenv("XDG_SESSION_TYPE", "wayland", 1);
        unsetenv("QT_QPA_PLATFORM");
        if (display_.empty())
            unsetenv("DISPLAY");
        else
            setenv("DISPLAY", display_.c_str(), 1);
        if (xauthority_.empty())
            unsetenv("XAUTHORITY");
        else
            setenv("XAUTHORITY", xauthority_.c_str(), 1);
    }

protected:
    explicit Compositor(const std::string& name) {
        runtime_ = fs::path(::testing::TempDir()) / ("castora-" + name + "-" + std::to_string(getpid()));
        fs::remove_all(runtime_);
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        // Xwayland's sockets live in the system's X socket folder, which a machine without an X server
        // may not have yet.
        mkdir("/tmp/.X11-unix", 01777);
        socket_ = "castora-" + std::to_string(getpid());
        logFile_ = runtime_ / (name + ".log");
    }

    // Runs `args` with the session's runtime folder and no display of the caller's, then waits until
    // `up` finds the session in the compositor's log text.
    void start(const std::vector<std::string>& args, const std::function<bool(const std::string&)>& up) {
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
            setenv("HOME", runtime_.c_str(), 1);
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS"})
                unsetenv(name);
            const int out = open(logFile_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (out >= 0) {
                dup2(out, STDOUT_FILENO);
                dup2(out, STDERR_FILENO);
            }
            std::vector<char*> argv;
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            std::_Exit(127);
        }
        setpgid(pid_, pid_);
        const auto begin = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - begin < std::chrono::milliseconds(kServerWaitMs)) {
            if (fs::exists(runtime_ / socket_) && up(readFile(logFile_))) {
                ready_ = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        log_ = readFile(logFile_);
    }

    fs::path runtime_, logFile_;
    fs::path pidFile_;  // where the compositor's process id is written when it is not the first process
    std::string socket_, display_, xauthority_, log_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Weston on its headless backend, with Xwayland when asked.
class Weston : public Compositor {
public:
    explicit Weston(bool xwayland, QSize output = QSize(1280, 1024)) : Compositor("weston") {
        std::vector<std::string> args = {"weston",
                                         "--backend=headless-backend.so",
                                         "--socket=" + socket_,
                                         "--width=" + std::to_string(output.width()),
                                         "--height=" + std::to_string(output.height()),
                                         "--idle-time=0",
                                         "--log=" + logFile_.string()};
        if (xwayland)
            args.push_back("--xwayland");
        start(args, [&](const std::string& text) {
            if (!xwayland)
                return true;
            const std::string said = "xserver listening on display ";
            const size_t at = text.find(said);
            if (at == std::string::npos)
                return false;
            display_ = text.substr(at + said.size(), text.find('\n', at) - at - said.size());
            return true;
        });
    }
};

// GNOME's compositor, mutter, headless with one virtual monitor and Xwayland, on a session bus of its own.
// Unlike Weston it places an X window where the window asks to be.
class Mutter : public Compositor {
public:
    Mutter() : Compositor("mutter") {
        pidFile_ = runtime_ / "mutter.pid";
        start({"dbus-run-session", "--", "sh", "-c", "echo $$ > \"$0\" && exec \"$@\"", pidFile_.string(),
               "mutter", "--headless", "--wayland", "--virtual-monitor", "1280x1024",
               "--wayland-display=" + socket_},
              [&](const std::string& text) {
                  const std::string said = "Using public X11 display ";
                  const size_t at = text.find(said);
                  if (at == std::string::npos)
                      return false;
                  display_ = text.substr(at + said.size(), text.find(',', at) - at - said.size());
                  // Xwayland's cookie, which mutter writes into the runtime folder.
                  for (const auto& entry : fs::directory_iterator(runtime_))
                      if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0)
                          xauthority_ = entry.path().string();
                  return !xauthority_.empty();
              });
    }
};

class ClientDesktop : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"DISPLAY", "PULSE_SERVER"})
            ASSERT_FALSE(env(name).empty()) << name
                                            << " is not set: the desktop tests need the Xvfb and PulseAudio "
                                               "services (scripts/test starts them)";
    }
};

TEST_F(ClientDesktop, OnAWaylandSessionThePreviewShowsThroughXwayland) {
    Weston weston(true);
    ASSERT_TRUE(weston.ready()) << "weston with Xwayland did not come up:\n" << weston.log();
    const fs::path dir = caseDir("wayland");
    runInChild(dir, [&](Report& r) {
        weston.enterSession();
        MainWindow* window = startTheClient(r);
        r.check(QGuiApplication::platformName() == "xcb", "the window runs on '" +
                                                              QGuiApplication::platformName().toStdString() +
                                                              "', not through Xwayland");
        r.check(env("QT_QPA_PLATFORM").empty(),
                "programs started from the client inherit the platform choice");
        r.check(previewShows(r, window), "no picture in the client area on the Wayland session");

        const std::string log = readFile("nvcastora.log");
        r.check(count(log, "X error") <= 4,
                std::to_string(count(log, "X error")) + " X error lines in the log");
    });
}

// Without Xwayland nothing can show the preview: the window says so once, and Start, Start still
// publishes, the runs going without the preview output. The ingest's recording holds video and audio.
TEST_F(ClientDesktop, OnAWaylandSessionWithoutXwaylandTheWindowSaysSoOnceAndStillPublishes) {
    for (const char* name :
         {"CASTORA_HOST", "CASTORA_CA_FILE", "CASTORA_DEMO_KEYS", "CASTORA_RTMP_RECORD_DIR"})
        ASSERT_FALSE(env(name).empty()) << name
                                        << " is not set: publishing needs the demo service and "
                                           "nginx-rtmp (scripts/test starts them)";
    std::string key;
    std::istringstream(env("CASTORA_DEMO_KEYS")) >> key;
    const fs::path recording = fs::path(env("CASTORA_RTMP_RECORD_DIR")) / (key + ".flv");
    fs::remove(recording);
    Weston weston(false);
    ASSERT_TRUE(weston.ready()) << "weston did not come up:\n" << weston.log();
    const fs::path dir = caseDir("wayland-only");
    runInChild(dir, [&](Report& r) {
        weston.enterSession();
        MainWindow* window = startTheClient(r, 0, "pubKey=" + key + "\r\n");
        r.check(QGuiApplication::platformName() == "wayland",
                "the window runs on '" + QGuiApplication::platformName().toStdString() + "'");
        r.check(!previewPossible(), "a preview is promised where none can draw");
        // The reason is painted in the client area, in place of the picture.
        const QImage area = window->clientArea()->grab().toImage();
        int white = 0;
        for (int y = area.height() / 2; y < area.height(); y += 2)
            for (int x = 0; x < area.width(); x += 2)
                white += qGray(area.pixel(x, y)) > 200 ? 1 : 0;
        r.check(white > 50, "no text below the logo says why there is no preview");

        // The first Start reads the camera: its frame rate shows and the loading indicator goes.
        window->startButton()->click();
        r.check(QTest::qWaitFor(
                    [&] {
                        return workerState() == WORKER_RUNNING && !window->loadingDialog()->isVisible() &&
                               window->fpsLabel()->text().endsWith(" fps");
                    },
                    kStartWaitMs),
                "the first Start did not run the camera (frame rate '" +
                    window->fpsLabel()->text().toStdString() + "')");
        // Nothing is said per frame.
        QTest::qWait(3000);
        const size_t lines = count(readFile("nvcastora.log"), "\n");
        r.check(lines < 400, std::to_string(lines) + " log lines in a few seconds");
        // The second publishes.
        window->startButton()->click();
        r.check(QTest::qWaitFor(
                    [&] {
                        return window->stopButton()->isEnabled() && !window->loadingDialog()->isVisible() &&
                               window->onAirLabel()->isVisible() && fs::exists(recording) &&
                               fs::file_size(recording) > 200000;
                    },
                    kStartWaitMs),
                "publishing did not reach the ingest at " + recording.string());
        window->stopButton()->click();
        r.check(QTest::qWaitFor(
                    [&] {
                        return window->startButton()->isEnabled() && !window->stopButton()->isEnabled() &&
                               workerState() == WORKER_RUNNING && !window->loadingDialog()->isVisible();
                    },
                    kStartWaitMs),
                "Stop did not go back to the camera's run");
        for (const std::string& box : seenBoxes)
            r.check(false, "a message box said: " + box);

        std::cout << "recording: " << fs::file_size(recording) << " bytes" << std::endl;
        const std::string streams =
            run("ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" +
                recording.string() + "'");
        r.check(
            streams.find("h264,video") != std::string::npos && streams.find("aac,audio") != std::string::npos,
            "the recording does not hold H.264 video and AAC audio: " + streams);
        const std::string log = readFile("nvcastora.log");
        r.check(count(log, "no preview: ") == 1,
                std::to_string(count(log, "no preview: ")) + " lines say there is no preview, not one");
        r.check(count(log, "X error") == 0, "X errors in the log");
    });
}

// On GNOME's compositor a dialog goes where the client asks: each dialog is centred over the main window
// (title bars included), which stands away from the screen's centre, where a dialog the compositor placed
// alone would be. Centres are compared to the pixel, give or take an odd width's rounding.
TEST_F(ClientDesktop, OnGnomesCompositorTheDialogsAreCentredOverTheWindow) {
    Mutter mutter;
    ASSERT_TRUE(mutter.ready()) << "mutter with Xwayland did not come up:\n" << mutter.log();
    const fs::path dir = caseDir("mutter");
    runInChild(dir, [&](Report& r) {
        mutter.enterSession();
        MainWindow* window = startTheClient(r);
        r.check(QGuiApplication::platformName() == "xcb", "the window runs on '" +
                                                              QGuiApplication::platformName().toStdString() +
                                                              "', not through Xwayland");
        window->move(40, 60);
        QRect main;
        r.check(QTest::qWaitFor(
                    [&] {
                        main = settledOnScreen(window);
                        return !main.isEmpty() && main.left() < 200;
                    },
                    kServerWaitMs),
                "the main window did not move to the left");
        struct Opener {
            const char* dialog;
            std::function<void()> open;
        };
        const Opener openers[] = {
            {ui::kIdSettingsDialog, [&] { window->findChild<QPushButton*>(ui::kIdSettings)->click(); }},
            {ui::kIdAboutDialog, [&] { window->findChild<QAction*>(ui::kIdMenuAbout)->trigger(); }},
            {ui::kIdPubKeyDialog,
             [&] {
                 PubKeyDialog dialog(window);
                 dialog.exec();
             }},
        };
        for (const Opener& opener : openers) {
            QRect placed;
            whenReady([&] {
                QDialog* dialog = visibleDialog<QDialog>(opener.dialog);
                if (!dialog)
                    return false;
                placed = settledOnScreen(dialog);
                dialog->done(0);
                return true;
            });
            opener.open();
            const QPoint off = placed.center() - main.center();
            std::ostringstream where;
            where << opener.dialog << " at " << placed.x() << "," << placed.y() << " " << placed.width()
                  << "x" << placed.height() << ", the window at " << main.x() << "," << main.y() << " "
                  << main.width() << "x" << main.height();
            r.check(!placed.isEmpty() && std::abs(off.x()) <= 1 && std::abs(off.y()) <= 1,
                    where.str() + ": not centred over the window");
        }
    });
}

// The window at a scale factor and an application font size; the layout and the preview are checked.
struct Desktop {
    const char* name;
    const char* scale;  // QT_SCALE_FACTOR
    int pointSize;      // the application font; 0 keeps the default
};

void PrintTo(const Desktop& d, std::ostream* out) {
    *out << d.name;
}

std::string desktopName(const ::testing::TestParamInfo<Desktop>& info) {
    return info.param.name;
}

class ClientDesktopScale : public ClientDesktop, public ::testing::WithParamInterface<Desktop> {};

// Every control of the window (and of each dialog) shows its whole text, and no two controls overlap.
void checkLayout(Report& r, QWidget* top, const std::string& where) {
    std::vector<QWidget*> controls;
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!w->isVisible() ||
            !(qobject_cast<QPushButton*>(w) || qobject_cast<QLabel*>(w) || qobject_cast<QLineEdit*>(w) ||
              qobject_cast<QComboBox*>(w) || qobject_cast<QSlider*>(w)))
            continue;
        if (auto* label = qobject_cast<QLabel*>(w); label && label->text().isEmpty())
            continue;
        controls.push_back(w);
        // A label needs its size hint; a button its text with the style's margins (not the style's
        // smallest button); a field or list a line of text.
        QSize need = w->sizeHint();
        if (auto* button = qobject_cast<QPushButton*>(w))
            need = QSize(w->fontMetrics().horizontalAdvance(button->text()) +
                             2 * w->style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, w),
                         w->fontMetrics().height() + 4);
        else if (qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w) || qobject_cast<QSlider*>(w))
            need = QSize(0, qobject_cast<QSlider*>(w) ? 0 : w->fontMetrics().height());
        const bool fits = w->width() >= need.width() && w->height() >= need.height();
        r.check(fits, where + ": '" + w->objectName().toStdString() + "' is " + std::to_string(w->width()) +
                          "x" + std::to_string(w->height()) + ", its text needs " +
                          std::to_string(need.width()) + "x" + std::to_string(need.height()));
    }
    for (size_t i = 0; i < controls.size(); ++i)
        for (size_t j = i + 1; j < controls.size(); ++j) {
            const QRect a(controls[i]->mapTo(top, QPoint(0, 0)), controls[i]->size());
            const QRect b(controls[j]->mapTo(top, QPoint(0, 0)), controls[j]->size());
            r.check(!a.intersects(b), where + ": '" + controls[i]->objectName().toStdString() + "' and '" +
                                          controls[j]->objectName().toStdString() + "' overlap");
        }
}

TEST_P(ClientDesktopScale, EveryControlFitsItsTextAndThePictureCoversTheArea) {
    const Desktop d = GetParam();
    const fs::path dir = caseDir(d.name);
    // A scaled window runs on a HiDPI Wayland session whose screen holds the whole window in device
    // pixels; the others on the test X server.
    std::unique_ptr<Weston> hiDpi;
    if (std::string(d.scale) != "1") {
        hiDpi = std::make_unique<Weston>(true, QSize(2560, 2048));
        ASSERT_TRUE(hiDpi->ready()) << "weston with Xwayland did not come up:\n" << hiDpi->log();
    }
    runInChild(dir, [&](Report& r) {
        if (hiDpi)
            hiDpi->enterSession();
        setenv("QT_SCALE_FACTOR", d.scale, 1);
        MainWindow* window = startTheClient(r, d.pointSize);
        r.check(previewShows(r, window), "no preview");
        checkPictureCoversTheArea(r, window);
        checkLayout(r, window->clientArea(), "main window");
        // The dialogs at the same font.
        for (const char* id : {ui::kIdSettingsDialog, ui::kIdAboutDialog}) {
            whenReady([&r, id] {
                QDialog* dialog = visibleDialog<QDialog>(id);
                if (!dialog)
                    return false;
                checkLayout(r, dialog, id);
                dialog->done(0);
                return true;
            });
            if (std::string(id) == ui::kIdSettingsDialog)
                window->findChild<QPushButton*>(ui::kIdSettings)->click();
            else
                window->findChild<QAction*>(ui::kIdMenuAbout)->trigger();
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Desktops, ClientDesktopScale,
                         ::testing::Values(Desktop{"Scale2", "2", 0}, Desktop{"Font13pt", "1", 13},
                                           Desktop{"Font16pt", "1", 16}),
                         desktopName);

}  // namespace
