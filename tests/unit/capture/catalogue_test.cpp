// SPDX-License-Identifier: GPL-3.0-or-later
// The device catalogue: V4L2 capability mapping from driver tables, selection, test devices, look-ups.
#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

extern "C" {
#include <libavcodec/codec_id.h>
}

#include "castora/session/devices.h"
#include "foundation/app_record.h"
#include "log_capture.h"
#include "platform/v4l2_cameras.h"

namespace {

// A frame interval of num/den seconds, e.g. 1/30.
struct Fract {
    std::uint32_t num, den;
};

// What one driver reports for one pixel format.
struct FakeFormat {
    explicit FakeFormat(std::uint32_t code, std::uint32_t formatFlags = 0)
        : fourcc(code), flags(formatFlags) {}
    std::uint32_t fourcc;
    std::uint32_t flags;
    // Used only when stepwiseSize is false; each pair is a width and a height.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;  // discrete sizes
    bool stepwiseSize = false;
    v4l2_frmsize_stepwise step{};
    // Used only when stepwiseIntervals is false; every size gets these same intervals.
    std::vector<Fract> intervals;  // discrete intervals, the same at every size
    bool stepwiseIntervals = false;
    // Stepwise interval ranges per size (width, height) -> (shortest, longest).
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<Fract, Fract>> intervalRanges;
};

struct FakeNode {
    FakeNode() = default;
    FakeNode(std::string cardName, std::uint32_t caps, std::uint32_t devCaps, std::vector<FakeFormat> fmts,
             int failOpen = 0)
        : card(std::move(cardName)),
          capabilities(caps),
          deviceCaps(devCaps),
          formats(std::move(fmts)),
          openErrno(failOpen) {}
    std::string card;
    std::uint32_t capabilities = 0;
    std::uint32_t deviceCaps = 0;
    std::vector<FakeFormat> formats;
    // When non-zero, open fails with this errno, e.g. EACCES.
    int openErrno = 0;
};

// Answers the V4L2 ioctls from tables, the way drivers do: EINVAL ends every list.
class FakeV4l2 : public V4l2Io {
public:
    // Keyed by device path; open looks up nodes here.
    std::map<std::string, FakeNode> nodes;

