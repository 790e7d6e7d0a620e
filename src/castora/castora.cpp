// SPDX-License-Identifier: GPL-3.0-or-later
// The main window and the program's start-up sequence.
#include "castora/castora.h"

#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QDateTime>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSlider>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "api/service_operations.h"
#include "castora/service_flows.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "castora/dialogs.h"
#include "castora/feedback.h"
#include "castora/microphone.h"
#include "castora/preview.h"
#include "castora/shell.h"
#include "castora/ui_texts.h"
#include "ff/engine.h"
#include "foundation/app_record.h"
#include "foundation/log.h"
#include "foundation/settings.h"
#include "foundation/settings_location.h"
#include "platform/gl_window.h"
#include "platform/system_info.h"
#include "worker/FFWorker.h"

namespace {

// The log lines the window's message handling writes carry the procedure's name.
#define WNDPROC_LOG(level, ...) writeLog(__FILE__, __LINE__, "WndProc", (level), __VA_ARGS__)

constexpr int kMainWidth = 600;
constexpr int kMainHeight = 600;
constexpr int kMinSize = 400;
constexpr int kPanelWidth = 350;
constexpr int kPanelHeight = 60;
constexpr int kLogoWidth = 200;
constexpr int kMinMeterWidth = 10;
constexpr int kPanelMargin = 10;
constexpr int kPanelGap = 10;
// A browser hand-off still running after this long has handed the page to a browser.
constexpr int kBrowserHandOffMs = 15000;

struct Shell {
    ShellWindows windows;
    MainWindow* main = nullptr;
    int signalPipe[2] = {-1, -1};
    // The platform variable was set by choosePlatformForPreview, not by the user: it is taken away
    // again once the application runs, so that programs started from here choose their own.
    bool platformSet = false;
    // The desktop session is ending: the window closes without asking.
    bool sessionEnding = false;
};
Shell shell;

void makeNative(QWidget* w) {
    // Native windows stack above the preview's drawing window inside the client area.
    w->setAttribute(Qt::WA_NativeWindow);
    w->setAttribute(Qt::WA_DontCreateNativeAncestors, false);
}

QPushButton* panelButton(QWidget* parent, const char* text, const char* id) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(id);
    return b;
}

// The width a button needs for the widest of `texts` at its current font and style.
int buttonWidthFor(QPushButton* b, std::initializer_list<const char*> texts) {
    const QString current = b->text();
    int width = 0;
    for (const char* t : texts) {
        b->setText(QString::fromUtf8(t));
        width = std::max(width, b->sizeHint().width());
    }
    b->setText(current);
    return width;
}

// "mm:ss", or "h:mm:ss" from the first hour on.
QString elapsedText(qint64 ms) {
    const qint64 s = std::max<qint64>(0, ms / 1000);
    const auto two = [](qint64 v) { return QString::number(v).rightJustified(2, QLatin1Char('0')); };
    if (s >= 3600)
        return QString::number(s / 3600) + QLatin1Char(':') + two(s / 60 % 60) + QLatin1Char(':') +
               two(s % 60);
    return two(s / 60) + QLatin1Char(':') + two(s % 60);
}

// Colour distance good enough to tell two text colours apart at a glance.
int colourDistance(const QColor& a, const QColor& b) {
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
}

QColor blend(const QColor& a, const QColor& b, double share) {
    return QColor::fromRgbF(a.redF() * (1 - share) + b.redF() * share,
                            a.greenF() * (1 - share) + b.greenF() * share,
                            a.blueF() * (1 - share) + b.blueF() * share);
}

// The page could not be handed to a browser: the address is shown to copy.
void showNoBrowser(const QString& url) {
    QMessageBox box(QMessageBox::Warning, QString(), QString::fromUtf8(ui::kNoBrowser), QMessageBox::Ok,
                    shell.windows.main);
    box.setObjectName(ui::kIdNoBrowser);
    box.setInformativeText(url);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QPushButton* copy = box.addButton(QString::fromUtf8(ui::kCopyAddress), QMessageBox::ActionRole);
    // The copy button copies and leaves the box open.
    copy->disconnect();
    QObject::connect(copy, &QPushButton::clicked, [url] { QApplication::clipboard()->setText(url); });
    box.exec();
}

