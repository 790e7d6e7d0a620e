// SPDX-License-Identifier: GPL-3.0-or-later
// The capture monitor: statistics from progress lines, and error classification into user messages.
#include <gtest/gtest.h>

#include "castora/session/capture_monitor.h"
#include "client_loop.h"
#include "log_capture.h"
#include "recording_feedback.h"

namespace {

// Table-driven checks of the capture monitor's two text readers. parseStatLine must say whether
// one engine line is a progress line and, if so, give the frame-rate and bitrate labels it takes
// from it. captureStatLine must pass only such lines on to the registered listener.
// classifyCaptureError maps an error line plus a CaptureErrorContext (publishing flag, camera
// input, microphone input) to a user message. parseCaptureOutput does the same with inputs set by
// setCaptureInputs and the state set by reportRunning.
struct StatCase {
    // Used both as the printed case label and as the generated test name, so it must be unique and
    // may hold only letters, digits and underscores.
    const char* name;
    std::string line;
    bool matches;
    std::string fps;
    // Expected labels, traced from the rows: "fps=7.5" gives "7" and "bitrate= 512.0kbits/s" gives
    // "512 kbps", so the fraction is dropped. "bitrate=N/A" keeps the text up to the speed field,
    // for example "N/A dup=3 drop=1 ".
    std::string bitrate;
};

// gtest finds this overload by argument-dependent lookup, so a failing parameter prints as its
// name instead of as raw bytes.
void PrintTo(const StatCase& c, std::ostream* os) {
    *os << c.name;
}

class StatLine : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatLine, ReadsFrameRateAndBitrate) {
    const StatCase& c = GetParam();
    // Both outputs start as a sentinel. An accepted line must overwrite both with the expected
    // labels. A rejected line is judged only by the return value.
    std::string fps = "unchanged", bitrate = "unchanged";
    EXPECT_EQ(parseStatLine(c.line, fps, bitrate), c.matches);
    if (!c.matches)
        return;
    EXPECT_EQ(fps, c.fps);
    EXPECT_EQ(bitrate, c.bitrate);
}

// Every accepted row starts with frame=. The tab row shows that tabs inside the bitrate value are
// skipped ("\t300.1kbit\ts/s" gives "300 kbps"). The rejected rows show that a frame= line ending
// in a line feed is not taken, and neither are lines that mention fps or bitrate without starting
// with frame=.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatLine,
    ::testing::Values(
        StatCase{"Publishing",
                 "frame=  150 fps= 30 q=28.0 size=     640kB time=00:00:05.00 bitrate=1024.5kbits/s speed=   "
                 "1x    \r",
                 true, "30", "1024 kbps"},
        StatCase{
            "DecimalFrameRate",
            "frame=   15 fps=7.5 q=28.0 size=     64kB time=00:00:02.00 bitrate= 512.0kbits/s speed=1x    \r",
            true, "7", "512 kbps"},
        StatCase{"PreviewHasNoBitrate",
                 "frame=  100 fps= 30 q=-0.0 size=N/A time=00:00:03.33 bitrate=N/A speed=1x    \r", true,
                 "30", "N/A "},
        StatCase{
            "PreviewWithDupAndDrop",
            "frame=  100 fps= 30 q=-0.0 size=N/A time=00:00:03.33 bitrate=N/A dup=3 drop=1 speed=1x    \r",
            true, "30", "N/A dup=3 drop=1 "},
        StatCase{"TabBeforeBitrate", "frame=1 fps=25 q=0 size=1kB time=0 bitrate=\t300.1kbit\ts/s", true,
                 "25", "300 kbps"},
        StatCase{"LastLineEndsInLineFeed",
                 "frame=  150 fps= 30 q=28.0 Lsize=     640kB time=00:00:05.00 bitrate=1024.5kbits/s "
                 "speed=1x    \n",
                 false, "", ""},
        StatCase{"NoBitrate", "Past duration 0.999 too large, fps=30\r", false, "", ""},
        StatCase{"BufferReport", "real-time buffer [video] too full, fps=30 bitrate=100kbits/s\r", false, "",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The first line is an input banner. Since exactly one label pair is expected, it must produce no
// entry at all, not even an empty one.
TEST(StatLabels, OnlyProgressLinesReachTheLabels) {
    setCaptureListener(&feedback());
    // Cleared after the listener is registered, so the size check sees only this test's labels and
    // none left by earlier tests.
    feedback().clear();
    captureStatLine("Input #0, v4l2, from '/dev/video0':\n", 0);
    captureStatLine(
        "frame=  150 fps= 30 q=28.0 size=     640kB time=00:00:05.00 bitrate=1024.5kbits/s speed=1x    \r",
        0);
    auto labels = feedback().labelsCopy();
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0], (std::pair<std::string, std::string>{"30", "1024 kbps"}));
}

// expected is the user message, or an empty string when the line must stay unclassified.
struct ErrorCase {
    const char* name;
    std::string message;
    bool publishing;
    std::string expected;
};

void PrintTo(const ErrorCase& c, std::ostream* os) {
    *os << c.name;
}

// A preview run of the webcam node and the castora_sine microphone. Each case copies it and
// changes only the publishing flag.
const CaptureErrorContext kV4l2Run{false, "/dev/video0", "castora_sine"};

class Classification : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Classification, GivesTheUserMessage) {
    CaptureErrorContext context = kV4l2Run;
    context.publishing = GetParam().publishing;
    EXPECT_EQ(classifyCaptureError(GetParam().message, context), GetParam().expected);
}

