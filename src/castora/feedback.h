// SPDX-License-Identifier: GPL-3.0-or-later
// What every subsystem tells the user, and the running state of the Start/Stop pair.
// The shell implements these on the GUI thread; every function may be called from any thread.
#pragma once

#include <string>

// A modal warning box over the main window; blocks the calling thread until it is closed.
void showWarning(const std::string& text);
void showWarning(const std::wstring& text);

// The system's message text for errno (empty when errno is 0).
std::string lastErrorText();

// Start enabled and Stop disabled for false, the reverse for true; stores the running flag.
void setRunning(bool running);
bool runningFlag();

// Shows (true) or hides (false) the loading dialog and disables/enables the button panel.
void showLoading(bool show);

// Sets the frame-rate and bitrate labels of the main window. Queued to the GUI thread, never waits for
// it. Callable from any thread (engine threads included).
void setStatLabels(const std::string& fps, const std::string& bitrate);

class CaptureListener;
// The window's listener for the capture session: each report goes to the operation above that shows it.
CaptureListener& windowCaptureListener();