// A statistics label as wide as its template or as its longest text needs, whichever is more.
QPushButton* statLabel(QWidget* parent, const char* id, int widthDlu, const char* longestText) {
    auto* b = new QPushButton(QString::fromUtf8(longestText), parent);
    const int needed = b->sizeHint().width();
    b->setText(QString::fromUtf8(ui::kNotAvailable));
    b->setObjectName(id);
    b->setGeometry(230, 10, std::max(dluX(widthDlu), needed), std::max(dluY(14), b->sizeHint().height()));
    b->setFocusPolicy(Qt::TabFocus);
    makeNative(b);
    b->hide();
    return b;
}

void writeMachineLine() {
    platform::MachineInfo m = platform::readMachineInfo();
    writeLog(
        __FILE__, __LINE__, "WinMain", LOG_INFO,
        "Start APP, compile at='%s', arch: '%s', '%s' ('%d' cores), windows version: '%s', mem: %d/%d MB",
        __DATE__, m.arch.c_str(), m.cpuName.c_str(), m.cores, m.osName.c_str(),
        static_cast<int>(m.memTotalMb), static_cast<int>(m.memAvailableMb));
}

void onSignal(int) {
    char c = 1;
    [[maybe_unused]] ssize_t n = write(shell.signalPipe[1], &c, 1);
}

}  // namespace

// SIGINT and SIGTERM close the client the way the close box does, from the event loop.
void installCloseOnSignals() {
    if (pipe2(shell.signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        WRITE_LOG(LOG_ERROR, "signal pipe: %s", lastErrorText().c_str());
        return;
    }
    auto* notifier = new QSocketNotifier(shell.signalPipe[0], QSocketNotifier::Read, qApp);
    QObject::connect(notifier, &QSocketNotifier::activated, qApp, [] {
        char buffer[16];
        while (read(shell.signalPipe[0], buffer, sizeof buffer) > 0) {
        }
        WRITE_LOG(LOG_INFO, "signal: closing");
        if (shell.main)
            shell.main->closeClient();
        else
            qApp->quit();
    });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

ShellWindows& shellWindows() {
    return shell.windows;
}

MainWindow* mainWindow() {
    return shell.main;
}

void updatePanelEnabled() {
    ShellWindows& w = shell.windows;
    if (!w.panel)
        return;
    bool loadingShown = w.loading && w.loading->isVisible();
    w.panel->setEnabled(!loadingShown && !w.stopping);
}

void centerWindow(QWidget* window) {
    if (!window)
        return;
    QWidget* parent = window->parentWidget();
    if (!window->isWindow()) {
        // A child: centred in its parent's client area.
        window->move(parent->width() / 2 - window->width() / 2, parent->height() / 2 - window->height() / 2);
        return;
    }
    QRect ref = parent ? parent->window()->frameGeometry()
                       : (window->screen() ? window->screen()->geometry() : QRect(0, 0, 0, 0));
    QRect own = window->frameGeometry();
    // A window about to be shown has no frame yet; the window manager gives it the decorations its
    // parent has (the title bar), and places the window inside them at the point asked for.
    QMargins frame;
    if (parent && own == window->geometry() && parent->window()->windowHandle())
        frame = parent->window()->windowHandle()->frameMargins();
    own = own.marginsAdded(frame);
    window->move(ref.width() / 2 - own.width() / 2 + ref.left() + frame.left(),
                 ref.height() / 2 - own.height() / 2 + ref.top() + frame.top());
}

int dluX(int units) {
    return (QFontMetrics(QApplication::font()).averageCharWidth() * units + 2) / 4;
}
int dluY(int units) {
    return (QFontMetrics(QApplication::font()).height() * units + 4) / 8;
}

void setStatLabels(const std::string& fps, const std::string& bitrate) {
    QString f = QString::fromStdString(fps);
    bool isFigure = false;
    f.toDouble(&isFigure);
    if (isFigure)
        f += QString::fromUtf8(ui::kFpsUnit);
    QString b = QString::fromStdString(bitrate);
    QMetaObject::invokeMethod(
        qApp,
        [f, b] {
            if (!shell.main)
                return;
            shell.main->fpsLabel()->setText(f);
            shell.main->bitrateLabel()->setText(b);
        },
        Qt::QueuedConnection);
}

// The desktop's opener is run directly (the address is one argument, never read by a shell) so that its
// exit status can be read: with no browser it fails, and the user gets the address instead of nothing.
// Its wait runs on a thread of its own; an opener still running after kBrowserHandOffMs has found a
// browser that runs in its place, and is left alone.
void openExternalUrl(const std::string& url) {
    const QString address = QString::fromStdString(url);
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t child = -1;
    const int failed = posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ);
    if (failed) {
        WRITE_LOG(LOG_ERROR, "cannot start %s: %s", program.c_str(), std::strerror(failed));
        showNoBrowser(address);
        return;
    }
    std::thread([child, address] {
        int status = 0;
        const auto start = std::chrono::steady_clock::now();
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kBrowserHandOffMs)) {
                // Reaped by nobody now: the browser runs on; the process ends it never waits for it.
                std::thread([child] { waitpid(child, nullptr, 0); }).detach();
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return;
        WRITE_LOG(LOG_ERROR, "no browser opened the page: xdg-open status %d",
                  WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        QMetaObject::invokeMethod(
            qApp, [address] { showNoBrowser(address); }, Qt::QueuedConnection);
    }).detach();
}

ClientArea::ClientArea(QWidget* parent) : QWidget(parent), logo_(":/castora/logo.png") {
    setObjectName(ui::kIdClientArea);
    makeNative(this);
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Qt::black);
    setPalette(p);
}

