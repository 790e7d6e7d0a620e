// SPDX-License-Identifier: GPL-3.0-or-later
// The V4L2 path on emulated cameras: the catalogue against the device listing of the stock ffmpeg and of
// castora-engine, the format choice over camera profiles, the engine's v4l2 input in every pixel format,
// and what each camera fault makes the engine report and the user read.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "castora/session/capture_format.h"
#include "castora/session/capture_monitor.h"
#include "castora/session/capture_pipeline.h"
#include "castora/session/devices.h"
#include "../../support/command_result.h"
#include "clock_stamp.h"
#include "emulated_cameras.h"
#include "foundation/app_record.h"
#include "platform/v4l2_cameras.h"

namespace fs = std::filesystem;

namespace {

using Result = CommandResult;

// Runs a command through the shell; the emulator is preloaded in every process of the test.
Result runCommand(const std::string& command) {
    return runCapturing(command,
                        fs::path(::testing::TempDir()) / ("castora-v4l2-err-" + std::to_string(getpid())));
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            out.push_back(line);
    return out;
}

// A log line without the "[component @ 0x...] " prefix the command line adds: the message itself.
std::string message(const std::string& line) {
    static const std::regex prefix(R"(^\[[^\]]* @ 0x[0-9a-f]+\] )");
    return std::regex_replace(line, prefix, "");
}

const std::string kEngine = CASTORA_ENGINE_BINARY;

class V4l2Cameras : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(v4l2emu::preloaded()) << v4l2emu::notPreloadedMessage();
        cameras = std::make_unique<v4l2emu::EmulatedCameras>(
            (fs::path(::testing::TempDir()) / ("castora-v4l2-" + std::to_string(getpid()))).string());
    }
    void TearDown() override { cameras.reset(); }

    std::unique_ptr<v4l2emu::EmulatedCameras> cameras;
};

// ---- catalogue and listing ----

struct Listed {
    std::string kind;  // "Raw" or "Compressed"
    std::string name;  // FFmpeg's pixel format or codec name
    std::string sizes;
};

// The format lines of `-list_formats all`: "[video4linux2,v4l2 @ 0x..] Raw : yuyv422 : YUYV 4:2:2 : 640x480
// ...".
std::vector<Listed> listedFormats(const std::string& log) {
    static const std::regex line(R"(\] (Raw|Compressed)\s*:\s*(\S+)\s*:.*: (.*)$)");
    std::vector<Listed> out;
    for (const auto& l : lines(log)) {
        std::smatch m;
        if (std::regex_search(l, m, line))
            out.push_back({m[1], m[2], m[3]});
    }
    return out;
}

// The same line as the catalogue's records of one format give it.
std::string catalogueSizes(const std::vector<CameraFormat>& formats, std::uint32_t fourcc) {
    std::string sizes;
    for (const auto& f : formats) {
        if (f.fourcc != fourcc)
            continue;
        const VideoCaps& c = f.caps;
        std::string one = c.minWidth == c.maxWidth && c.minHeight == c.maxHeight
                              ? std::to_string(c.maxWidth) + "x" + std::to_string(c.maxHeight)
                              : "{" + std::to_string(c.minWidth) + "-" + std::to_string(c.maxWidth) +
                                    ", *}x{" + std::to_string(c.minHeight) + "-" +
                                    std::to_string(c.maxHeight) + ", *}";
        sizes += (sizes.empty() ? "" : " ") + one;
    }
    return sizes;
}

std::string withoutSteps(const std::string& sizes) {
    return std::regex_replace(sizes, std::regex(R"(, \d+\})"), ", *}");
}

