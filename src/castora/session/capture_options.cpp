// SPDX-License-Identifier: GPL-3.0-or-later
// Option lists of the capture runs and the engine inputs of the devices.
#include "castora/session/capture_pipeline.h"

#include <algorithm>
#include <cctype>

namespace {

constexpr const char* kRealTimeBufferSize = "1K";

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

// The URL's scheme in lower case, or empty when it has none.
std::string schemeOf(const std::string& url) {
    size_t colon = url.find("://");
    if (colon == std::string::npos)
        return {};
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return scheme;
}

bool hasSchemeAndHost(const std::string& url) {
    static const char* const kSchemes[] = {"rtmp", "rtmps", "rtmpt", "rtmpts", "rtmpe", "rtmpte"};
    size_t colon = url.find("://");
    if (colon == std::string::npos)
        return false;
    std::string scheme = schemeOf(url);
    bool known =
        std::any_of(std::begin(kSchemes), std::end(kSchemes), [&](const char* s) { return scheme == s; });
    if (!known)
        return false;
    size_t hostStart = colon + 3;
    return hostStart < url.size() && url[hostStart] != '/' && url[hostStart] != ':';
}

}  // namespace

bool isCaFileUsable(const std::string& path) {
    return path.find_first_of(":=\\") == std::string::npos;
}

bool isTlsPublishAddress(const std::string& url) {
    std::string scheme = schemeOf(url);
    return scheme == "rtmps" || scheme == "rtmpts";
}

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
        // The queued output takes its streams by name: the camera's picture and the microphone.
        if (setup.reconnect) {
            o.emplace_back("-map", "0:v");
            o.emplace_back("-map", "1:a");
        }
        o.emplace_back("-pix_fmt", "yuv420p");
        o.emplace_back("-vcodec", "libx264");
        o.emplace_back("-b:v", "1000k");
        o.emplace_back("-minrate", "500k");
        o.emplace_back("-maxrate", "1500k");
        o.emplace_back("-bufsize", "1000k");
        o.emplace_back("-force_key_frames", "expr:gte(t,n_forced*2)");
        o.emplace_back("-preset", "veryfast");
        // The reconnecting broadcast adapts to its link by dropping pictures before the encoder: an
        // encoder that looks ahead would hold the pictures before a dropped run and send them seconds
        // late. Without lookahead and B-frames every picture leaves as it goes in.
        if (setup.reconnect)
            o.emplace_back("-tune", "zerolatency");
        o.emplace_back("-acodec", "aac");
        o.emplace_back("-b:a", "128k");
        o.emplace_back("-sample_rate", "44100");
        // The connection's options: a small send buffer, so a stalled link shows within a second, and,
        // over TLS, the check of the chain and of the URL's host name, which the layer makes only when
        // asked to.
        OptionList connection = {{"send_buffer_size", "65535"}};
        if (isTlsPublishAddress(*publishUrl)) {
            connection.emplace_back("tls_verify", "1");
            if (!setup.caFile.empty())
                connection.emplace_back("ca_file", setup.caFile);
        }
        if (setup.reconnect) {
            // A queue with a sender thread of its own stands between the encoders and the socket, so a
            // slow or stalled link never holds up the preview. A failed connection is opened again after
            // a growing wait, resuming at a key frame; a write that moves nothing for kStalledWriteUs fails.
            o.emplace_back("-f", "fifo");
            o.emplace_back("-fifo_format", "flv");
            o.emplace_back("-queue_size", std::to_string(kPublishQueuePackets));
            o.emplace_back("-drop_pkts_on_overflow", "1");
            o.emplace_back("-attempt_recovery", "1");
            o.emplace_back("-recovery_wait_time", kReconnectTick);
            o.emplace_back("-restart_with_keyframe", "1");
            connection.emplace_back("rw_timeout", std::to_string(kStalledWriteUs));
            std::string joined;
            for (const auto& [key, value] : connection)
                joined += (joined.empty() ? "" : ":") + key + "=" + value;
            o.emplace_back("-format_opts", joined);
        } else {
            o.emplace_back("-f", "flv");
            for (const auto& [key, value] : connection)
                o.emplace_back("-" + key, value);
        }
        o.emplace_back(*publishUrl, "");
    }
    if (!setup.preview) {
        // No surface to draw on: a broadcast goes without the preview output; a run without a broadcast
        // still opens and reads the camera, so its failures and its frame rate show as they would.
        if (!publishUrl) {
            o.emplace_back("-f", "null");
            o.emplace_back("-", "");
        }
        return o;
    }
    o.emplace_back("-pix_fmt", "yuv420p");
    o.emplace_back("-f", "opengl");
    o.emplace_back("-no_window", "1");
    o.emplace_back("novaretogl", "");
    return o;
}
