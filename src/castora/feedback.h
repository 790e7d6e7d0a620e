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