TEST_F(V4l2Cameras, CatalogueListsWhatTheDeviceListingShowsAndTheEnginePrintsTheSame) {
    const std::vector<std::string> profiles = {"laptop", "uvc-metadata", "webcam1080", "capture-card",
                                               "mjpeg-only"};
    for (const auto& p : profiles)
        cameras->add(p);
    std::vector<V4l2Camera> found = listV4l2Cameras(systemV4l2Io(), listVideoNodes(cameras->folder()));

    // The metadata node of the laptop camera is no camera.
    ASSERT_EQ(found.size(), 4u);
    const std::vector<std::string> cards = {"Integrated Camera: Integrated C", "HD Pro Webcam C920",
                                            "USB3 HDMI Capture", "USB 2.0 PC Camera"};
    for (size_t i = 0; i < found.size(); ++i)
        EXPECT_EQ(found[i].card, cards[i]);
    EXPECT_EQ(found[1].path, cameras->folder() + "/video2");

    for (int node = 0; node < 5; ++node) {
        const std::string path = cameras->folder() + "/video" + std::to_string(node);
        SCOPED_TRACE(path);
        const std::string args = " -hide_banner -f v4l2 -list_formats all -i " + path;
        Result stock = runCommand("ffmpeg" + args);
        Result ours = runCommand(kEngine + args);
        // The device prints the same through both; the engine then ends a run without inputs or outputs
        // with its usage hint, as it does for every such run.
        static const std::regex address("@ 0x[0-9a-f]+");
        static const std::regex hint("Use -h to get full help or, even better, run 'man ffmpeg'\n$");
        EXPECT_TRUE(std::regex_search(ours.err, hint)) << ours.err;
        EXPECT_EQ(std::regex_replace(std::regex_replace(ours.err, hint, ""), address, "@ 0x"),
                  std::regex_replace(stock.err, address, "@ 0x"));
        EXPECT_EQ(ours.status, stock.status);

        auto camera =
            std::find_if(found.begin(), found.end(), [&](const V4l2Camera& c) { return c.path == path; });
        std::vector<Listed> listed = listedFormats(stock.err);
        if (camera == found.end()) {
            // The v4l2 input reads the device's total capabilities, not the node's: it opens the metadata
            // node and lists nothing.
            EXPECT_TRUE(listed.empty()) << stock.err;
            continue;
        }
        // One listed line per format the catalogue saw, in the driver's order.
        std::vector<std::uint32_t> fourccs;
        for (const auto& f : camera->formats)
            if (fourccs.empty() || fourccs.back() != f.fourcc)
                fourccs.push_back(f.fourcc);
        ASSERT_EQ(listed.size(), fourccs.size()) << stock.err;
        for (size_t i = 0; i < listed.size(); ++i) {
            auto first = std::find_if(camera->formats.begin(), camera->formats.end(),
                                      [&](const CameraFormat& f) { return f.fourcc == fourccs[i]; });
            if (listed[i].kind == "Raw") {
                EXPECT_TRUE(first->supported);
                EXPECT_EQ(first->caps.pixelFormat, listed[i].name);
                EXPECT_EQ(catalogueSizes(camera->formats, fourccs[i]), withoutSteps(listed[i].sizes));
            } else {
                EXPECT_FALSE(first->supported) << listed[i].name << " is compressed";
                const AVCodecDescriptor* codec = avcodec_descriptor_get_by_name(listed[i].name.c_str());
                ASSERT_NE(codec, nullptr);
                EXPECT_EQ(first->codecId, codec->id);
            }
        }
    }

    // Frame rates are not in the listing: the catalogue's ranges against the profiles.
    auto has = [](const V4l2Camera& c, const VideoCaps& caps) {
        return std::any_of(c.formats.begin(), c.formats.end(),
                           [&](const CameraFormat& f) { return f.supported && f.caps == caps; });
    };
    EXPECT_TRUE(has(found[0], {"yuyv422", 640, 480, 640, 480, 15, 30}));
    EXPECT_TRUE(has(found[0], {"yuyv422", 1280, 720, 1280, 720, 5, 10}));
    EXPECT_TRUE(has(found[1], {"yuyv422", 800, 600, 800, 600, 5, 24}));
    EXPECT_TRUE(has(found[1], {"yuyv422", 1600, 896, 1600, 896, 5, 7})) << "7.5 fps is truncated to 7";
    EXPECT_TRUE(has(found[2], {"nv12", 64, 64, 1920, 1080, 1, 60}));
    EXPECT_TRUE(has(found[2], {"yuv420p", 64, 64, 1920, 1080, 1, 60}));
}