    // An unknown path fails with ENOENT. The returned descriptor is an index into open_, so 0 is a
    // valid descriptor.
    int open(const std::string& path) override {
        auto it = nodes.find(path);
        if (it == nodes.end()) {
            errno = ENOENT;
            return -1;
        }
        if (it->second.openErrno) {
            errno = it->second.openErrno;
            return -1;
        }
        open_.push_back(&it->second);
        // Descriptors are never reused: each open appends to open_, and close does not remove
        // anything.
        return static_cast<int>(open_.size()) - 1;
    }
    // Close only counts calls, so a test can compare the count with the number of successful
    // opens.
    void close(int) override { ++closed; }
    int ioctl(int fd, unsigned long request, void* arg) override {
        // at throws for any descriptor that open never returned.
        const FakeNode& node = *open_.at(fd);
        switch (request) {
            case VIDIOC_QUERYCAP:
                return queryCap(node, static_cast<v4l2_capability*>(arg));
            case VIDIOC_ENUM_FMT:
                return enumFormat(node, static_cast<v4l2_fmtdesc*>(arg));
            case VIDIOC_ENUM_FRAMESIZES:
                return enumSize(node, static_cast<v4l2_frmsizeenum*>(arg));
            case VIDIOC_ENUM_FRAMEINTERVALS:
                return enumInterval(node, static_cast<v4l2_frmivalenum*>(arg));
        }
        // Any other request fails with EINVAL.
        return fail();
    }
    int closed = 0;

private:
    static int fail() {
        errno = EINVAL;
        return -1;
    }
    static const FakeFormat* find(const FakeNode& node, std::uint32_t fourcc) {
        for (const auto& f : node.formats) {
            if (f.fourcc == fourcc)
                return &f;
        }
        return nullptr;
    }
    static int queryCap(const FakeNode& node, v4l2_capability* cap) {
        *cap = {};
        // snprintf keeps the name within the card field and ends it with a NUL.
        snprintf(reinterpret_cast<char*>(cap->card), sizeof cap->card, "%s", node.card.c_str());
        cap->capabilities = node.capabilities;
        cap->device_caps = node.deviceCaps;
        return 0;
    }
    static int enumFormat(const FakeNode& node, v4l2_fmtdesc* desc) {
        // Only the video capture buffer type lists formats; an index past the table ends the list
        // with EINVAL.
        if (desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || desc->index >= node.formats.size())
            return fail();
        desc->pixelformat = node.formats[desc->index].fourcc;
        desc->flags = node.formats[desc->index].flags;
        return 0;
    }
    static int enumSize(const FakeNode& node, v4l2_frmsizeenum* size) {
        const FakeFormat* f = find(node, size->pixel_format);
        if (!f)
            return fail();
        // A stepwise size answers only index 0, which carries the whole range.
        if (f->stepwiseSize) {
            if (size->index != 0)
                return fail();
            size->type = V4L2_FRMSIZE_TYPE_STEPWISE;
            size->stepwise = f->step;
            return 0;
        }
        if (size->index >= f->sizes.size())
            return fail();
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = f->sizes[size->index].first;
        size->discrete.height = f->sizes[size->index].second;
        return 0;
    }
    static int enumInterval(const FakeNode& node, v4l2_frmivalenum* ival) {
        const FakeFormat* f = find(node, ival->pixel_format);
        if (!f)
            return fail();
        if (f->stepwiseIntervals) {
            // Ranges are looked up by exact size; a size without an entry, or any index above 0,
            // fails.
            auto it = f->intervalRanges.find({ival->width, ival->height});
            if (ival->index != 0 || it == f->intervalRanges.end())
                return fail();
            // The range is reported as continuous from min to max, with a step of 1/1.
            ival->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            ival->stepwise.min = {it->second.first.num, it->second.first.den};
            ival->stepwise.max = {it->second.second.num, it->second.second.den};
            ival->stepwise.step = {1, 1};
            return 0;
        }
        if (ival->index >= f->intervals.size())
            return fail();
        ival->type = V4L2_FRMIVAL_TYPE_DISCRETE;
        ival->discrete = {f->intervals[ival->index].num, f->intervals[ival->index].den};
        return 0;
    }
    std::vector<const FakeNode*> open_;
};

// kWithDeviceCaps adds V4L2_CAP_DEVICE_CAPS, meaning device_caps holds this node's own
// capabilities, plus metadata capture for the whole device.
constexpr std::uint32_t kCaptureNode = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr std::uint32_t kWithDeviceCaps = V4L2_CAP_DEVICE_CAPS | kCaptureNode | V4L2_CAP_META_CAPTURE;

// A UVC webcam: capture node plus its metadata node, YUYV at two discrete sizes, MJPEG on top.
FakeV4l2 uvcWebcam() {
    FakeV4l2 fake;
    FakeFormat yuyv{V4L2_PIX_FMT_YUYV};
    yuyv.sizes = {{640, 480}, {1280, 720}};
    yuyv.intervals = {{1, 30}, {1, 24}, {1, 15}, {2, 15}, {1, 5}};
    FakeFormat mjpeg{V4L2_PIX_FMT_MJPEG, V4L2_FMT_FLAG_COMPRESSED};
    mjpeg.sizes = {{1920, 1080}};
    mjpeg.intervals = {{1, 30}};
    // video0 captures. video1 has the same card name, but its own capabilities allow only metadata
    // capture.
    fake.nodes["/dev/video0"] = {"HD Webcam C920", kWithDeviceCaps, kCaptureNode, {yuyv, mjpeg}};
    fake.nodes["/dev/video1"] = {
        "HD Webcam C920", kWithDeviceCaps, V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING, {}};
    return fake;
}

TEST(V4l2Cameras, DiscreteSizesAndIntervalsOfAWebcamSkipItsMetadataNodeAndMjpeg) {
    FakeV4l2 fake = uvcWebcam();
    // YUYV at 640x480 and at 1280x720 each get a rate range of 5 to 30, from the intervals 1/5 and
    // 1/30. MJPEG is still listed, marked unsupported with its codec id.
    auto cameras = listV4l2Cameras(fake, {"/dev/video0", "/dev/video1"});
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].path, "/dev/video0");
    EXPECT_EQ(cameras[0].card, "HD Webcam C920");
    ASSERT_EQ(cameras[0].formats.size(), 3u);
    EXPECT_EQ(cameras[0].formats[0].caps, (VideoCaps{"yuyv422", 640, 480, 640, 480, 5, 30}));
    EXPECT_EQ(cameras[0].formats[1].caps, (VideoCaps{"yuyv422", 1280, 720, 1280, 720, 5, 30}));
    EXPECT_FALSE(cameras[0].formats[2].supported);
    EXPECT_EQ(cameras[0].formats[2].codecId, AV_CODEC_ID_MJPEG);
    // Both nodes were opened, so both must be closed, including the metadata node that is skipped.
    EXPECT_EQ(fake.closed, 2) << "every opened node is closed";
}

