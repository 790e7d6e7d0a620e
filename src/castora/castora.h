// SPDX-License-Identifier: GPL-3.0-or-later
// The main window: the client area with the logo and the preview, the button panel, the statistics
// labels, the level meter and the volume slider; its menu; and the program's start-up.
#pragma once

#include <QMainWindow>
#include <QPixmap>
#include <atomic>
#include <functional>

class QLabel;
class QPushButton;
class QSlider;
class QTimer;
class LevelMeter;
class LoadingDialog;

// The main window's client area: black, the logo in the middle, and the preview's drawing window below
// all the controls.
class ClientArea : public QWidget {
    Q_OBJECT
public:
    explicit ClientArea(QWidget* parent);

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    QPixmap logo_;
};

// Whether the preview can draw in this window system session; decided once the application exists.
// When it cannot, `previewUnavailableReason` is the text the client area shows in its place.
bool previewPossible();
const char* previewUnavailableReason();

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    MainWindow();

    // Places the children for the current client size.
    void layoutWindow();

    // Ends any run (forced at once for the close box, as "Выход" does), then closes and quits with 0.
    void closeClient();
    // The close box and "Выход": while on air the user confirms first that the broadcast ends.
    void requestClose();
    // Shows or hides the on-air mark; its clock starts when it is shown. GUI thread.
    void setOnAir(bool onAir);

    QPushButton* startButton() const { return start_; }
    QPushButton* stopButton() const { return stop_; }
    QPushButton* fpsLabel() const { return fps_; }
    QPushButton* bitrateLabel() const { return bitrate_; }
    QSlider* volumeSlider() const { return slider_; }
    LevelMeter* levelMeter() const { return level_; }
    ClientArea* clientArea() const { return client_; }
    LoadingDialog* loadingDialog() const { return loading_; }
    QLabel* onAirLabel() const { return onAir_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void buildMenu();
    void fitPanel();
    void updateOnAirText();
    void onStart();
    void onStop();
    void onSettings();
    void onVolumeReleased();
    void finishClose();

    ClientArea* client_;
    QWidget* panel_;
    QPushButton* start_;
    QPushButton* stop_;
    QPushButton* settings_;
    QPushButton* fps_;
    QPushButton* bitrate_;
    LevelMeter* level_;
    QSlider* slider_;
    LoadingDialog* loading_;
    QLabel* onAir_;
    QTimer* onAirClock_;
    qint64 onAirSince_ = 0;
    bool firstStartDone_ = false;
    bool closing_ = false;
    bool asking_ = false;  // the close-while-on-air question is open
    bool closed_ = false;
};

// The process's one main window, or null before start-up made it. GUI thread.
MainWindow* mainWindow();

// Before the application is made: on a Wayland session with Xwayland beside it the window runs through
// Xwayland (the preview draws with GLX into an X child window of the client area); the plain Wayland
// platform stays the fallback. A platform the user chose stands.
void choosePlatformForPreview();

// Gives disabled controls a text colour that differs from the enabled one where the desktop's palette
// has them alike (some dark themes), derived from the palette's own roles. GUI thread.
void ensureDisabledContrast();

// The whole program: start-up, the event loop, the clean end. Returns the exit code.
int castoraMain(int argc, char** argv);

// The pieces of castoraMain around the event loop, for tests that drive the window in-process. The caller
// has made the QApplication (after platform::initX11Threads and choosePlatformForPreview) and called
// initClientResources.
void initClientResources();
MainWindow* startClient();
// Ends any run still going and deletes the window.
void endClient();
// From now on SIGINT and SIGTERM close the client through its close path, from the event loop.
void installCloseOnSignals();

// Bound of a wait for a run to end before the forced path takes over.
constexpr int kStopWaitMs = 5000;