// ---- format choice and what the device then delivers ----

struct ChoiceCase {
    const char* profile;
    const char* card;
    int fps, width, height;
    const char* pixelFormat;
    const char* delivered;  // the stream the engine reports for the camera input
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << c.profile;
}

class FormatChoice : public V4l2Cameras, public ::testing::WithParamInterface<ChoiceCase> {};

TEST_P(FormatChoice, PicksPerTheRulesAndTheCameraDeliversIt) {
    const ChoiceCase& c = GetParam();
    const std::string node = cameras->add(c.profile);
    const std::string folder = cameras->folder();
    setDeviceProbe({[folder] { return listV4l2Cameras(systemV4l2Io(), listVideoNodes(folder)); },
                    [](std::vector<PulseSource>&, std::string&) { return true; }});
    updateAppConfig([](AppConfig& a) {
        a.width = 800;
        a.cam.clear();
    });
    getDevs(DEVICE_CAMERA);
    setDeviceProbe({});
    ASSERT_EQ(camList, std::vector<std::string>{c.card});

    CaptureSetup setup;
    ASSERT_TRUE(getCaptureDevice(DEVICE_CAMERA, setup.camera));
    detectInputParams(c.card, &setup.frameRate, &setup.width, &setup.height, &setup.pixelFormat);
    EXPECT_EQ(setup.frameRate, c.fps);
    EXPECT_EQ(setup.width, c.width);
    EXPECT_EQ(setup.height, c.height);
    EXPECT_EQ(setup.pixelFormat, c.pixelFormat);

    // The camera input exactly as the preview's option list has it.
    std::string args;
    for (const auto& [name, value] : buildCaptureOptions(setup, nullptr)) {
        args += " " + name + (value.empty() ? "" : " '" + value + "'");
        if (name == "-i")
            break;
    }
    Result r = runCommand(kEngine + " -hide_banner" + args + " -frames:v 5 -f null -");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Stream #0:0: Video: " + std::string(c.delivered)), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Profiles, FormatChoice,
    ::testing::Values(ChoiceCase{"laptop", "Integrated Camera: Integrated C", 30, 640, 480, "yuyv422",
                                 "rawvideo (YUY2 / 0x32595559), yuyv422, 640x480"},
                      // 800x448 comes first; 800x600 is as wide, so it does not replace it.
                      ChoiceCase{"webcam1080", "HD Pro Webcam C920", 30, 800, 448, "yuyv422",
                                 "rawvideo (YUY2 / 0x32595559), yuyv422, 800x448"},
                      ChoiceCase{"capture-card", "USB3 HDMI Capture", 60, 800, 450, "nv12",
                                 "rawvideo (NV12 / 0x3231564E), nv12, 800x450"},
                      // Nothing raw: no size, rate or format is asked, the camera's own default (its first
                      // MJPEG size) runs.
                      ChoiceCase{"mjpeg-only", "USB 2.0 PC Camera", 0, 0, 0, "",
                                 "mjpeg (Baseline), yuvj422p(pc"}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
        std::string name = info.param.profile;
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// ---- the picture in every pixel format ----

struct PictureCase {
    const char* profile;
    const char* pixelFormat;  // empty: the camera's only format, MJPEG
    int width, height, fps;
};

class Picture : public V4l2Cameras, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(Picture, ShowsTheColourBarsAndMoves) {
    const PictureCase& c = GetParam();
    const std::string node = cameras->add(c.profile);
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    std::string pix = *c.pixelFormat ? std::string(" -pix_fmt ") + c.pixelFormat : "";
    Result r = runCommand(kEngine + " -hide_banner -loglevel error -f v4l2" + pix + " -video_size " + size +
                          " -framerate " + std::to_string(c.fps) + " -i " + node +
                          " -frames:v 11 -pix_fmt rgb24 -f rawvideo -");
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t frame = static_cast<size_t>(c.width) * c.height * 3;
    ASSERT_EQ(r.out.size(), 11 * frame) << r.err;
    const auto* first = reinterpret_cast<const unsigned char*>(r.out.data());
    const auto* last = first + 10 * frame;

    // Eight bars: white, yellow, cyan, green, magenta, red, blue, black, sampled below the moving block.
    const int bars[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                            {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
    const int y = c.height * 7 / 8;
    for (int i = 0; i < 8; ++i) {
        const int x = c.width * (2 * i + 1) / 16;
        const unsigned char* p = last + (static_cast<size_t>(y) * c.width + x) * 3;
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(p[k], bars[i][k], 48) << "bar " << i << " channel " << k;
    }
    // The block moved and the frame number changed between the first and the eleventh frame.
    const size_t row = static_cast<size_t>(c.height / 2 + c.height / 8) * c.width * 3;
    EXPECT_FALSE(std::equal(first + row, first + row + c.width * 3, last + row)) << "the block stands still";
    const size_t label = static_cast<size_t>(c.height / 10) * c.width * 3;
    EXPECT_FALSE(std::equal(first, first + label, last)) << "the frame number stands still";
}

INSTANTIATE_TEST_SUITE_P(Formats, Picture,
                         ::testing::Values(PictureCase{"laptop", "yuyv422", 640, 480, 30},
                                           PictureCase{"capture-card", "nv12", 800, 450, 60},
                                           PictureCase{"capture-card", "yuv420p", 320, 240, 25},
                                           PictureCase{"mjpeg-only", "", 640, 480, 30}),
                         [](const ::testing::TestParamInfo<PictureCase>& info) {
                             return std::string(*info.param.pixelFormat ? info.param.pixelFormat : "mjpeg");
                         });

// ---- faults: the engine's error messages and the user's text ----

struct FaultCase {
    const char* name;
    const char* profile;
    const char* faults;
    std::vector<std::string> errors;  // the run's error-level messages; NODE stands for the node's path
    const char* userText;             // the classification of the first classifiable one; "" none
    bool nodeRemains;
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public V4l2Cameras, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, GiveTheirEngineMessagesAndUserText) {
    const FaultCase& c = GetParam();
    const std::string node = cameras->add(c.profile, c.faults);
    Result r = runCommand(kEngine +
                          " -hide_banner -loglevel error -f v4l2 -rtbufsize 1K -pix_fmt yuyv422"
                          " -video_size 640x480 -framerate 30 -i " +
                          node + " -frames:v 45 -f null -");
    std::vector<std::string> errors;
    for (const auto& l : lines(r.err))
        errors.push_back(message(l));
    std::vector<std::string> expected;
    for (auto e : c.errors) {
        if (e.rfind("NODE", 0) == 0)
            e.replace(0, 4, node);
        expected.push_back(e);
    }
    // Engine messages after the camera's own (a failed input does not stop the outputs' set-up yet) are
    // the engine's business; the camera's come first.
    ASSERT_GE(errors.size(), expected.size()) << r.err;
    errors.resize(expected.size());
    EXPECT_EQ(errors, expected) << r.err;

    CaptureErrorContext context;
    context.cameraInput = node;
    std::string text;
    for (const auto& e : lines(r.err)) {
        text = classifyCaptureError(message(e) + "\n", context);
        if (!text.empty())
            break;
    }
    EXPECT_EQ(text, c.userText);
    EXPECT_EQ(fs::exists(node), c.nodeRemains);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Faults,
    ::testing::Values(
        FaultCase{"None", "laptop", "", {}, "", true},
        // Another program streams from the camera: UVC refuses S_FMT with EBUSY.
        FaultCase{"Busy", "laptop", "busy", {"NODE: Device or resource busy"}, kCameraBusyText, true},
        FaultCase{"EveryFormatRefused",
                  "laptop",
                  "refuse=all",
                  {"Cannot find a proper format for codec 'none' (id 0), pixel format 'yuyv422' (id 1)",
                   "NODE: Invalid argument"},
                  kCameraFormatText,
                  true},
        // Only the chosen format refused: the v4l2 input tries the others and runs on MJPEG, silently.
        FaultCase{"ChosenFormatRefused", "laptop", "refuse=YUYV", {}, "", true},
        FaultCase{"UnpluggedMidStream",
                  "laptop",
                  "unplug-after=20",
                  {"ioctl(VIDIOC_DQBUF): No such device", "NODE: No such device"},
                  kCameraLostText,
                  false},
        FaultCase{"SlowFirstFrame", "laptop", "first-frame-ms=800", {}, "", true},
        FaultCase{"DroppedFrames", "laptop", "drop-every=4", {}, "", true}),
    [](const ::testing::TestParamInfo<FaultCase>& info) { return std::string(info.param.name); });

// A driver that loses frames leaves gaps in the sequence; the time stamps show them to the engine.
TEST_F(V4l2Cameras, DroppedFramesLeaveGapsInTheTimeStamps) {
    const std::string node = cameras->add("laptop", "drop-every=4");
    Result r = runCommand(kEngine +
                          " -hide_banner -loglevel error -f v4l2 -pix_fmt yuyv422 -video_size 640x480"
                          " -framerate 30 -i " +
                          node + " -frames:v 12 -c:v copy -f framecrc -");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<long long> pts;
    for (const auto& l : lines(r.out))
        if (l[0] != '#')
            pts.push_back(std::stoll(l.substr(l.find(',') + 1)));
    ASSERT_EQ(pts.size(), 12u) << r.out;
    int gaps = 0;
    for (size_t i = 1; i < pts.size(); ++i) {
        long long step = pts[i] - pts[i - 1];
        EXPECT_TRUE(std::llabs(step - 33333) < 2000 || std::llabs(step - 66667) < 2000) << "step " << step;
        gaps += step > 50000;
    }
    EXPECT_GE(gaps, 3) << r.out;
}

// The capture moment written into each picture reads back after the engine converted and scaled it:
// within the run, one frame interval apart.
TEST_F(V4l2Cameras, ClockStampReadsBackAsTheCaptureMoment) {
    const std::string node = cameras->add("capture-card", "clock-stamp");
    auto nowMs = [] {
        return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    };
    struct Case {
        const char* input;
        int width, height;
    } cases[] = {{"-pix_fmt nv12 -video_size 800x450", 800, 450},
                 {"-pix_fmt yuyv422 -video_size 640x360", 320, 180}};
    for (const Case& c : cases) {
        const std::uint32_t before = nowMs();
        Result r =
            runCommand(kEngine + " -hide_banner -loglevel error -f v4l2 " + c.input + " -framerate 30 -i " +
                       node + " -frames:v 6 -vf scale=" + std::to_string(c.width) + ":" +
                       std::to_string(c.height) + " -pix_fmt gray -f rawvideo -");
        const std::uint32_t after = nowMs();
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t frame = static_cast<size_t>(c.width) * c.height;
        ASSERT_EQ(r.out.size(), 6 * frame) << c.input;
        std::vector<std::uint32_t> stamps;
        for (size_t i = 0; i < 6; ++i) {
            std::uint32_t ms = 0;
            ASSERT_TRUE(v4l2emu::readStamp(reinterpret_cast<const std::uint8_t*>(r.out.data()) + i * frame,
                                           c.width, c.width, c.height, ms))
                << c.input << " frame " << i;
            EXPECT_LE(static_cast<std::int32_t>(before - ms), 0) << c.input;
            EXPECT_LE(static_cast<std::int32_t>(ms - after), 0) << c.input;
            stamps.push_back(ms);
        }
        for (size_t i = 1; i < stamps.size(); ++i)
            EXPECT_NEAR(static_cast<double>(stamps[i] - stamps[i - 1]), 33.3, 1.5) << c.input;
    }
}

}  // namespace
