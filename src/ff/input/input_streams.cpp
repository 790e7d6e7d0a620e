// SPDX-License-Identifier: GPL-3.0-or-later
// The streams of an input file as the run uses them: the decoder chosen for each, its options, and the
// per-stream input options (-c, -tag, -itsscale, -discard, -r, -top, -hwaccel, -guess_layout_max,
// -fix_sub_duration, -canvas_size, -autorotate, -reinit_filter).
#include "ff/input/input_streams.h"

#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/parseutils.h>
}

namespace castora::input {

namespace {

// -tag: a number (any base strtol reads), else up to four characters, padded with spaces.
uint32_t parse_tag(std::string text) {
    // strtol with base 0 reads decimal, "0x" hex or leading-zero octal; the text is a number only
    // if the parse reaches its end.
    char* rest = nullptr;
    const auto number = static_cast<uint32_t>(std::strtol(text.c_str(), &rest, 0));
    if (*rest == '\0')
        return number;
    // resize pads a short tag with spaces and cuts a long one to four characters, so "ab" becomes
    // "ab  ". AV_RL32 then reads them little-endian, putting the first character in the lowest
    // byte.
    text.resize(4, ' ');
    return AV_RL32(text.data());
}

// An audio stream that gives a channel count but no layout takes the count's default layout, unless the
// count is above -guess_layout_max.
void assume_default_layout(SourceStream& s) {
    AVCodecContext& dec = *s.decoding.ctx();
    const int channels = dec.ch_layout.nb_channels;
    // Only a layout with unspecified order is replaced; a count above the limit keeps its bare
    // channel count.
    if (dec.ch_layout.order != AV_CHANNEL_ORDER_UNSPEC || channels > s.settings.layout_guess_limit)
        return;
    AVChannelLayout fallback{};
    av_channel_layout_default(&fallback, channels);
    // When the library has no default layout for that count, the order stays unspecified and the
    // stream is left unchanged.
    if (fallback.order == AV_CHANNEL_ORDER_UNSPEC)
        return;
    // The old layout is released before it is overwritten.
    av_channel_layout_uninit(&dec.ch_layout);
    dec.ch_layout = fallback;
    // The description is cut to fit the 256-byte buffer; it is only used for the warning.
    char name[256] = {};
    av_channel_layout_describe(&dec.ch_layout, name, sizeof name);
    av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for Input Stream #%d.%d : %s\n", s.file,
           s.stream->index, name);
}

// Exact, case-sensitive match against the table. An unknown name returns EINVAL and leaves *level
// untouched.
int discard_level(const std::string& name, int* level) {
    static constexpr std::pair<const char*, AVDiscard> kLevels[] = {
        {"none", AVDISCARD_NONE},   {"default", AVDISCARD_DEFAULT},  {"noref", AVDISCARD_NONREF},
        {"bidir", AVDISCARD_BIDIR}, {"nointra", AVDISCARD_NONINTRA}, {"nokey", AVDISCARD_NONKEY},
        {"all", AVDISCARD_ALL}};
    for (const auto& [text, value] : kLevels) {
        if (name == text) {
            *level = value;
            return 0;
        }
    }
    return AVERROR(EINVAL);
}

// The file-wide switches drop whole media types; any other type is never dropped here.
bool disabled_by_type(const FileOptions& o, AVMediaType type) {
    switch (type) {
        case AVMEDIA_TYPE_VIDEO:
            return o.without.video;
        case AVMEDIA_TYPE_AUDIO:
            return o.without.audio;
        case AVMEDIA_TYPE_SUBTITLE:
            return o.without.subtitle;
        case AVMEDIA_TYPE_DATA:
            return o.without.data;
        default:
            return false;
    }
}

// The text is passed through "%s" so that a '%' in a user's value is printed, not read as a
// format; the result is whatever fatal returns for status.
int fail_with(int level, const std::string& text, int status = AVERROR(EINVAL)) {
    av_log(nullptr, level, "%s", text.c_str());
    return fatal(status);
}

// The per-stream options of one stream, looked up in the order asked. A malformed specifier ends the
// lookups: the later ones are skipped and status() gives the error.
class StreamOptions {
public:
    StreamOptions(AVFormatContext* ic, AVStream* st) : ic_(ic), st_(st) {}

