// SPDX-License-Identifier: GPL-3.0-or-later
// The device catalogue: cameras (V4L2, and the test-pattern camera when enabled) and microphones
// (PulseAudio sources), the user's choice among them and what each camera can deliver.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/pulse_sources.h"
#include "platform/v4l2_cameras.h"
#include "platform/video_caps.h"

constexpr int DEVICE_CAMERA = 0;
constexpr int DEVICE_MICROPHONE = 1;

// How the engine reaches a device.
enum class DeviceInput {
    V4l2,         // "-f v4l2 -i /dev/videoN"
    Pulse,        // "-f pulse -i SOURCE_NAME"
    TestPattern,  // "-f lavfi -i <source>=size=..:rate=..,format=.."
};

struct CaptureDevice {
    std::string name;   // shown and saved: card name or source description
    std::string input;  // the engine's input: node path, source name or test source filter
    DeviceInput kind = DeviceInput::V4l2;
};

// Names in enumeration order; camDevices and micDevices hold the same devices at the same indices.
// Filled by getDevs on the GUI thread at start-up; read-only afterwards.
extern std::vector<std::string> camList;
extern std::vector<std::string> micList;
extern std::vector<CaptureDevice> camDevices;
extern std::vector<CaptureDevice> micDevices;
// Indices of the chosen devices; written on the GUI thread, read from any thread.
extern std::atomic<int> selectedCam;
extern std::atomic<int> selectedMic;
// Capabilities per camera name; cameras that share a name share one entry, first camera first.
extern std::map<std::string, std::vector<VideoCaps>> videoDevicesInfo;

// Rebuilds the list of one kind (DEVICE_MICROPHONE, any other value: cameras) and selects the saved
// device of appConfig when present. GUI thread, at start-up.
void getDevs(int kind);

// Lists both kinds again as they are now (devices plugged in or taken away since the last listing). A
// selected device that is still there stays selected, wherever it now is in its list; one that went
// away leaves the selection to getDevs. A run already going keeps the device it opened. GUI thread.
void refreshDevs();

// The selected device's name, or empty (logged) when there is none. Callable from any thread.
std::string getDevice(int kind);

// The selected device with its engine input, read under the same checks and log lines as getDevice.
// False when there is none. Callable from any thread.
bool getCaptureDevice(int kind, CaptureDevice& device);

// Setting that lists the test-pattern camera after the real ones: CASTORA_TEST_DEVICES=1.
constexpr const char* kEnvTestDevices = "CASTORA_TEST_DEVICES";
constexpr const char* kTestCameraName = "Castora Test Camera";
constexpr const char* kTestCameraSource = "testsrc2";
bool testDevicesEnabled();
// What the test-pattern camera offers: yuyv422 at 640x480 and 1280x720, nv12 ranged 160x120..1920x1080.
std::vector<VideoCaps> testCameraCaps();

// Where getDevs looks for devices. An empty member means the system (V4L2 nodes under /dev, the
// PulseAudio server of the environment). Tests put tables of their own here.
struct DeviceProbe {
    std::function<std::vector<V4l2Camera>()> cameras;
    std::function<bool(std::vector<PulseSource>&, std::string&)> microphones;
};
void setDeviceProbe(DeviceProbe probe);

// Empties the catalogue and selects index 0 of both kinds (process start state).
void resetDeviceCatalogue();
