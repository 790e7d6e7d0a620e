// SPDX-License-Identifier: GPL-3.0-or-later
// The settings, publication-key, about and loading dialogs of the main window.
#pragma once

#include <QDialog>
#include <QFrame>
#include <QPixmap>

class QComboBox;
class QLineEdit;
class QProgressBar;
class QTimer;

// Camera, microphone and publication key. Camera and microphone changes apply and are saved at once.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit SettingsDialog(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void cameraChanged(int index);
    void microphoneChanged(int index);
    void closeClicked();

    QComboBox* cams_;
    QComboBox* mics_;
    QLineEdit* key_;
    bool filling_ = true;
};

// Asks for a publication key when none is stored; OK saves it and starts the key check.
class PubKeyDialog : public QDialog {
    Q_OBJECT
public:
    explicit PubKeyDialog(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void okClicked();
    QLineEdit* key_;
};

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    explicit AboutDialog(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
};

// Shown over the client area while the client waits: a picture and a bar that fills in about a second
// and starts over, for as long as the dialog is shown.
class LoadingDialog : public QFrame {
    Q_OBJECT
public:
    explicit LoadingDialog(QWidget* parent);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void step();

    QProgressBar* progress_;
    QWidget* picture_;
    QTimer* timer_;
    QPixmap bitmap_;
};

// Puts `value` under `key` in the settings map and writes the file; a failed write shows the system's
// text and keeps the value in memory. GUI thread.
void saveSetting(const char* key, const std::string& value);

// After configuration() failed: says once per run that the settings folder cannot keep them safely when it
// was refused, else shows the system's text for the error. GUI thread.
void warnSettingsNotKept();