    // Once one lookup has failed, every later get in the chain does nothing and the first error
    // stays in status_.
    template <typename T>
    StreamOptions& get(const std::vector<ScopedValue>& given, const char* name, T* into) {
        if (status_ >= 0) {
            const int found = value_for_stream<T>(given, ic_, st_, name, slot<T>(), into);
            // A non-negative result from the lookup is folded to 0, so status_ is either 0 or the
            // first error.
            status_ = found < 0 ? found : 0;
        }
        return *this;
    }
    int status() const { return status_; }

private:
    // Picks the ScopedValue member to read by the target type: int reads as_int, double reads
    // as_double, and anything else reads text.
    template <typename T>
    static T ScopedValue::*slot() {
        if constexpr (std::is_same_v<T, int>)
            return &ScopedValue::as_int;
        else if constexpr (std::is_same_v<T, double>)
            return &ScopedValue::as_double;
        else
            return &ScopedValue::text;
    }

    AVFormatContext* ic_;
    AVStream* st_;
    int status_ = 0;
};

// Options that only video streams read.
int video_options(FileOptions* o, StreamOptions& pick, SourceStream& s) {
    // When no decoder was chosen yet, it is looked up again from the stream's codec id.
    if (!s.decoding.codec)
        s.decoding.codec = avcodec_find_decoder(s.stream->codecpar->codec_id);
    std::string rate;
    if (pick.get(o->by_stream.frame_rate, "r", &rate).status() < 0)
        return pick.status();
    // An empty -r leaves forced_rate as it was; any other value must parse or the stream is
    // refused.
    if (!rate.empty() && av_parse_video_rate(&s.settings.forced_rate, rate.c_str()) < 0)
        return fail_with(AV_LOG_ERROR, "Error parsing framerate " + rate + ".\n");
    // hw is a reference, so after the chain below it already shows the -hwaccel value just stored.
    const std::string& hw = s.decoding.hwaccel;
    if (pick.get(o->by_stream.field_order, "top", &s.settings.field_order)
            .get(o->by_stream.hwaccel, "hwaccel", &s.decoding.hwaccel)
            .status() < 0)
        return pick.status();
    // Accepts an empty value, "none", "auto" or any device type name the library knows.
    const bool known = hw.empty() || hw == "none" || hw == "auto" ||
                       av_hwdevice_find_type_by_name(hw.c_str()) != AV_HWDEVICE_TYPE_NONE;
    if (!known)
        return fail_with(AV_LOG_FATAL, "Unrecognized hwaccel: " + hw + ".\n");
    return pick.get(o->by_stream.hwaccel_device, "hwaccel_device", &s.decoding.hwaccel_device).status();
}

// Options that only subtitle and data streams read.
int text_options(FileOptions* o, StreamOptions& pick, SourceStream& s) {
    std::string canvas;
    if (pick.get(o->by_stream.fix_subtitle_end, "fix_sub_duration", &s.settings.fix_sub_duration)
            .get(o->by_stream.canvas, "canvas_size", &canvas)
            .status() < 0)
        return pick.status();
    // The canvas size is written straight into the decoder context's width and height; an empty
    // value leaves them as they are.
    if (canvas.empty() ||
        av_parse_video_size(&s.decoding.ctx()->width, &s.decoding.ctx()->height, canvas.c_str()) >= 0)
        return 0;
    return fail_with(AV_LOG_FATAL, "Invalid canvas size: " + canvas + ".\n");
}

// One stream's record, from its codec parameters and the options that match it.
int describe_stream(FileOptions* o, AVFormatContext* ic, AVStream* st, int file_index, double* scale,
                    std::unique_ptr<SourceStream>* out) {
    auto made = std::make_unique<SourceStream>();
    SourceStream& s = *made;
    AVCodecParameters* par = st->codecpar;
    s.stream = st;
    s.file = file_index;
    s.unused = 1;
    // Every stream starts fully discarded, so the demuxer drops its packets until something
    // selects the stream.
    st->discard = AVDISCARD_ALL;  // until an output or graph takes the stream
    s.audio_carry = AV_NOPTS_VALUE;

    StreamOptions pick(ic, st);
    std::string tag;
    // The chain stops at the first malformed specifier. -itsscale is written into the caller's
    // slot for this stream, not into the record.
    if (pick.get(o->by_stream.time_scale, "itsscale", scale)
            .get(o->by_stream.autorotate, "autorotate", &s.settings.autorotate)
            .get(o->by_stream.codec_tag, "tag", &tag)
            .status() < 0)
        return pick.status();
    // An empty -tag keeps the container's codec tag.
    if (!tag.empty())
        par->codec_tag = parse_tag(tag);
    // The decoder is chosen first because the codec options are selected for that decoder.
    int status = choose_decoder(o, ic, st, &s.decoding.codec);
    if (status >= 0)
        status = select_codec_options(o->group->dicts.codec, par->codec_id, ic, st, s.decoding.codec,
                                      &s.decoding.options);
    if (status < 0)
        return status;

    std::string discard;
    if (pick.get(o->by_stream.rebuild_graph, "reinit_filter", &s.settings.reinit_filters)
            .get(o->by_stream.discard, "discard", &discard)
            .status() < 0)
        return pick.status();
    // The default is to discard everything for a media type the file's options drop; a valid
    // -discard overrides it.
    s.discard_option = disabled_by_type(*o, par->codec_type) ? AVDISCARD_ALL : AVDISCARD_NONE;
    if (!discard.empty() && discard_level(discard, &s.discard_option) < 0)
        return fail_with(AV_LOG_ERROR, "Error parsing discard " + discard + ".\n");

    const std::string context_failed = "Error initializing the decoder context.\n";
    s.decoding.context.reset(avcodec_alloc_context3(s.decoding.codec));
    if (!s.decoding.context)
        return fail_with(AV_LOG_ERROR, "Error allocating the decoder context.\n", AVERROR(ENOMEM));
    // Parameters go into the context first so the per-type options below edit it; the result is
    // copied back once they are done.
    if (avcodec_parameters_to_context(s.decoding.ctx(), par) < 0)
        return fail_with(AV_LOG_ERROR, context_failed);
    // AV_DICT_APPEND adds bitexact to any flags the user already gave.
    if (o->bitexact)
        av_dict_set(&s.decoding.options, "flags", "+bitexact", AV_DICT_APPEND);

    // Media types other than these have no options of their own.
    switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            status = video_options(o, pick, s);
            break;
        case AVMEDIA_TYPE_AUDIO:
            status =
                pick.get(o->by_stream.layout_guess_limit, "guess_layout_max", &s.settings.layout_guess_limit).status();
            if (status >= 0)
                assume_default_layout(s);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
        case AVMEDIA_TYPE_DATA:
            status = text_options(o, pick, s);
            break;
        default:
            break;
    }
    if (status < 0)
        return status;
    // what the options changed in the decoder's context goes back to the stream
    if (avcodec_parameters_from_context(par, s.decoding.ctx()) < 0)
        return fail_with(AV_LOG_ERROR, context_failed);
    *out = std::move(made);
    return 0;
}

}  // namespace

