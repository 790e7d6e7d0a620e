// Option lists of the capture runs and the engine inputs of the devices.
#include "castora/capture_pipeline.h"

#include <algorithm>
#include <cctype>

namespace {

// Given as -rtbufsize to the camera input and, in a publishing run, to the microphone input as
// well.
constexpr const char* kRealTimeBufferSize = "1K";

// Maps the device kind to the engine's -f input format; a value outside the three kinds falls back
// to "v4l2".
const char* inputFormatOf(DeviceInput kind) {
    switch (kind) {
        case DeviceInput::V4l2:
            return "v4l2";
        case DeviceInput::Pulse:
            return "pulse";
        case DeviceInput::TestPattern:
            return "lavfi";
    }
    return "v4l2";
}

bool hasSchemeAndHost(const std::string& url) {
    static const char* const kSchemes[] = {"rtmp", "rtmps", "rtmpt", "rtmpts", "rtmpe", "rtmpte"};
    size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    bool known =
        std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return scheme == s; });
    if (!known)
        return false;
    size_t hostStart = colon + 3;
    return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != ':';
}

}  // namespace

// Any byte at or below a space, or 0x7f, refuses the address before the scheme check. A leading
// '-' also fails, because "-rtmp" is not a known scheme.
bool isPublishAddressAllowed(const std::string& url) {
    for (unsigned char c : url) {
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    return hasSchemeAndHost(url);
}

std::string cameraInputOf(const CaptureSetup& setup) {
    if (setup.camera.kind != DeviceInput::TestPattern)
        return setup.camera.input;
    // The lavfi parameters join with "=" first and ":" after. For example, width 640, height 480
    // and rate 30 give "=size=640x480:rate=30" after the input, then ",format=…" and ",realtime".
    // Height counts only when width is set.
    std::string params;
    auto add = [&params](const std::string& p) { params += (params.empty() ? "=" : ":") + p; };
    if (setup.width > 0)
        add("size=" + std::to_string(setup.width) + "x" + std::to_string(setup.height));
    if (setup.frameRate > 0)
        add("rate=" + std::to_string(setup.frameRate));
    std::string description = setup.camera.input + params;
    if (!setup.pixelFormat.empty())
        description += ",format=" + setup.pixelFormat;
    // A test source runs as fast as it can; a camera delivers in real time.
    return description + ",realtime";
}

// Options apply to the next -i or output name, so the order is fixed. The camera comes first, then
// the publish output when an address is given, and the preview output always comes last.
OptionList buildCaptureOptions(const CaptureSetup& setup, const std::string* publishUrl) {
    OptionList o;
    o.emplace_back("-f", inputFormatOf(setup.camera.kind));
    o.emplace_back("-rtbufsize", kRealTimeBufferSize);
    // The lavfi test camera carries size, rate and format in its source description instead.
    if (setup.camera.kind != DeviceInput::TestPattern) {
        if (!setup.pixelFormat.empty())
            o.emplace_back("-pix_fmt", setup.pixelFormat);
        if (setup.width > 0)
            o.emplace_back("-video_size", std::to_string(setup.width) + "x" + std::to_string(setup.height));
        if (setup.frameRate > 0)
            o.emplace_back("-framerate", std::to_string(setup.frameRate));
    }
    o.emplace_back("-i", cameraInputOf(setup));
    if (publishUrl) {
        o.emplace_back("-f", inputFormatOf(setup.microphone.kind));
        o.emplace_back("-rtbufsize", kRealTimeBufferSize);
        o.emplace_back("-i", setup.microphone.input);
        o.emplace_back("-pix_fmt", "yuv420p");
        o.emplace_back("-vcodec", "libx264");
        o.emplace_back("-b:v", "1000k");
        o.emplace_back("-minrate", "500k");
        o.emplace_back("-maxrate", "1500k");
        o.emplace_back("-bufsize", "1000k");
        // Forces a key frame whenever the time reaches twice the count already forced, which gives
        // one every 2 seconds.
        o.emplace_back("-force_key_frames", "expr:gte(t,n_forced*2)");
        o.emplace_back("-preset", "veryfast");
        o.emplace_back("-acodec", "aac");
        o.emplace_back("-b:a", "128k");
        o.emplace_back("-sample_rate", "44100");
        o.emplace_back("-f", "flv");
        o.emplace_back("-send_buffer_size", "65535");
        // The address is entered as a key with an empty value and closes the publish output's
        // options.
        o.emplace_back(*publishUrl, "");
    }
    // This -pix_fmt belongs to the preview output, so a publishing run keeps its preview too.
    o.emplace_back("-pix_fmt", "yuv420p");
    o.emplace_back("-f", "opengl");
    o.emplace_back("-no_window", "1");
    o.emplace_back("novaretogl", "");
    return o;
}