TEST(V4l2Cameras, StepwiseRangeTakesRatesOverBothEndsAndNtscFractionsTruncate) {
    FakeV4l2 fake;
    FakeFormat nv12{V4L2_PIX_FMT_NV12};
    nv12.stepwiseSize = true;
    // The fields are min width, max width, width step, min height, max height, height step:
    // 160..1920 by 2 and 120..1080 by 2.
    nv12.step = {160, 1920, 2, 120, 1080, 2};
    nv12.stepwiseIntervals = true;
    // Ranges at the two ends of the size range: the smallest size allows 1001/60000 s down to 1/10
    // s, and the largest allows 1001/30000 s down to 1 s.
    nv12.intervalRanges[{160, 120}] = {{1001, 60000}, {1, 10}};
    nv12.intervalRanges[{1920, 1080}] = {{1001, 30000}, {1, 1}};
    FakeFormat uyvy{V4L2_PIX_FMT_UYVY};
    uyvy.sizes = {{720, 480}};
    uyvy.intervals = {{1001, 30000}};
    // An older driver without per-node capabilities.
    fake.nodes["/dev/video3"] = {"Capture Card", kCaptureNode, 0, {nv12, uyvy}};
    auto cameras = listV4l2Cameras(fake, {"/dev/video3"});
    ASSERT_EQ(cameras.size(), 1u);
    ASSERT_EQ(cameras[0].formats.size(), 2u);
    // Sizes come from the stepwise min and max. The rates span both ends: the lowest is 1 fps,
    // from 1/1, and the highest is 59, from 60000/1001 truncated.
    EXPECT_EQ(cameras[0].formats[0].caps, (VideoCaps{"nv12", 160, 120, 1920, 1080, 1, 59}));
    // 30000/1001 is about 29.97, which truncates to 29 for both bounds.
    EXPECT_EQ(cameras[0].formats[1].caps, (VideoCaps{"uyvy422", 720, 480, 720, 480, 29, 29}));
}

TEST(V4l2Cameras, UnknownFormatsNodesThatFailAndMissingIntervals) {
    LogCapture log;
    FakeV4l2 fake;
    // A code that no table knows; it is listed as unsupported with codec id 0.
    FakeFormat odd{v4l2_fourcc('Z', 'Z', 'Z', 'Z')};
    odd.sizes = {{640, 480}};
    FakeFormat grey{V4L2_PIX_FMT_GREY};
    grey.sizes = {{320, 240}};  // the driver enumerates no intervals
    fake.nodes["/dev/video0"] = {"Locked Camera", kCaptureNode, 0, {}, EACCES};
    fake.nodes["/dev/video2"] = {"Mono Sensor", kCaptureNode, 0, {odd, grey}};
    // video0 fails with EACCES and video9 has no entry, so only video2 is listed, and both
    // failures are logged with their errno text.
    auto cameras = listV4l2Cameras(fake, {"/dev/video0", "/dev/video2", "/dev/video9"});
    ASSERT_EQ(cameras.size(), 1u);
    EXPECT_EQ(cameras[0].card, "Mono Sensor");
    ASSERT_EQ(cameras[0].formats.size(), 2u);
    EXPECT_FALSE(cameras[0].formats[0].supported);
    EXPECT_EQ(cameras[0].formats[0].codecId, 0);
    // With no intervals, both rates stay 0.
    EXPECT_EQ(cameras[0].formats[1].caps, (VideoCaps{"gray", 320, 240, 320, 240, 0, 0}));
    EXPECT_TRUE(log.contains("open /dev/video0: Permission denied"));
    EXPECT_TRUE(log.contains("open /dev/video9: No such file or directory"));
}

TEST(V4l2Cameras, FrameRateOfAnInterval) {
    // The expected values are den/num truncated: 10000000/333667 is about 29.97 and gives 29, and
    // 15/2 gives 7. A zero numerator gives INT_MIN.
    EXPECT_EQ(fpsOfInterval(1, 30), 30);
    EXPECT_EQ(fpsOfInterval(333667, 10000000), 29);
    EXPECT_EQ(fpsOfInterval(1001, 30000), 29);
    EXPECT_EQ(fpsOfInterval(2, 15), 7);
    EXPECT_EQ(fpsOfInterval(0, 1), INT_MIN);
}

