// SPDX-License-Identifier: GPL-3.0-or-later
// Option lists of preview and publishing runs, the test camera's source, and the publish-address check.
#include <gtest/gtest.h>

#include <algorithm>

#include "castora/session/capture_pipeline.h"

namespace {

// Checks the option list buildCaptureOptions gives for a CaptureSetup and an optional publish
// address by comparing it, pair by pair, with lists built from fixed pieces. In each case shown
// the camera input comes first. With an address, the microphone input, the encoders, any TLS pairs
// and the address follow, and the preview output ends the list, or a null output when there is
// neither address nor preview surface. A reconnecting setup sends the broadcast through a queued
// output. The test camera's filter source, the CA-path check and the publish-address filter are
// covered too.
const CaptureDevice kWebcam{"HD Webcam C920", "/dev/video0", DeviceInput::V4l2};
const CaptureDevice kMic{"Castora Sine Microphone", "castora_sine", DeviceInput::Pulse};
// A TestPattern device, whose input turns into a lavfi filter source rather than a device path.
const CaptureDevice kTestCamera{kTestCameraName, kTestCameraSource, DeviceInput::TestPattern};

// The closing pairs of every run that has a preview surface. An entry whose second element is
// empty stands for a lone argument, as the output name and the publish address are.
const OptionList kPreviewOutput = {
    {"-pix_fmt", "yuv420p"}, {"-f", "opengl"}, {"-no_window", "1"}, {"novaretogl", ""}};

// Concatenates the lists in order, so an expected list reads as camera part, publishing part,
// output part.
OptionList joined(std::initializer_list<OptionList> parts) {
    OptionList out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 17 pairs a publishing run adds for the microphone castora_sine. They are the microphone
// input, then video and audio encoder settings, then the flv format, and last the address as a
// lone entry. Later tests splice TLS or queue pairs into copies of this list.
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
    // Zero rate, width and height and an empty pixel format mean nothing goes before -i, so the
    // device keeps its own format.
    CaptureSetup setup{kWebcam, kMic, 0, 0, 0, "", "", false};
    EXPECT_EQ(buildCaptureOptions(setup, nullptr),
              joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}}, kPreviewOutput}));
}

TEST(CaptureOptions, PreviewWithAChosenFormat) {
    // Chosen values go before -i in this order: pixel format, size as WIDTHxHEIGHT, frame rate.
    // 800 and 450 give "800x450".
    CaptureSetup setup{kWebcam, kMic, 30, 800, 450, "yuyv422", "", false};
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
    CaptureSetup known{kWebcam, kMic, 30, 800, 450, "yuyv422", "", false};
    OptionList options = buildCaptureOptions(known, &url);
    // 6 camera pairs, 17 publishing pairs and 4 preview pairs make 27.
    EXPECT_EQ(options.size(), 27u);
    EXPECT_EQ(options, joined({{{"-f", "v4l2"},
                                {"-rtbufsize", "1K"},
                                {"-pix_fmt", "yuyv422"},
                                {"-video_size", "800x450"},
                                {"-framerate", "30"},
                                {"-i", "/dev/video0"}},
                               publishingRows(url),
                               kPreviewOutput}));

    // The publishing pairs do not depend on a known camera format; they follow a bare camera input
    // in the same way.
    CaptureSetup unknown{kWebcam, kMic, 0, 0, 0, "", "", false};
    EXPECT_EQ(buildCaptureOptions(unknown, &url),
              joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}},
                      publishingRows(url),
                      kPreviewOutput}));
}

// Over TLS the certificate and host name are checked, against the configured CA bundle when there is one;
// plain RTMP carries no TLS option (the engine would refuse an option no output takes).
TEST(CaptureOptions, TlsAddressesVerifyTheIngestCertificate) {
    // Each case pairs an address and a CA path with the TLS pairs expected just before the
    // address.
    struct {
        const char* url;
        const char* caFile;
        OptionList tls;
    } cases[] = {
        {"rtmps://ingest.example.com/app/key", "", {{"-tls_verify", "1"}}},
        {"RTMPTS://ingest.example.com/app/key", "", {{"-tls_verify", "1"}}},
        {"rtmps://localhost:8443/live/key",
         "/tmp/ca.pem",
         {{"-tls_verify", "1"}, {"-ca_file", "/tmp/ca.pem"}}},
        {"rtmp://127.0.0.1:1935/live/key", "/tmp/ca.pem", {}},
    };
    // The scheme check ignores case, so RTMPTS counts as TLS. -ca_file appears only when a path is
    // set, and a plain rtmp address gets no TLS pair even when a CA path is set.
    for (const auto& c : cases) {
        const std::string url = c.url;
        CaptureSetup setup{kWebcam, kMic, 0, 0, 0, "", c.caFile, false};
        OptionList rows = publishingRows(url);
        // end() - 1 is the address entry, so the TLS pairs land right before it.
        rows.insert(rows.end() - 1, c.tls.begin(), c.tls.end());
        EXPECT_EQ(
            buildCaptureOptions(setup, &url),
            joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}}, rows, kPreviewOutput}))
            << c.url;
    }
}

