// SPDX-License-Identifier: GPL-3.0-or-later
// What the service operations did to the user interface, in order: the tests' own implementation of
// the feedback, capture and browser functions records each call as one text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace recorder {

// Forgets every recorded call.
void clear();
// The calls so far, e.g. "showLoading(1)", "setRunning(0)", "showWarning(text)", "capture(url)".
std::vector<std::string> events();
// Waits until a call equal to `event` has been recorded; false after `limit`.
bool waitFor(const std::string& event, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Waits until a call starting with `prefix` has been recorded; false after `limit`.
bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(30));
// Records one call; callable from any thread.
void record(const std::string& event);

}  // namespace recorder
