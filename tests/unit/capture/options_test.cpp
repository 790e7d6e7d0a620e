// Option lists of preview and publishing runs, the test camera's source, and the publish-address check.
#include <gtest/gtest.h>

#include "castora/capture_pipeline.h"

namespace {

const CaptureDevice kWebcam{"HD Webcam C920", "/dev/video0", DeviceInput::V4l2};
const CaptureDevice kMic{"Castora Sine Microphone", "castora_sine", DeviceInput::Pulse};
const CaptureDevice kTestCamera{kTestCameraName, kTestCameraSource, DeviceInput::TestPattern};

const OptionList kPreviewOutput = {
    {"-pix_fmt", "yuv420p"}, {"-f", "opengl"}, {"-no_window", "1"}, {"novaretogl", ""}};

OptionList joined(std::initializer_list<OptionList> parts) {
    OptionList out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

OptionList publishingRows(const std::string& url) {
    return {{"-f", "pulse"},
            {"-rtbufsize", "1K"},
            {"-i", "castora_sine"},
            {"-pix_fmt", "yuv420p"},
            {"-vcodec", "libx264"},
            {"-b:v", "1000k"},
            {"-minrate", "500k"},
            {"-maxrate", "1500k"},
            {"-bufsize", "1000k"},
            {"-force_key_frames", "expr:gte(t,n_forced*2)"},
            {"-preset", "veryfast"},
            {"-acodec", "aac"},
            {"-b:a", "128k"},
            {"-sample_rate", "44100"},
            {"-f", "flv"},
            {"-send_buffer_size", "65535"},
            {url, ""}};
}

TEST(CaptureOptions, PreviewOfACameraWithUnknownFormatLeavesItToTheDevice) {
    CaptureSetup setup{kWebcam, kMic, 0, 0, 0, ""};
    EXPECT_EQ(buildCaptureOptions(setup, nullptr),
              joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}}, kPreviewOutput}));
}

TEST(CaptureOptions, PreviewWithAChosenFormat) {
    CaptureSetup setup{kWebcam, kMic, 30, 800, 450, "yuyv422"};
    EXPECT_EQ(buildCaptureOptions(setup, nullptr), joined({{{"-f", "v4l2"},
                                                            {"-rtbufsize", "1K"},
                                                            {"-pix_fmt", "yuyv422"},
                                                            {"-video_size", "800x450"},
                                                            {"-framerate", "30"},
                                                            {"-i", "/dev/video0"}},
                                                           kPreviewOutput}));
}

TEST(CaptureOptions, PublishingAddsMicrophoneEncodersAndTheAddressAlone) {
    const std::string url = "rtmp://127.0.0.1:1935/live/key123";
    CaptureSetup known{kWebcam, kMic, 30, 800, 450, "yuyv422"};
    OptionList options = buildCaptureOptions(known, &url);
    EXPECT_EQ(options.size(), 27u);
    EXPECT_EQ(options, joined({{{"-f", "v4l2"},
                                {"-rtbufsize", "1K"},
                                {"-pix_fmt", "yuyv422"},
                                {"-video_size", "800x450"},
                                {"-framerate", "30"},
                                {"-i", "/dev/video0"}},
                               publishingRows(url),
                               kPreviewOutput}));

    CaptureSetup unknown{kWebcam, kMic, 0, 0, 0, ""};
    EXPECT_EQ(buildCaptureOptions(unknown, &url),
              joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}},
                      publishingRows(url),
                      kPreviewOutput}));
}

TEST(CaptureOptions, TestCameraCarriesSizeRateAndFormatInItsSource) {
    CaptureSetup setup{kTestCamera, kMic, 30, 800, 450, "nv12"};
    EXPECT_EQ(buildCaptureOptions(setup, nullptr),
              joined({{{"-f", "lavfi"},
                       {"-rtbufsize", "1K"},
                       {"-i", "testsrc2=size=800x450:rate=30,format=nv12,realtime"}},
                      kPreviewOutput}));
    CaptureSetup bare{kTestCamera, kMic, 0, 0, 0, ""};
    EXPECT_EQ(cameraInputOf(bare), "testsrc2,realtime");
}

TEST(PublishAddress, OnlyRtmpUrlsWithAHostAreTaken) {
    struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"rtmp://127.0.0.1:1935/live/key", true},
        {"RTMPS://ingest.example.com/app/key", true},
        {"rtmpt://host/app", true},
        {"", false},
        {"-filter_complex_script", false},
        {"file:/home/user/.bashrc", false},
        {"/tmp/out.flv", false},
        {"http://host/app", false},
        {"rtmp:///live/key", false},
        {"rtmp://host/live/key -y", false},
        {"rtmp://host/live/key\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isPublishAddressAllowed(c.url), c.allowed) << c.url;
}

}  // namespace
