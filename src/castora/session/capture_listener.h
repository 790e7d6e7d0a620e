// SPDX-License-Identifier: GPL-3.0-or-later
// What the capture session tells the program that shows it, and the running state it last reported.
// The session knows nothing of widgets: it reports through one listener, handed to it when it is opened.
#pragma once

#include <string>

// The state of a broadcast's link. Up: bytes reach the ingest. Stalled: none for a while, the
// connection still open. Reconnecting: the connection failed and attempt `attempt` follows in
// `retryInSeconds`. Restored: a new connection took over (shown briefly, then Up).
struct LinkStatus {
    enum class State { Up, Stalled, Reconnecting, Restored };
    State state = State::Up;
    int attempt = 0;
    int retryInSeconds = 0;
    bool operator==(const LinkStatus&) const = default;
};

// Every call may come from any thread (engine threads, the worker's, the byte watch's); an implementation
// that draws hops onto its own thread and must not wait for a thread that may be inside the session.
class CaptureListener {
public:
    virtual ~CaptureListener() = default;
    // A broadcast began (true) or the session is back to a preview or idle (false).
    virtual void runningChanged(bool running) = 0;
    // The loading indicator is to be shown (a run is starting) or hidden.
    virtual void loadingShown(bool shown) = 0;
    // The frame rate and bitrate texts to show ("N/A" when there is no honest figure).
    virtual void figuresChanged(const std::string& fps, const std::string& bitrate) = 0;
    // A message for the user; may block the calling thread until the user has read it.
    virtual void warning(const std::string& text) = 0;
    // The link of the running broadcast changed state; reported once per change.
    virtual void linkChanged(const LinkStatus& status) = 0;
};

// The listener the session reports to; until one is set, reports go nowhere. The listener must outlive
// every run. Any thread.
void setCaptureListener(CaptureListener* listener);
CaptureListener& captureListener();

// Stores the running state and reports it to the listener. Any thread.
void reportRunning(bool running);
// The running state last reported: true while a broadcast is up.
bool captureRunning();
