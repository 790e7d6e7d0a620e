// SPDX-License-Identifier: GPL-3.0-or-later
// What an output chain asks of the frames its encoder takes: pixel formats, sample formats, sample rates
// and channel layouts, written as the '|'-separated lists that the format filters read.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
}

#include <string>
#include <vector>

namespace castora::ff {

// A channel layout as the audio filters read it: "0x<mask>" for a native layout with a mask, else the
// library's own description.
std::string channel_layout_arg(const AVChannelLayout& layout);

// The pixel formats the encoder takes; the JPEG encoder also takes the limited-range YUV formats when
// the strictness allows unofficial ones. Null when the encoder does not say.
const AVPixelFormat* encoder_pixel_formats(const AVCodec* enc, int strict);

// The outcome of matching a -pix_fmt request against the encoder.
struct PixelFormatPick {
    AVPixelFormat format = AV_PIX_FMT_NONE;
    bool substituted = false;  // the encoder does not take the request: `format` is its closest one
};
PixelFormatPick pick_pixel_format(const AVCodec* enc, int strict, AVPixelFormat requested);

// "a|b|c" from a list of pixel formats ended by AV_PIX_FMT_NONE.
std::string pixel_format_names(const AVPixelFormat* list);

// The constraints of an audio output, each either one fixed value (taken first) or an encoder's list.
struct AudioConstraints {
    int fixed_format = -1;
    std::vector<int> formats;
    int fixed_rate = 0;
    std::vector<int> rates;
    const AVChannelLayout* fixed_layout = nullptr;  // used when it has channels
    const std::vector<AVChannelLayout>* layouts = nullptr;
};

// The aformat arguments for the known constraints ("sample_fmts=..:sample_rates=..:channel_layouts=..:",
// each part only when known, in that order); empty when nothing is known.
std::string aformat_args(const AudioConstraints& c);

}  // namespace castora::ff
