// SPDX-License-Identifier: GPL-3.0-or-later
// Format lists for the output chains: what the encoder takes, written for the format filters.
#include "ff/filter_formats.h"

extern "C" {
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
}

namespace castora::ff {

namespace {

// The JPEG encoder's choice when unofficial formats are allowed: full-range first, then limited range.
constexpr AVPixelFormat kJpegRelaxed[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                          AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                          AV_PIX_FMT_NONE};

// No '|' is written before the first item or directly after a "key=". For example, "sample_rates="
// with 44100 and 48000 gives "sample_rates=44100|48000".
template <typename T, typename Name>
void append_joined(std::string& out, const T& items, Name name) {
    for (const auto& item : items) {
        if (!out.empty() && out.back() != '=')
            out += '|';
        out += name(item);
    }
}

}  // namespace

// A native layout with a non-zero mask is written in hex. For example, a mask of 3 gives "0x3".
std::string channel_layout_arg(const AVChannelLayout& layout) {
    char text[128];
    if (layout.order == AV_CHANNEL_ORDER_NATIVE && layout.u.mask) {
        snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(layout.u.mask));
        return text;
    }
    // If the library cannot describe the layout, the result is an empty string.
    if (av_channel_layout_describe(&layout, text, sizeof text) < 0)
        return {};
    return text;
}

const AVPixelFormat* encoder_pixel_formats(const AVCodec* enc, int strict) {
    if (!enc || !enc->pix_fmts)
        return nullptr;
    // The relaxed list applies only to MJPEG, and only when the strictness is at or below
    // unofficial.
    if (enc->id == AV_CODEC_ID_MJPEG && strict <= FF_COMPLIANCE_UNOFFICIAL)
        return kJpegRelaxed;
    return enc->pix_fmts;
}

PixelFormatPick pick_pixel_format(const AVCodec* enc, int strict, AVPixelFormat requested) {
    const AVPixelFormat* list = encoder_pixel_formats(enc, strict);
    if (!list)
        return {requested, false};
    // A request the encoder takes is returned unchanged and not marked substituted.
    for (const AVPixelFormat* p = list; *p != AV_PIX_FMT_NONE; ++p) {
        if (*p == requested)
            return {requested, false};
    }
    // Formats with an even number of components carry alpha; losing it counts against a candidate.
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(requested);
    int keeps_alpha = desc && desc->nb_components % 2 == 0;
    AVPixelFormat closest = avcodec_find_best_pix_fmt_of_list(list, requested, keeps_alpha, nullptr);
    // A request of AV_PIX_FMT_NONE is never reported as substituted.
    return {closest, requested != AV_PIX_FMT_NONE};
}

std::string pixel_format_names(const AVPixelFormat* list) {
    std::string out;
    // A null list gives an empty string.
    for (; list && *list != AV_PIX_FMT_NONE; ++list) {
        if (!out.empty())
            out += '|';
        out += av_get_pix_fmt_name(*list);
    }
    return out;
}

std::string aformat_args(const AudioConstraints& c) {
    std::string out;
    auto sample_format = [](int f) { return std::string(av_get_sample_fmt_name(AVSampleFormat(f))); };
    auto rate = [](int r) { return std::to_string(r); };
    // A fixed value replaces the list, and every part written ends in ':'. For example, fixed
    // format and rate give "sample_fmts=s16:sample_rates=48000:".
    if (c.fixed_format >= 0 || !c.formats.empty()) {
        out += "sample_fmts=";
        if (c.fixed_format >= 0)
            out += sample_format(c.fixed_format);
        else
            append_joined(out, c.formats, sample_format);
        out += ':';
    }
    if (c.fixed_rate || !c.rates.empty()) {
        out += "sample_rates=";
        if (c.fixed_rate)
            out += rate(c.fixed_rate);
        else
            append_joined(out, c.rates, rate);
        out += ':';
    }
    // The fixed layout counts only when it has channels; otherwise the layout list, if present and
    // non-empty, is used.
    bool one_layout = c.fixed_layout && c.fixed_layout->nb_channels;
    if (one_layout || (c.layouts && !c.layouts->empty())) {
        out += "channel_layouts=";
        if (one_layout)
            out += channel_layout_arg(*c.fixed_layout);
        else
            append_joined(out, *c.layouts, channel_layout_arg);
        out += ':';
    }
    return out;
}

}  // namespace castora::ff