TEST(V4l2Cameras, VideoNodesAreListedInNumberOrder) {
    // The pid in the name keeps concurrent runs of this test from sharing a folder.
    auto dir = std::filesystem::temp_directory_path() / ("castora-nodes-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    // Only "video" followed by digits counts, so videoX, vbi0 and a bare "video" are dropped. The
    // order is numeric, so video10 comes after video2.
    for (const char* name : {"video10", "video2", "video0", "videoX", "vbi0", "video"})
        std::ofstream(dir / name).put('x');
    auto nodes = listVideoNodes(dir.string());
    // The folder is removed before the assertions, so a failed ASSERT cannot leave it behind.
    std::filesystem::remove_all(dir);
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0], (dir / "video0").string());
    EXPECT_EQ(nodes[1], (dir / "video2").string());
    EXPECT_EQ(nodes[2], (dir / "video10").string());
}

// Every given caps entry becomes one supported format; an empty list gives a camera with no
// formats.
V4l2Camera camera(const std::string& path, const std::string& card, std::vector<VideoCaps> caps) {
    V4l2Camera c{path, card, {}};
    for (auto& v : caps) {
        CameraFormat f;
        f.supported = true;
        f.caps = v;
        c.formats.push_back(f);
    }
    return c;
}

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override {
        // The catalogue, the test-devices variable and the saved device names are reset, so no
        // list or selection carries over between tests.
        resetDeviceCatalogue();
        unsetenv(kEnvTestDevices);
        updateAppConfig([](AppConfig& c) {
            c.cam.clear();
            c.mic.clear();
        });
    }
    void TearDown() override {
        // An empty probe replaces the test's probe, whose lambdas may capture state local to that
        // test.
        setDeviceProbe({});
        resetDeviceCatalogue();
        unsetenv(kEnvTestDevices);
    }
    static void useCameras(std::vector<V4l2Camera> cameras) {
        DeviceProbe probe;
        // The list is captured by value, so the probe keeps its own copy after the argument is
        // gone.
        probe.cameras = [cameras] { return cameras; };
        probe.microphones = [](std::vector<PulseSource>& out, std::string&) {
            // Two fixed sources, each a source name paired with a description; the second matches
            // the saved microphone name used below.
            out = {{"alsa_input.usb-mic", "USB Microphone"}, {"castora_sine", "Castora Sine Microphone"}};
            return true;
        };
        setDeviceProbe(probe);
    }
    LogCapture log;
};

// Cameras with the same name merge their caps under one key, in list order. The saved name selects
// the last matching index, 2, and getCaptureDevice uses that index to return /dev/video4.
TEST_F(Catalogue, CamerasWithTheSameNameShareCapsAndTheSavedNameSelectsTheLast) {
    VideoCaps a{"yuyv422", 640, 480, 640, 480, 5, 30};
    VideoCaps b{"nv12", 1280, 720, 1280, 720, 5, 30};
    useCameras({camera("/dev/video0", "USB Camera", {a}), camera("/dev/video2", "Other", {}),
                camera("/dev/video4", "USB Camera", {b})});
    updateAppConfig([](AppConfig& c) { c.cam = "USB Camera"; });
    getDevs(DEVICE_CAMERA);
    EXPECT_EQ(camList, (std::vector<std::string>{"USB Camera", "Other", "USB Camera"}));
    EXPECT_EQ(selectedCam, 2);
    EXPECT_EQ(videoDevicesInfo["USB Camera"], (std::vector<VideoCaps>{a, b}));
    EXPECT_EQ(videoDevicesInfo.count("Other"), 0u) << "a camera without capabilities has no entry";
    CaptureDevice device;
    ASSERT_TRUE(getCaptureDevice(DEVICE_CAMERA, device));
    EXPECT_EQ(device.input, "/dev/video4") << "the selection is by index, not by name";
    EXPECT_TRUE(log.contains("getDevs: cam: USB Camera"));
    EXPECT_TRUE(log.contains("getDevs: 640x480@5 ==> 640x480@30, pix_fmt: 'yuyv422'"));
}