void ClientArea::paintEvent(QPaintEvent*) {
    if (logo_.isNull())
        return;
    QPainter painter(this);
    const int w = width();
    const int h = height();
    const int logoHeight =
        static_cast<int>(kLogoWidth * (static_cast<double>(logo_.height()) / logo_.width()));
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(QRect(w / 2 - kLogoWidth / 2, h / 2 - logoHeight / 2, kLogoWidth, logoHeight), logo_);
    if (!previewPossible()) {
        // Said once, here, in place of the picture that cannot come.
        painter.setPen(Qt::white);
        painter.drawText(QRect(20, h / 2 + logoHeight / 2 + 10, w - 40, h / 4),
                         Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
                         QString::fromUtf8(previewUnavailableReason()));
    }
}

bool previewPossible() {
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

const char* previewUnavailableReason() {
    return ui::kNoPreviewHere;
}

void choosePlatformForPreview() {
    if (qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        return;
    const bool wayland =
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") || qgetenv("XDG_SESSION_TYPE") == "wayland";
    if (!wayland || qEnvironmentVariableIsEmpty("DISPLAY"))
        return;
    // Xwayland first; where it cannot be reached the Wayland platform still brings the window up.
    qputenv("QT_QPA_PLATFORM", "xcb;wayland");
    shell.platformSet = true;
}

void ensureDisabledContrast() {
    QPalette p = QApplication::palette();
    bool changed = false;
    const std::pair<QPalette::ColorRole, QPalette::ColorRole> roles[] = {
        {QPalette::ButtonText, QPalette::Button},
        {QPalette::WindowText, QPalette::Window},
        {QPalette::Text, QPalette::Base},
    };
    for (auto [text, background] : roles) {
        const QColor on = p.color(QPalette::Active, text);
        const QColor off = p.color(QPalette::Disabled, text);
        const QColor under = p.color(QPalette::Disabled, background);
        // Alike when the disabled text is no nearer its background than the enabled one is.
        if (colourDistance(on, off) >= 96 || colourDistance(off, under) < colourDistance(on, under) * 2 / 3)
            continue;
        p.setColor(QPalette::Disabled, text, blend(on, under, 0.55));
        changed = true;
    }
    if (changed)
        QApplication::setPalette(p);
}

void ClientArea::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const qreal ratio = devicePixelRatioF();
    previewWindowResized(static_cast<int>(width() * ratio), static_cast<int>(height() * ratio));
    if (shell.main)
        shell.main->layoutWindow();
}

MainWindow::MainWindow() {
    setWindowTitle(QString::fromUtf8(ui::kMainTitle));
    setWindowIcon(QIcon(":/castora/icon.png"));
    setMinimumSize(kMinSize, kMinSize);
    resize(kMainWidth, kMainHeight);
    client_ = new ClientArea(this);
    setCentralWidget(client_);
    buildMenu();

    panel_ = new QWidget(client_);
    panel_->setObjectName(ui::kIdPanel);
    panel_->setAutoFillBackground(true);
    QPalette black = panel_->palette();
    black.setColor(QPalette::Window, Qt::black);
    panel_->setPalette(black);
    makeNative(panel_);
    start_ = panelButton(panel_, ui::kStart, ui::kIdStart);
    stop_ = panelButton(panel_, ui::kStop, ui::kIdStop);
    stop_->setEnabled(false);
    settings_ = panelButton(panel_, ui::kSettings, ui::kIdSettings);
    fitPanel();

    onAir_ = new QLabel(client_);
    onAir_->setObjectName(ui::kIdOnAir);
    onAir_->setAutoFillBackground(true);
    QPalette live = onAir_->palette();
    live.setColor(QPalette::Window, QColor(200, 0, 0));
    live.setColor(QPalette::WindowText, Qt::white);
    onAir_->setPalette(live);
    QFont bold = onAir_->font();
    bold.setBold(true);
    onAir_->setFont(bold);
    onAir_->setMargin(4);
    onAir_->setAlignment(Qt::AlignCenter);
    makeNative(onAir_);
    onAir_->hide();
    onAirClock_ = new QTimer(this);
    onAirClock_->setInterval(500);
    connect(onAirClock_, &QTimer::timeout, this, &MainWindow::updateOnAirText);

    fps_ = statLabel(client_, ui::kIdFps, 20, ui::kLongestFps);
    bitrate_ = statLabel(client_, ui::kIdBitrate, 40, ui::kLongestBitrate);

    level_ = new LevelMeter(client_);
    level_->setObjectName(ui::kIdLevel);
    makeNative(level_);
    slider_ = new QSlider(Qt::Vertical, client_);
    slider_->setObjectName(ui::kIdVolume);
    slider_->setAccessibleName(QString::fromUtf8(ui::kVolume));
    // Position 0 at the top, as the level's mirror image: the loudest level sits at the top.
    slider_->setInvertedAppearance(true);
    slider_->setInvertedControls(true);
    slider_->setRange(0, 100);
    slider_->setPageStep(25);
    slider_->setTickPosition(QSlider::NoTicks);
    // The meter is the slider's width less 10 px: the slider is made wide enough to leave it a bar.
    slider_->setGeometry(230, 10, std::max({dluX(10), slider_->sizeHint().width(), kMinMeterWidth + 10}),
                         dluY(70));
    makeNative(slider_);
    registerMicWidgets(slider_, level_);

    loading_ = new LoadingDialog(client_);
    makeNative(loading_);

    connect(start_, &QPushButton::clicked, this, &MainWindow::onStart);
    connect(stop_, &QPushButton::clicked, this, &MainWindow::onStop);
    connect(settings_, &QPushButton::clicked, this, &MainWindow::onSettings);
    // The volume changes once, when the thumb is released or a key step ends, not during a drag.
    connect(slider_, &QSlider::sliderReleased, this, &MainWindow::onVolumeReleased);
    connect(slider_, &QSlider::actionTriggered, this, [this](int action) {
        if (action != QAbstractSlider::SliderMove && !slider_->isSliderDown())
            QMetaObject::invokeMethod(this, &MainWindow::onVolumeReleased, Qt::QueuedConnection);
    });

    connect(qApp, &QGuiApplication::commitDataRequest, this, [] { shell.sessionEnding = true; });

    shell.windows.main = this;
    shell.windows.panel = panel_;
    shell.windows.start = start_;
    shell.windows.stop = stop_;
    shell.windows.loading = loading_;
}

void MainWindow::buildMenu() {
    QMenu* file = menuBar()->addMenu(QString::fromUtf8(ui::kMenuFile));
    QAction* exit = file->addAction(QString::fromUtf8(ui::kMenuExit));
    exit->setObjectName(ui::kIdMenuExit);
    connect(exit, &QAction::triggered, this, [this] { requestClose(); });

    QMenu* help = menuBar()->addMenu(QString::fromUtf8(ui::kMenuHelp));
    QAction* about = help->addAction(QString::fromUtf8(ui::kMenuAbout));
    about->setObjectName(ui::kIdMenuAbout);
    connect(about, &QAction::triggered, this, [this] {
        AboutDialog dialog(this);
        dialog.exec();
    });
    QAction* report = help->addAction(QString::fromUtf8(ui::kMenuReport));
    report->setObjectName(ui::kIdMenuReport);
    connect(report, &QAction::triggered, this, [] { sendReport(); });
}

// The panel's buttons are as wide as their longest text and as tall as the font needs, never less than
// the panel's own measures; the panel holds them with its margin.
void MainWindow::fitPanel() {
    const int height = std::max(dluY(14), start_->sizeHint().height());
    int x = kPanelMargin;
    const std::pair<QPushButton*, std::initializer_list<const char*>> buttons[] = {
        {start_, {ui::kStart, ui::kStartPublish}}, {stop_, {ui::kStop}}, {settings_, {ui::kSettings}}};
    for (const auto& [button, texts] : buttons) {
        const int width = std::max(dluX(50), buttonWidthFor(button, texts));
        button->setGeometry(x, kPanelMargin, width, height);
        x += width + kPanelGap;
    }
    panel_->resize(std::max(kPanelWidth, x - kPanelGap + kPanelMargin),
                   std::max(kPanelHeight, height + 2 * kPanelMargin));
}

void MainWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        fitPanel();
        layoutWindow();
    }
}

