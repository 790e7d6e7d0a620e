// SPDX-License-Identifier: GPL-3.0-or-later
// The session's one listener and its running state.
#include "castora/session/capture_listener.h"

#include <atomic>

namespace {

// It drops every report, so captureListener always has an object to return, also after
// setCaptureListener(nullptr).
class SilentListener : public CaptureListener {
public:
    void runningChanged(bool) override {}
    void loadingShown(bool) override {}
    void figuresChanged(const std::string&, const std::string&) override {}
    void warning(const std::string&) override {}
    void linkChanged(const LinkStatus&) override {}
};

SilentListener g_silent;
std::atomic<CaptureListener*> g_listener{&g_silent};
std::atomic<bool> g_running{false};

}  // namespace

void setCaptureListener(CaptureListener* listener) {
    g_listener = listener ? listener : &g_silent;
}

CaptureListener& captureListener() {
    return *g_listener.load();
}

// The state is stored before the report, so a listener that calls captureRunning from
// runningChanged already sees the new value.
void reportRunning(bool running) {
    g_running = running;
    captureListener().runningChanged(running);
}

bool captureRunning() {
    return g_running.load();
}
