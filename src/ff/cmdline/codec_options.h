// SPDX-License-Identifier: GPL-3.0-or-later
// The rule that decides whether a codec option reaches a stream's encoder or decoder, and under which key.
#pragma once

#include <optional>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace ff::cmdline {

class CodecOptionScope {
public:
    // The stream's media type, the direction, and its codec (null: unknown, every option passes).
    CodecOptionScope(AVMediaType kind, bool encoding, const AVCodec* codec);
    // The key under which the option is given to the codec, or nothing when it does not apply.
    std::optional<std::string> accepted(const std::string& key) const;

private:
    const AVCodec* codec_;
    int flags_ = 0;
    char letter_ = 0;
};

}  // namespace ff::cmdline