// Without -c, the decoder comes from the codec id and may be null. With -c, a found decoder
// rewrites the stream's codec id, and with -recast_media also its type; a name that is not found
// leaves *out unchanged and returns missing.
int choose_decoder(FileOptions* o, AVFormatContext* ic, AVStream* st, const AVCodec** out) {
    AVCodecParameters* par = st->codecpar;
    std::string forced;
    StreamOptions pick(ic, st);
    if (pick.get(o->by_stream.codec, "c", &forced).status() < 0)
        return pick.status();
    if (forced.empty()) {
        *out = avcodec_find_decoder(par->codec_id);
        return 0;
    }
    int missing = 0;
    const AVCodec* chosen = codec_by_name(forced.c_str(), par->codec_type, 0, &missing);
    if (chosen) {
        par->codec_id = chosen->id;
        if (engine().allow_recast)
            par->codec_type = chosen->type;  // -recast_media: the stream becomes what its decoder makes
        *out = chosen;
    }
    // When no decoder was found, the status is whatever codec_by_name wrote to missing.
    return chosen ? 0 : missing;
}

// Stops at the first failing stream. Streams already described stay in the engine's list, and the
// failing stream keeps its pushed scale but gets no record.
int add_input_streams(FileOptions* o, AVFormatContext* ic, int file_index, std::vector<double>* scales) {
    auto& streams = engine().source_streams;
    for (AVStream* st : std::span(ic->streams, ic->nb_streams)) {
        // The scale is pushed before the stream is described because describe_stream writes
        // -itsscale through scales->back(), so scale i belongs to stream i.
        scales->push_back(1.0);
        std::unique_ptr<SourceStream> made;
        if (int r = describe_stream(o, ic, st, file_index, &scales->back(), &made); r < 0)
            return r;
        streams.push_back(std::move(made));
    }
    return 0;
}

}  // namespace castora::input