void MainWindow::setOnAir(bool onAir) {
    if (onAir == onAir_->isVisible())
        return;
    if (!onAir) {
        onAirClock_->stop();
        onAir_->hide();
        return;
    }
    onAirSince_ = QDateTime::currentMSecsSinceEpoch();
    // Sized once for the longest clock it shows, so that it does not jump as the time grows.
    onAir_->setText(QString::fromUtf8(ui::kOnAir) + QStringLiteral("  00:00:00"));
    onAir_->resize(onAir_->sizeHint());
    updateOnAirText();
    onAir_->move(kPanelMargin, kPanelMargin);
    onAir_->show();
    onAir_->raise();
    onAirClock_->start();
}

void MainWindow::updateOnAirText() {
    onAir_->setText(QString::fromUtf8(ui::kOnAir) + QStringLiteral("  ") +
                    elapsedText(QDateTime::currentMSecsSinceEpoch() - onAirSince_));
}

void MainWindow::layoutWindow() {
    const int W = client_->width();
    const int H = client_->height();
    panel_->move(0, H - panel_->height());
    panel_->raise();
    fps_->move(W - fps_->width() - 10, 10);
    fps_->raise();
    bitrate_->move(W - bitrate_->width() - fps_->width() - 20, 10);
    bitrate_->raise();
    const int th = slider_->height();
    slider_->move(W - 30, H - th - 10);
    slider_->raise();
    level_->setGeometry(W - 50, H - th - 10, slider_->width() - 10, th);
    level_->raise();
    onAir_->move(kPanelMargin, kPanelMargin);
    onAir_->raise();
    if (loading_->isVisible()) {
        centerWindow(loading_);
        loading_->raise();
    }
}

