// SPDX-License-Identifier: GPL-3.0-or-later
// Recording stand-ins for the shell's feedback functions, capture() and the browser opener.
#include "recorder.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/feedback.h"
#include "castora/service_flows.h"
#include "foundation/text.h"

namespace {
// The same mutex is the one the condition variable waits with, so a waiter checks the list and
// goes to sleep without missing a record() that happens in between.
std::mutex g_eventsMutex;  // guards g_events
// record() notifies this after each append, and waitFor and waitForPrefix sleep on it between
// checks of the list.
std::condition_variable g_eventsChanged;
std::vector<std::string> g_events;
// Holds the last value passed to setRunning, so runningFlag can report it; being atomic, it can be
// read and written from different threads without taking the mutex.
std::atomic<bool> g_running{false};
}  // namespace

namespace recorder {

void clear() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.clear();
}

std::vector<std::string> events() {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    return g_events;
}

// The predicate scans the whole list, so an event recorded before this call also counts. wait_for
// returns the predicate's last result: true as soon as a match exists, false if none has appeared
// when limit runs out.
bool waitFor(const std::string& event, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_eventsMutex);
    return g_eventsChanged.wait_for(lock, limit, [&] {
        for (const auto& e : g_events) {
            if (e == event)
                return true;
        }
        return false;
    });
}

bool waitForPrefix(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(g_eventsMutex);
    return g_eventsChanged.wait_for(lock, limit, [&] {
        for (const auto& e : g_events) {
            if (e.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    });
}

void record(const std::string& event) {
    std::lock_guard<std::mutex> lock(g_eventsMutex);
    g_events.push_back(event);
    // Wakes every waiter, so each one reruns its own predicate against the grown list.
    g_eventsChanged.notify_all();
}

}  // namespace recorder

void showWarning(const std::string& text) {
    recorder::record("showWarning(" + text + ")");
}
void showWarning(const std::wstring& text) {
    recorder::record("showWarning(" + wideToUtf8(text) + ")");
}
std::string lastErrorText() {
    return "";
}
// The flag is stored before the event is recorded, so a test that sees "setRunning(1)" can already
// read true from runningFlag.
void setRunning(bool running) {
    g_running = running;
    recorder::record(std::string("setRunning(") + (running ? "1" : "0") + ")");
}
bool runningFlag() {
    return g_running;
}
void showLoading(bool show) {
    recorder::record(std::string("showLoading(") + (show ? "1" : "0") + ")");
}
void capture(const std::string* publishUrl) {
    // A null address is recorded as "capture(null)", which keeps it apart from an empty address,
    // which is recorded as "capture()".
    recorder::record(publishUrl ? "capture(" + *publishUrl + ")" : "capture(null)");
}
void setStatLabels(const std::string& fps, const std::string& bitrate) {
    recorder::record("setStatLabels(" + fps + "," + bitrate + ")");
}
void openExternalUrl(const std::string& url) {
    recorder::record("openExternalUrl(" + url + ")");
}