TEST_F(Catalogue, CompressedFormatsAreSkippedWithTheirCodecId) {
    FakeV4l2 fake = uvcWebcam();
    DeviceProbe probe;
    // fake is captured by reference; the probe is called only while this test body runs, and
    // TearDown replaces it afterwards.
    probe.cameras = [&fake] { return listV4l2Cameras(fake, {"/dev/video0", "/dev/video1"}); };
    setDeviceProbe(probe);
    getDevs(DEVICE_CAMERA);
    EXPECT_EQ(camList, (std::vector<std::string>{"HD Webcam C920"}));
    // Only the two YUYV entries remain; MJPEG is skipped, and the skip is logged with its codec
    // id.
    EXPECT_EQ(videoDevicesInfo["HD Webcam C920"].size(), 2u);
    EXPECT_TRUE(log.contains("getDevs: pix format unsupported, codec_id: '" +
                             std::to_string(AV_CODEC_ID_MJPEG) + "', SKIP"));
}

TEST_F(Catalogue, SavedNameMissingKeepsTheFirstAndTestCameraComesLast) {
    // With the variable set, the test camera is appended after the real cameras.
    setenv(kEnvTestDevices, "1", 1);
    useCameras({camera("/dev/video0", "USB Camera", {})});
    updateAppConfig([](AppConfig& c) { c.cam = "Unplugged Camera"; });
    getDevs(DEVICE_CAMERA);
    EXPECT_EQ(camList, (std::vector<std::string>{"USB Camera", kTestCameraName}));
    // The saved name matches no camera, so index 0 stays selected.
    EXPECT_EQ(selectedCam, 0);
    EXPECT_EQ(videoDevicesInfo[kTestCameraName], testCameraCaps());
    EXPECT_EQ(camDevices[1].kind, DeviceInput::TestPattern);
}

TEST_F(Catalogue, MicrophonesAreSourceDescriptionsWithTheSourceNameAsInput) {
    useCameras({});
    updateAppConfig([](AppConfig& c) { c.mic = "Castora Sine Microphone"; });
    // The list shows source descriptions, while the selected device's input is the source name and
    // its kind is Pulse.
    getDevs(DEVICE_MICROPHONE);
    EXPECT_EQ(micList, (std::vector<std::string>{"USB Microphone", "Castora Sine Microphone"}));
    EXPECT_EQ(selectedMic, 1);
    CaptureDevice mic;
    ASSERT_TRUE(getCaptureDevice(DEVICE_MICROPHONE, mic));
    EXPECT_EQ(mic.input, "castora_sine");
    EXPECT_EQ(mic.kind, DeviceInput::Pulse);
    EXPECT_TRUE(log.contains("getDevs: cam: Castora Sine Microphone"));
}

TEST_F(Catalogue, NoSoundServerLeavesTheMicrophoneListEmptyAndSaysWhy) {
    DeviceProbe probe;
    probe.microphones = [](std::vector<PulseSource>&, std::string& why) {
        why = "Connection refused";
        return false;
    };
    setDeviceProbe(probe);
    // A stale entry shows that a failed probe empties the list instead of keeping the old names.
    micList = {"stale"};
    getDevs(DEVICE_MICROPHONE);
    EXPECT_TRUE(micList.empty());
    EXPECT_TRUE(log.contains("PulseAudio is not available: Connection refused"));
}

TEST_F(Catalogue, GetDeviceRefusesBadKindsAndIndices) {
    // Nothing has been listed yet, so index 0 is checked against an empty list and the lookup
    // returns an empty name.
    EXPECT_EQ(getDevice(DEVICE_CAMERA), "");
    EXPECT_TRUE(log.contains("getDevice: incorrect index device: '0', devs.size=0"));

    useCameras({camera("/dev/video0", "A", {}), camera("/dev/video1", "B", {})});
    getDevs(DEVICE_CAMERA);
    // Kind 2 is neither camera nor microphone and is refused; the log must also show index -1
    // reported as incorrect against two listed devices.
    EXPECT_EQ(getDevice(2), "");
    EXPECT_TRUE(log.contains("getDevice: incorrect dev type: 2"));
    EXPECT_TRUE(log.contains("incorrect index device: '-1', devs.size=2"));

    // Indices 2 and -1 are out of range for two cameras and give an empty name, while index 1
    // gives "B".
    selectedCam = 2;
    EXPECT_EQ(getDevice(DEVICE_CAMERA), "");
    EXPECT_TRUE(log.contains("getDevice: index > devices.size, index=2, devs.size=2"));
    selectedCam = -1;
    EXPECT_EQ(getDevice(DEVICE_CAMERA), "");
    selectedCam = 1;
    EXPECT_EQ(getDevice(DEVICE_CAMERA), "B");
    EXPECT_TRUE(log.contains("getDevice: get device string: 0"));
}

}  // namespace
