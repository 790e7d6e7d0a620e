// SPDX-License-Identifier: GPL-3.0-or-later
// Whether a codec option given for a file reaches one stream's encoder or decoder, and under which key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace ff::cmdline {

// The codec an option would be handed to: the stream's media type, the direction, and the codec
// itself (null when it is not known, and then every option is handed on).
struct CodecSide {
    AVMediaType media = AVMEDIA_TYPE_UNKNOWN;
    bool encoding = false;
    const AVCodec* codec = nullptr;
};

// The key the codec takes the option under ("vb" becomes "b" for a video stream), or nothing when
// the option is not one of this codec's for this direction and media type.
std::optional<std::string> codec_option_key(const CodecSide& side, std::string_view key);

}  // namespace ff::cmdline
