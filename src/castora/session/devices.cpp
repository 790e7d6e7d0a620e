// SPDX-License-Identifier: GPL-3.0-or-later
// Device catalogue: enumeration into the lists, selection of the saved devices, selected device look-up.
#include "castora/session/devices.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "foundation/app_record.h"
#include "foundation/log.h"

// Each device is appended to its name list and its device list in one step, so index i of camList
// and camDevices names the same camera, and likewise for micList and micDevices.
std::vector<std::string> camList;
std::vector<std::string> micList;
std::vector<CaptureDevice> camDevices;
std::vector<CaptureDevice> micDevices;
// These start at 0, so with no saved device found the first listed device is the selection;
// getDevice still refuses it while its list is empty.
std::atomic<int> selectedCam{0};
std::atomic<int> selectedMic{0};
std::map<std::string, std::vector<VideoCaps>> videoDevicesInfo;

// The catalogue's lines carry the names the log's readers know them by, also from the helpers.
#define GETDEVS_LOG(level, ...) writeLog(__FILE__, __LINE__, "getDevs", (level), __VA_ARGS__)
#define GETDEVICE_LOG(level, ...) writeLog(__FILE__, __LINE__, "getDevice", (level), __VA_ARGS__)

namespace {

// Empty members fall back to the system probes below; setDeviceProbe fills them.
DeviceProbe g_probe;
// Held while refreshDevs rebuilds the lists and while another thread reads a selected device.
std::mutex g_catalogueMutex;

std::vector<V4l2Camera> probeCameras() {
    if (g_probe.cameras)
        return g_probe.cameras();
    return listV4l2Cameras(systemV4l2Io(), listVideoNodes());
}

bool probeMicrophones(std::vector<PulseSource>& sources, std::string& whyNot) {
    if (g_probe.microphones)
        return g_probe.microphones(sources, whyNot);
    return listPulseSources(sources, whyNot);
}

// The device of one kind just appended becomes the selection when its name is the saved one; with
// several equal names the last one wins.
void selectIfSaved(int kind, const std::string& savedName, const std::string& name, int index) {
    // An empty saved name never selects anything, so an unset configuration keeps the index as it
    // was.
    if (savedName.empty() || savedName != name)
        return;
    (kind == DEVICE_MICROPHONE ? selectedMic : selectedCam).store(index);
}

// The camera is listed even when none of its formats is supported. Only supported formats reach
// videoDevicesInfo, and they are appended under the camera's name, so two cameras with the same
// name share one caps list.
void addCamera(const CaptureDevice& device, const std::vector<CameraFormat>& formats,
               const std::string& savedName) {
    GETDEVS_LOG(LOG_INFO, "cam: %s", device.name.c_str());
    camList.push_back(device.name);
    camDevices.push_back(device);
    // The index is taken after the push, so it is the new last position in both camList and
    // camDevices.
    selectIfSaved(DEVICE_CAMERA, savedName, device.name, static_cast<int>(camList.size()) - 1);
    for (const auto& format : formats) {
        if (!format.supported) {
            GETDEVS_LOG(LOG_INFO, "pix format unsupported, codec_id: '%d', SKIP", format.codecId);
            continue;
        }
        const VideoCaps& c = format.caps;
        videoDevicesInfo[device.name].push_back(c);
        GETDEVS_LOG(LOG_INFO, "%dx%d@%d ==> %dx%d@%d, pix_fmt: '%s'", c.minWidth, c.minHeight, c.minFps,
                    c.maxWidth, c.maxHeight, c.maxFps, c.pixelFormat.c_str());
    }
}

void getCameras(const std::string& savedName) {
    for (const auto& camera : probeCameras()) {
        CaptureDevice device{camera.card, camera.path, DeviceInput::V4l2};
        GETDEVS_LOG(LOG_INFO, "v4l2 node: %s", camera.path.c_str());
        addCamera(device, camera.formats, savedName);
    }
    // The test-pattern camera comes after every real camera, so enabling it never moves a real
    // camera's index.
    if (!testDevicesEnabled())
        return;
    std::vector<CameraFormat> formats;
    for (const auto& caps : testCameraCaps()) {
        CameraFormat format;
        format.supported = true;
        format.caps = caps;
        formats.push_back(format);
    }
    addCamera({kTestCameraName, kTestCameraSource, DeviceInput::TestPattern}, formats, savedName);
}

void getMicrophones(const std::string& savedName) {
    std::vector<PulseSource> sources;
    std::string whyNot;
    // Without a PulseAudio server the microphone lists stay as getDevs cleared them: empty, so
    // getDevice refuses the microphone.
    if (!probeMicrophones(sources, whyNot)) {
        GETDEVS_LOG(LOG_ERROR, "no microphones, PulseAudio is not available: %s", whyNot.c_str());
        return;
    }
    for (const auto& source : sources) {
        GETDEVS_LOG(LOG_INFO, "cam: %s", source.description.c_str());
        micList.push_back(source.description);
        micDevices.push_back({source.description, source.name, DeviceInput::Pulse});
        selectIfSaved(DEVICE_MICROPHONE, savedName, source.description, static_cast<int>(micList.size()) - 1);
    }
}

// The selected index of a kind checked against its list, with getDevice's log lines; -1 when refused.
int checkedSelection(int kind, size_t& listSize) {
    GETDEVICE_LOG(LOG_INFO, "get device string: %d", kind);
    int index;
    if (kind == DEVICE_CAMERA) {
        listSize = camList.size();
        index = selectedCam.load();
    } else if (kind == DEVICE_MICROPHONE) {
        listSize = micList.size();
        index = selectedMic.load();
    } else {
        // The index is forced to -1 here, so for an unknown kind getDevice returns empty and
        // getCaptureDevice returns false.
        GETDEVICE_LOG(LOG_ERROR, "incorrect dev type: %d", kind);
        listSize = camList.size();
        index = -1;
    }
    if (index < 0 || listSize == 0) {
        GETDEVICE_LOG(LOG_ERROR, "incorrect index device: '%d', devs.size=%d", index,
                      static_cast<int>(listSize));
        return -1;
    }
    // Example: selectedCam 3 with two cameras fails here, and the log line carries both figures.
    if (static_cast<size_t>(index) >= listSize) {
        GETDEVICE_LOG(LOG_ERROR, "index > devices.size, index=%d, devs.size=%d", index,
                      static_cast<int>(listSize));
        return -1;
    }
    return index;
}

}  // namespace

