// SPDX-License-Identifier: GPL-3.0-or-later
// User feedback on Qt: every operation may be called from any thread and reaches the widgets on the
// GUI thread through queued calls; only showWarning waits, and only on a thread other than the GUI's.
#include "castora/feedback.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "castora/castora.h"
#include "castora/session/capture_listener.h"
#include "castora/shell.h"
#include "castora/ui_texts.h"
#include "foundation/log.h"
#include "foundation/text.h"

namespace {

std::atomic<bool> running{false};

bool onGuiThread() {
    return qApp && QThread::currentThread() == qApp->thread();
}

// Runs `fn` on the GUI thread: at once when already there, else queued.
template <typename F>
void onGui(F fn) {
    if (!qApp)
        return;
    if (onGuiThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(qApp, fn, Qt::QueuedConnection);
}

void warningBox(const QString& text) {
    QMessageBox box(QMessageBox::Warning, QString(), text, QMessageBox::Ok, shellWindows().main);
    box.exec();
}

void showWarningText(const QString& text) {
    if (!qApp)
        return;
    if (onGuiThread()) {
        warningBox(text);
        return;
    }
    // Blocks only the calling thread until the box is closed; the GUI thread never waits for it.
    QMetaObject::invokeMethod(
        qApp, [text] { warningBox(text); }, Qt::BlockingQueuedConnection);
}

}  // namespace

void showWarning(const std::string& text) {
    showWarningText(QString::fromStdString(text));
}

void showWarning(const std::wstring& text) {
    showWarningText(QString::fromStdString(wideToUtf8(text)));
}

std::string lastErrorText() {
    int code = errno;
    if (code == 0)
        return "";
    char buffer[256] = {0};
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return text ? text : std::to_string(code);
}

void setRunning(bool value) {
    running = value;
    onGui([value] {
        ShellWindows& w = shellWindows();
        if (w.start)
            w.start->setEnabled(!value);
        if (w.stop)
            w.stop->setEnabled(value);
        if (auto* main = qobject_cast<MainWindow*>(w.main.data()))
            main->setOnAir(value);
        if (w.main)
            w.main->update();
    });
}

bool runningFlag() {
    return running;
}

void showLoading(bool show) {
    onGui([show] {
        ShellWindows& w = shellWindows();
        if (!w.loading)
            return;
        if (show) {
            w.loading->show();
            w.loading->raise();
            centerWindow(w.loading);
        } else {
            w.loading->hide();
        }
        updatePanelEnabled();
    });
}

namespace {

constexpr int kRestoredShownMs = 3000;
std::atomic<unsigned> g_linkChanges{0};  // GUI thread: the restored text clears only its own change

// The link's state after the window title; the plain title while the link is up.
void showLinkStatus(const LinkStatus& status) {
    const unsigned change = ++g_linkChanges;
    onGui([status, change] {
        ShellWindows& w = shellWindows();
        if (!w.main)
            return;
        QString title = QString::fromUtf8(ui::kMainTitle);
        switch (status.state) {
            case LinkStatus::State::Up:
                break;
            case LinkStatus::State::Stalled:
                title += QString::fromUtf8(" — ") + QString::fromUtf8(ui::kLinkStalled);
                break;
            case LinkStatus::State::Reconnecting:
                title +=
                    QString::fromUtf8(" — ") +
                    QString::fromUtf8(ui::kLinkReconnecting).arg(status.retryInSeconds).arg(status.attempt);
                break;
            case LinkStatus::State::Restored:
                title += QString::fromUtf8(" — ") + QString::fromUtf8(ui::kLinkRestored);
                QTimer::singleShot(kRestoredShownMs, w.main, [change] {
                    if (change == g_linkChanges.load() && shellWindows().main)
                        shellWindows().main->setWindowTitle(QString::fromUtf8(ui::kMainTitle));
                });
                break;
        }
        w.main->setWindowTitle(title);
    });
}

// Every report reaches the widgets through the queued operations above; the warning box alone makes
// the reporting thread wait, as it does for every other subsystem.
class WindowCaptureListener : public CaptureListener {
public:
    void runningChanged(bool running) override {
        // A broadcast that begins or ends has no link state yet or any more: a stopped broadcast's last
        // state ("stalled", "reconnecting") must not stay in the title over the preview.
        showLinkStatus(LinkStatus{});
        setRunning(running);
    }
    void loadingShown(bool shown) override { showLoading(shown); }
    void figuresChanged(const std::string& fps, const std::string& bitrate) override {
        setStatLabels(fps, bitrate);
    }
    void warning(const std::string& text) override { showWarning(text); }
    void linkChanged(const LinkStatus& status) override { showLinkStatus(status); }
};

}  // namespace

CaptureListener& windowCaptureListener() {
    static WindowCaptureListener listener;
    return listener;
}