// Reconnecting: the broadcast goes through the queued output, which takes the camera's picture and the
// microphone by name and carries the connection's options (TLS ones included) to the connection.
TEST(CaptureOptions, ReconnectingPublishesThroughTheQueueWithTheConnectionOptionsPassedOn) {
    const std::string url = "rtmps://localhost:8443/live/key";
    CaptureSetup setup{kWebcam, kMic, 0, 0, 0, "", "/tmp/ca.pem", true};
    OptionList rows = publishingRows(url);
    // begin() + 3 is just past the microphone's -i. The maps therefore follow both inputs: 0:v
    // takes video from the first input (the camera) and 1:a takes audio from the second (the
    // microphone).
    rows.insert(rows.begin() + 3, {{"-map", "0:v"}, {"-map", "1:a"}});
    // Pictures dropped for a congested link must not strand the ones before them in the encoder.
    auto preset =
        std::find(rows.begin(), rows.end(), std::pair<std::string, std::string>{"-preset", "veryfast"});
    ASSERT_NE(preset, rows.end());
    // -tune zerolatency must come directly after -preset veryfast.
    rows.insert(preset + 1, {"-tune", "zerolatency"});
    auto flv = std::find(rows.begin(), rows.end(), std::pair<std::string, std::string>{"-f", "flv"});
    ASSERT_NE(flv, rows.end());
    // erase returns the position after the removed pair, so the queue pairs take the place of -f
    // flv, still before the address.
    flv = rows.erase(flv, flv + 2);  // "-f flv" and "-send_buffer_size"
    // With the queue, send_buffer_size and the TLS settings stop being separate pairs. They travel
    // inside one -format_opts value as key=value items joined by colons, so a colon, an equals
    // sign or a backslash in the CA path would be read as syntax within that value.
    rows.insert(flv, {{"-f", "fifo"},
                      {"-fifo_format", "flv"},
                      {"-queue_size", "150"},
                      {"-drop_pkts_on_overflow", "1"},
                      {"-attempt_recovery", "1"},
                      {"-recovery_wait_time", "0.25"},
                      {"-restart_with_keyframe", "1"},
                      {"-format_opts",
                       "send_buffer_size=65535:tls_verify=1:ca_file=/tmp/ca.pem:rw_timeout=8000000"}});
    EXPECT_EQ(buildCaptureOptions(setup, &url),
              joined({{{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}}, rows, kPreviewOutput}));
    // A path the option list cannot carry is caught before a run starts.
    EXPECT_TRUE(isCaFileUsable("/etc/castora/ca.pem"));
    // An empty path is accepted; it stands for no CA bundle.
    EXPECT_TRUE(isCaFileUsable(""));
    for (const char* path : {"/tmp/a:b.pem", "/tmp/a=b.pem", "/tmp/a\\b.pem"})
        EXPECT_FALSE(isCaFileUsable(path)) << path;
}

// With no surface to draw on, a broadcast is the run's only output, and a run without one reads the
// camera into a null output: no run asks for the preview output that cannot open.
TEST(CaptureOptions, WithoutAPreviewSurfaceNoRunHasThePreviewOutput) {
    const std::string url = "rtmp://127.0.0.1:1935/live/key123";
    // Both plain and reconnecting setups are checked. With no surface and no address, the camera
    // goes to -f null with "-" as output. With an address, the list equals the surface list minus
    // its preview pairs and ends in the address.
    for (bool reconnect : {false, true}) {
        CaptureSetup setup{kWebcam, kMic, 0, 0, 0, "", "", reconnect};
        setup.preview = false;
        const OptionList camera = {{"-f", "v4l2"}, {"-rtbufsize", "1K"}, {"-i", "/dev/video0"}};
        EXPECT_EQ(buildCaptureOptions(setup, nullptr), joined({camera, {{"-f", "null"}, {"-", ""}}}));
        setup.preview = true;
        OptionList drawn = buildCaptureOptions(setup, &url);
        setup.preview = false;
        // Removing kPreviewOutput's 4 pairs from the surface list gives the expected list for a
        // run without a surface.
        drawn.resize(drawn.size() - kPreviewOutput.size());
        EXPECT_EQ(buildCaptureOptions(setup, &url), drawn) << "reconnect " << reconnect;
        EXPECT_EQ(drawn.back().first, url);
    }
}

TEST(CaptureOptions, TestCameraCarriesSizeRateAndFormatInItsSource) {
    // Size, rate and format are written into the filter source, not into separate options. 800,
    // 450, 30 and nv12 give testsrc2=size=800x450:rate=30,format=nv12,realtime under -f lavfi.
    CaptureSetup setup{kTestCamera, kMic, 30, 800, 450, "nv12", "", false};
    EXPECT_EQ(buildCaptureOptions(setup, nullptr),
              joined({{{"-f", "lavfi"},
                       {"-rtbufsize", "1K"},
                       {"-i", "testsrc2=size=800x450:rate=30,format=nv12,realtime"}},
                      kPreviewOutput}));
    CaptureSetup bare{kTestCamera, kMic, 0, 0, 0, "", "", false};
    // With nothing chosen, the source is only the pattern name followed by realtime.
    EXPECT_EQ(cameraInputOf(bare), "testsrc2,realtime");
}

// Only rtmp-family schemes, in any case, with a non-empty host are accepted. An empty string,
// option-like text, file paths, other schemes, an empty host, and addresses with a space or line
// feed are all refused.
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