void MainWindow::onStart() {
    // Where no preview can draw, the client area already says so; the runs go without it.
    if (!firstStartDone_) {
        firstStartDone_ = true;
        layoutWindow();
        bitrate_->show();
        fps_->show();
        capture(nullptr);
        start_->setText(QString::fromUtf8(ui::kStartPublish));
        return;
    }
    if (!copyAppConfig().pubKey.empty()) {
        sendPublish();
        return;
    }
    PubKeyDialog dialog(this);
    dialog.exec();
}

void MainWindow::onStop() {
    stop_->setEnabled(false);
    // The window keeps painting while the run ends; the panel waits, and the wait is bounded.
    shell.windows.stopping = true;
    updatePanelEnabled();
    QPointer<MainWindow> self(this);
    stopAsync(kStopWaitMs, [self] {
        shell.windows.stopping = false;
        if (self)
            updatePanelEnabled();
    });
}

void MainWindow::onSettings() {
    SettingsDialog dialog(this);
    dialog.exec();
}

void MainWindow::onVolumeReleased() {
    int level = sliderToLevel(slider_->value());
    WNDPROC_LOG(LOG_INFO, "set mic level: %d", level);
    if (!sliderLevelChanged(level))
        return;
    micLevel(getDevice(DEVICE_MICROPHONE), level);
}

void MainWindow::closeEvent(QCloseEvent* event) {
    if (closed_) {
        event->accept();
        return;
    }
    WNDPROC_LOG(LOG_INFO, "WM_CLOSE");
    event->ignore();
    requestClose();
}