// The rows pin these rules. The run-graph row matches only in its exact case, while the options
// and header rows match in any case. Header and output-open errors give publish-start text while
// publishing and device-init text otherwise. A line that matches several rows takes the later
// row's message. Input/output error gives the microphone message only when the source named is the
// context's microphone.
INSTANTIATE_TEST_SUITE_P(
    Rows, Classification,
    ::testing::Values(
        ErrorCase{"GraphBusy",
                  "Could not run graph (sometimes caused by a device already in use by other application)\n",
                  false, kCameraBusyText},
        ErrorCase{"VideoNotFound",
                  "Could not find video device with name [Cam] among source devices of type video.\n", false,
                  kCameraBusyText},
        ErrorCase{"Row1IsCaseSensitive", "could not run graph\n", false, ""},
        ErrorCase{"VideoOptions", "Could not set video options\n", false, kCameraFormatText},
        ErrorCase{"AudioOptionsAnyCase", "COULD NOT SET AUDIO ONLY OPTIONS\n", true, kMicrophoneFormatText},
        ErrorCase{
            "HeaderWhilePublishing",
            "Could not write header for output file #0 (incorrect codec parameters ?): Connection refused\n",
            true, kPublishStartText},
        ErrorCase{"HeaderInPreviewLowerCase",
                  "could not write header for output file #1 (incorrect codec parameters ?): x\n", false,
                  kDeviceInitText},
        ErrorCase{"OutputOpenWhilePublishing", "Error opening output file rtmp://127.0.0.1:1935/live/k.\n",
                  true, kPublishStartText},
        ErrorCase{"OutputOpenInPreview", "Error opening output file novaretogl.\n", false, kDeviceInitText},
        ErrorCase{"Trailer", "Error writing trailer of rtmp://127.0.0.1/live/k: Broken pipe\n", true,
                  kConnectionLostText},
        ErrorCase{"LaterRowWins", "Could not run graph; Error writing trailer of x: y\n", false,
                  kConnectionLostText},
        // What the Linux inputs say in the same situations.
        ErrorCase{"V4l2Missing", "Cannot open video device /dev/video9: No such file or directory\n", false,
                  kCameraLostText},
        ErrorCase{"V4l2MissingEngineLine", "/dev/video9: No such file or directory\n", false,
                  kCameraLostText},
        ErrorCase{"V4l2Busy", "Cannot open video device /dev/video0: Device or resource busy\n", false,
                  kCameraBusyText},
        ErrorCase{"V4l2StreamBusy", "ioctl(VIDIOC_REQBUFS): Device or resource busy\n", false,
                  kCameraBusyText},
        ErrorCase{"V4l2Unplugged", "/dev/video0: No such device\n", true, kCameraLostText},
        ErrorCase{"V4l2UnpluggedWhileStreaming", "ioctl(VIDIOC_DQBUF): No such device\n", true,
                  kCameraLostText},
        ErrorCase{"V4l2FormatRefused", "/dev/video0: Invalid argument\n", false, kCameraFormatText},
        ErrorCase{"V4l2SetFormat", "ioctl(VIDIOC_S_FMT): Invalid argument\n", false, kCameraFormatText},
        ErrorCase{"V4l2NoProperFormat",
                  "Cannot find a proper format for codec 'rawvideo' (id 13), pixel format 'none' (id -1)\n",
                  false, kCameraFormatText},
        ErrorCase{"PulseSourceMissing", "castora_sine: Input/output error\n", true, kMicrophoneFormatText},
        ErrorCase{"OtherSourceIsNotOurs", "other_source: Input/output error\n", true, ""},
        ErrorCase{"UntrustedCertificate", "Peer certificate failed verification\n", true, kCertificateText},
        ErrorCase{"CertificateForAnotherHost", "The certificate's owner does not match hostname localhost\n",
                  true, kCertificateText},
        ErrorCase{"Unrelated", "Error while decoding stream #0:0: Invalid data found\n", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The test camera's filter source, used as the camera input, is matched like a device path. Both
// the raw error line and the chosen message must reach the log.
TEST(ClassificationContext, TheTestCameraSourceAndTheRunningFlag) {
    LogCapture log;
    const std::string source = "testsrc2=size=800x450:rate=30,format=nv12,realtime";
    // The microphone input is empty here; only the camera source takes part in this line.
    CaptureErrorContext context{false, source, ""};
    EXPECT_EQ(classifyCaptureError(source + ": Invalid argument\n", context), kCameraFormatText);
    EXPECT_TRUE(log.contains("error from output: '" + source + ": Invalid argument\n'"));
    EXPECT_TRUE(log.contains(std::string("error humman: '") + kCameraFormatText + "'"));

    // parseCaptureOutput reads the last capture's inputs and the session's running state.
    feedback().clear();
    // parseCaptureOutput takes no context argument. The same header line gives device-init text
    // before reportRunning(true) and publish-start text after it.
    setCaptureInputs("/dev/video0", "castora_sine");
    const std::string header =
        "Could not write header for output file #0 (incorrect codec parameters ?): I/O error\n";
    EXPECT_EQ(parseCaptureOutput(header), kDeviceInitText);
    reportRunning(true);
    EXPECT_EQ(parseCaptureOutput(header), kPublishStartText);
    EXPECT_EQ(parseCaptureOutput("castora_sine: Input/output error\n"), kMicrophoneFormatText);
    // Resets the running state and the feedback so later tests in the process start from a
    // non-publishing state.
    reportRunning(false);
    feedback().clear();
}

}  // namespace
