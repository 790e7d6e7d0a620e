// SPDX-License-Identifier: GPL-3.0-or-later
// The "Stream mapping:" listing logged when a transcode starts: where each output stream comes from.
#pragma once

#include <string>
#include <vector>

struct AVCodec;
struct Engine;

// " (h264 (native) -> mpeg4 (libxvid))": each side as codec name and implementation, "native" when the
// implementation is named as the codec; "?" for a side that has no codec.
std::string codec_conversion_text(const AVCodec* decoder, const AVCodec* encoder);

// The listing's lines after its heading, each ending with a line feed.
std::vector<std::string> stream_mapping_lines(const Engine& e);

void log_stream_mapping(const Engine& e);
