// SPDX-License-Identifier: GPL-3.0-or-later
// The one place that decides what the engine does: a preview run, or a publishing run to an address.
#pragma once

#include <string>

#include "castora/session/capture_listener.h"
#include "castora/session/devices.h"
#include "ff/engine.h"
#include "worker/FFWorker.h"

// The preview surface the engine's preview output draws on: its control-message handler (engine thread)
// and the flag it sets at its first picture, which every new run clears. Either may be null.
// Where the window system offers no surface (a Wayland session without Xwayland), `available` is false:
// runs go without the preview output, and the loading indicator ends at the run's first frames.
struct PreviewSurface {
    AppControlMessageCallback control = nullptr;
    std::atomic<bool>* firstFrame = nullptr;
    bool available = true;
};

// Opens the session: from now on it reports to `listener` (which must outlive it) and runs its preview
// on `preview`. Call before the first capture; a session ended by endCaptureSession opens again.
void openCaptureSession(CaptureListener& listener, PreviewSurface preview);

// Stops any run, then starts a preview (publishUrl null) or a publishing run to *publishUrl.
// The address is copied. Callable from the GUI thread and from a service request thread.
// When a run is active it is stopped on a thread of its own and the new run starts from the
// worker's notification target (the GUI thread); otherwise the new run starts before this returns.
// An address that is not an RTMP URL is refused with a warning and the current run goes on.
// Everything the session does is reported to the listener of openCaptureSession.
void capture(const std::string* publishUrl);

// The window is closing: no run starts or restarts after this, and end handlers leave the running
// state and the loading indicator alone. The caller still stops the run itself. Any thread.
void endCaptureSession();

// What one capture run takes: the devices and the camera format chosen for it.
struct CaptureSetup {
    CaptureDevice camera;
    CaptureDevice microphone;
    int frameRate = 0;
    int width = 0;
    int height = 0;
    std::string pixelFormat;
    // The CA bundle a TLS ingest's certificate is checked against; empty: the system's store.
    std::string caFile;
    // Publish through a queue that reconnects after a network fault; false: the first fault ends it.
    bool reconnect = false;
    // The run draws the preview; false: no preview output (a run without a broadcast reads the camera
    // into a null output).
    bool preview = true;
};

// The reconnecting output: its queue in packets (about 2 s of a broadcast's video and audio), how often
// its sender asks to reconnect (the engine's back-off decides which asks become attempts: the first at
// once, then after 1 s, growing 1.5 times to 5 s), and how long a write may move nothing before the
// connection counts as failed (within 10 s of the last byte, with the send buffer's second on top).
constexpr int kPublishQueuePackets = 150;
constexpr const char* kReconnectTick = "0.25";
constexpr long kStalledWriteUs = 8000000;

// A CA bundle path the reconnecting output can carry in its option list (no ':', '=' or '\\').
bool isCaFileUsable(const std::string& path);

// The engine's option list for a preview (publishUrl null) or a publishing run. A publishing run over
// TLS (rtmps, rtmpts) verifies the ingest's certificate and host name, against setup.caFile when set.
OptionList buildCaptureOptions(const CaptureSetup& setup, const std::string* publishUrl);

// The engine input of the camera: the node path or source name, or for the test-pattern camera the
// lavfi source description carrying the chosen size, rate and pixel format.
std::string cameraInputOf(const CaptureSetup& setup);

// True when the URL's scheme runs RTMP over TLS (rtmps, rtmpts).
bool isTlsPublishAddress(const std::string& url);

// True for rtmp, rtmps, rtmpt, rtmpts, rtmpe and rtmpte URLs with a host and nothing that would let
// the address act as an engine option or a local file.
bool isPublishAddressAllowed(const std::string& url);

// How long a new capture lets the previous run stop on its own before the forced path ends it.
constexpr int kCaptureStopBoundMs = 3000;
