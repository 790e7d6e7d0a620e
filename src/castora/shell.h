// SPDX-License-Identifier: GPL-3.0-or-later
// The windows of the application shell that user feedback and the dialogs act on, and the helpers they share.
#pragma once

#include <QPointer>
#include <QPushButton>
#include <QWidget>

struct ShellWindows {
    QPointer<QWidget> main;
    QPointer<QWidget> panel;
    QPointer<QPushButton> start;
    QPointer<QPushButton> stop;
    QPointer<QWidget> loading;
    bool stopping = false;  // a stop is under way; the panel stays disabled until it ends
};

// GUI thread only.
ShellWindows& shellWindows();

// The panel is usable when neither the loading dialog nor a stop is under way. GUI thread.
void updatePanelEnabled();

// Moves `window` so it is centred over its parent (the screen for a top-level window without parent),
// keeping its size. GUI thread.
void centerWindow(QWidget* window);

// Dialog units of the application font to pixels, rounded.
int dluX(int units);
int dluY(int units);