void getDevs(int kind) {
    // A copy, so the saved names stay fixed while the lists are rebuilt.
    AppConfig config = copyAppConfig();
    if (kind == DEVICE_MICROPHONE) {
        // Clearing before listing keeps a second call from duplicating entries. The selection
        // index is not cleared; it changes only when the saved name turns up.
        micList.clear();
        micDevices.clear();
        getMicrophones(config.mic);
        return;
    }
    camList.clear();
    camDevices.clear();
    videoDevicesInfo.clear();
    getCameras(config.cam);
}

void refreshDevs() {
    // The lock is held over both rebuilds, so getDevice and getCaptureDevice on other threads
    // never see a list half cleared.
    std::lock_guard<std::mutex> lock(g_catalogueMutex);
    for (int kind : {DEVICE_CAMERA, DEVICE_MICROPHONE}) {
        auto& devices = kind == DEVICE_MICROPHONE ? micDevices : camDevices;
        auto& selected = kind == DEVICE_MICROPHONE ? selectedMic : selectedCam;
        // The selection is remembered by engine input rather than index, because plugging devices
        // in or out can shift indexes. An out-of-range index remembers nothing.
        const int index = selected.load();
        const std::string input =
            index >= 0 && static_cast<size_t>(index) < devices.size() ? devices[index].input : std::string();
        getDevs(kind);
        // This runs after getDevs, so a device that is still present wins over a saved-name match;
        // with duplicate inputs the last one wins. When the input is gone, the index is whatever
        // getDevs left.
        for (size_t i = 0; i < devices.size(); ++i)
            if (!input.empty() && devices[i].input == input)
                selected = static_cast<int>(i);
    }
}

std::string getDevice(int kind) {
    std::lock_guard<std::mutex> lock(g_catalogueMutex);
    size_t size = 0;
    int index = checkedSelection(kind, size);
    if (index < 0)
        return {};
    // checkedSelection has already refused unknown kinds, so here kind is one of the two and the
    // index is in range.
    return (kind == DEVICE_MICROPHONE ? micList : camList)[index];
}

bool getCaptureDevice(int kind, CaptureDevice& device) {
    std::lock_guard<std::mutex> lock(g_catalogueMutex);
    size_t size = 0;
    int index = checkedSelection(kind, size);
    if (index < 0)
        return false;
    device = (kind == DEVICE_MICROPHONE ? micDevices : camDevices)[index];
    return true;
}

bool testDevicesEnabled() {
    // Only the exact value "1" enables it; unset, empty or any other text leaves it off.
    const char* value = getenv(kEnvTestDevices);
    return value && strcmp(value, "1") == 0;
}

std::vector<VideoCaps> testCameraCaps() {
    return {
        {"yuyv422", 640, 480, 640, 480, 5, 30},
        {"yuyv422", 1280, 720, 1280, 720, 5, 30},
        {"nv12", 160, 120, 1920, 1080, 5, 30},
    };
}

void setDeviceProbe(DeviceProbe probe) {
    // This takes effect at the next getDevs; lists already built are untouched.
    g_probe = std::move(probe);
}

void resetDeviceCatalogue() {
    // g_probe is left in place, so a test's probe survives a reset.
    camList.clear();
    micList.clear();
    camDevices.clear();
    micDevices.clear();
    videoDevicesInfo.clear();
    selectedCam = 0;
    selectedMic = 0;
}
