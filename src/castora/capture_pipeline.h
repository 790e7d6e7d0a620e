// The one place that decides what the engine does: a preview run, or a publishing run to an address.
#pragma once

#include <string>

#include "castora/devices.h"
#include "worker/FFWorker.h"

// Stops any run, then starts a preview (publishUrl null) or a publishing run to *publishUrl.
// The address is copied. Callable from the GUI thread and from a service request thread.
// When a run is active it is stopped on a thread of its own and the new run starts from the
// worker's notification target (the GUI thread); otherwise the new run starts before this returns.
// An address that is not an RTMP URL is refused with a warning and the current run goes on.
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
};

// The engine's option list for a preview (publishUrl null) or a publishing run.
OptionList buildCaptureOptions(const CaptureSetup& setup, const std::string* publishUrl);

// The engine input of the camera: the node path or source name, or for the test-pattern camera the
// lavfi source description carrying the chosen size, rate and pixel format.
std::string cameraInputOf(const CaptureSetup& setup);

// True for rtmp, rtmps, rtmpt, rtmpts, rtmpe and rtmpte URLs with a host and nothing that would let
// the address act as an engine option or a local file.
bool isPublishAddressAllowed(const std::string& url);

// How long a new capture lets the previous run stop on its own before the forced path ends it.
constexpr int kCaptureStopBoundMs = 3000;