void MainWindow::requestClose() {
    if (closing_ || asking_)
        return;
    if (runningFlag() && !shell.sessionEnding) {
        QMessageBox box(QMessageBox::Question, QString::fromUtf8(ui::kQuitWhileLiveTitle),
                        QString::fromUtf8(ui::kQuitWhileLive), QMessageBox::NoButton, this);
        box.setObjectName(ui::kIdQuitConfirm);
        QPushButton* quit = box.addButton(QString::fromUtf8(ui::kQuitConfirm), QMessageBox::AcceptRole);
        QPushButton* stay = box.addButton(QString::fromUtf8(ui::kQuitCancel), QMessageBox::RejectRole);
        box.setDefaultButton(stay);
        box.setEscapeButton(stay);
        asking_ = true;
        box.exec();
        asking_ = false;
        if (box.clickedButton() != quit) {
            WNDPROC_LOG(LOG_INFO, "close while on air: cancelled");
            return;
        }
        WNDPROC_LOG(LOG_INFO, "close while on air: confirmed");
    }
    closeClient();
}

void MainWindow::closeClient() {
    if (closing_)
        return;
    closing_ = true;
    // No run starts or restarts from here on; end handlers leave the window alone.
    endCaptureSession();
    shell.windows.stopping = true;
    updatePanelEnabled();
    finishClose();
}

// A run that is still going is ended first (an engine thread left running into process exit crashes
// the process); a run started from a request thread meanwhile is ended the same way.
void MainWindow::finishClose() {
    if (workerState() != WORKER_IDLE) {
        // A stop already under way is bounded by whoever made it; its end notice brings us back here.
        if (workerState() == WORKER_RUNNING)
            stopAsync(0, nullptr);
        QPointer<MainWindow> self(this);
        whenWorkerIdle([self] {
            if (self)
                self->finishClose();
        });
        return;
    }
    closed_ = true;
    WNDPROC_LOG(LOG_INFO, "WM_DESTROY");
    hide();
    QApplication::exit(0);
}

MainWindow* startClient() {
    writeMachineLine();
    auto* window = new MainWindow();
    shell.main = window;
    centerWindow(window);

    initAppConfig();
    writeLog(__FILE__, __LINE__, "WinMain", LOG_INFO, "settings file: '%s'", settingsFilePath().c_str());
    if (configuration(settingsMap))
        applySettingsToAppConfig(settingsMap);
    else
        warnSettingsNotKept();

    if (shell.platformSet) {
        qunsetenv("QT_QPA_PLATFORM");
        shell.platformSet = false;
    }
    ensureDisabledContrast();
    writeLog(__FILE__, __LINE__, "WinMain", LOG_INFO, "window system: %s",
             QGuiApplication::platformName().toUtf8().constData());
    if (!previewPossible())
        writeLog(__FILE__, __LINE__, "WinMain", LOG_ERROR, "no preview: %s", previewUnavailableReason());

    window->show();
    window->layoutWindow();
    // The drawing window is sized in device pixels, as every later resize gives it.
    ClientArea* area = window->clientArea();
    const qreal ratio = area->devicePixelRatioF();
    setPreviewWindow(previewPossible() ? area->winId() : 0, static_cast<int>(area->width() * ratio),
                     static_cast<int>(area->height() * ratio));

    initFFWorker([](std::function<void()> call) {
        QMetaObject::invokeMethod(qApp, std::move(call), Qt::QueuedConnection);
    });
    openCaptureSession(windowCaptureListener(), {glControlMessage, &firstFrameShown, previewPossible()});
    getDevs(DEVICE_MICROPHONE);
    getDevs(DEVICE_CAMERA);
    setMic(-1);
    return window;
}

void endClient() {
    // A request thread may have started a run after the window closed; none may outlive the process.
    for (int i = 0; i < 3 && workerState() != WORKER_IDLE; ++i)
        stop(0);
    delete shell.main;
    shell.main = nullptr;
}

int castoraMain(int argc, char** argv) {
    platform::initX11Threads();
    choosePlatformForPreview();
    QApplication app(argc, argv);
    initClientResources();
    QApplication::setQuitOnLastWindowClosed(false);
    installCloseOnSignals();
    startClient();
    int code = app.exec();
    endClient();
    return code;
}

void initClientResources() {
    // The artwork lives in this static library; its resources must be registered by hand.
    Q_INIT_RESOURCE(castora);
}
