// SPDX-License-Identifier: GPL-3.0-or-later
// Opening an output stream's encoder at its first frame and publishing the encoder's parameters on the
// muxer's stream.
#include <cstring>
#include <span>

extern "C" {
#include <libavfilter/buffersink.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

// The value avcodec gives "b" when nobody sets it; an audio encoder left at it gets 128 kbit/s.
constexpr int64_t kUnsetBitRate = 200000;

// One encoder being opened: what the steps below read and fill in.
struct Opening {
    OutputTrack& out;
    AVFrame* first;
    const SourceStream* in;
    std::string* error;
    AVCodecContext& ctx() const { return *out.coder.ctx; }
    AVMediaType type() const { return out.coder.codec->type; }
};

using Step = int (*)(Opening&);

int subtitle_conversion(Opening& o) {
    return o.type() == AVMEDIA_TYPE_SUBTITLE ? check_subtitle_conversion(&o.out, o.error) : 0;
}

int settings(Opening& o) {
    return configure_encoder(&o.out, o.first);
}

// Subtitle decoders describe their styles in a header that the encoder needs as well.
int subtitle_styles(Opening& o) {
    const bool has = o.in && o.in->decoding.codec && o.in->decoding.codec->type == AVMEDIA_TYPE_SUBTITLE &&
                     o.in->decoding.ctx()->subtitle_header;
    if (!has)
        return 0;
    const AVCodecContext& from = *o.in->decoding.ctx();
    auto* copy = static_cast<uint8_t*>(av_mallocz(from.subtitle_header_size + 1));
    if (!copy)
        return AVERROR(ENOMEM);
    memcpy(copy, from.subtitle_header, from.subtitle_header_size);
    o.ctx().subtitle_header = copy;
    o.ctx().subtitle_header_size = from.subtitle_header_size;
    return 0;
}

// Options the user left out: threads automatic, audio at 128 kbit/s rather than the library's default.
int implied_options(Opening& o) {
    AVDictionary*& opts = o.out.coder.options;
    auto given = [&](const char* key) { return av_dict_get(opts, key, nullptr, 0) != nullptr; };
    if (!given("threads"))
        av_dict_set(&opts, "threads", "auto", 0);
    const bool default_rate = o.type() == AVMEDIA_TYPE_AUDIO && o.ctx().bit_rate == kUnsetBitRate;
    if (default_rate && !given("b") && !given("ab"))
        av_dict_set(&opts, "b", "128000", 0);
    return 0;
}

int open_codec(Opening& o) {
    const int rc = avcodec_open2(&o.ctx(), o.out.coder.codec, &o.out.coder.options);
    if (rc >= 0)
        return rc;
    if (rc == AVERROR_EXPERIMENTAL)
        av_log(nullptr, AV_LOG_FATAL,
               "The encoder '%s' is experimental but experimental codecs are not enabled, add '-strict %d' "
               "if you want to use it.\n",
               o.out.coder.codec->name, FF_COMPLIANCE_EXPERIMENTAL);
    *o.error = "Error while opening encoder for output stream #" + std::to_string(o.out.file_no) + ":" +
               std::to_string(o.out.track_no) +
               " - maybe incorrect parameters such as bit_rate, rate, width or height";
    return rc;
}

// An encoder that takes fixed-size audio frames gets them so from its graph's sink.
int sink_frame_size(Opening& o) {
    const bool fixed = o.type() == AVMEDIA_TYPE_AUDIO &&
                       !(o.out.coder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE);
    AVFilterContext* sink = o.out.graph_output ? o.out.graph_output->sink : nullptr;
    if (fixed && sink)
        av_buffersink_set_frame_size(sink, o.ctx().frame_size);
    return 0;
}

int leftover_options(Opening& o) {
    return reject_unused_options(o.out.coder.options);
}

int rate_in_kbits(Opening& o) {
    const int64_t b = o.ctx().bit_rate;
    if (b != 0 && b < 1000 && o.ctx().codec_id != AV_CODEC_ID_CODEC2)
        av_log(nullptr, AV_LOG_WARNING,
               "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");
    return 0;
}

int stream_parameters(Opening& o) {
    const int rc = avcodec_parameters_from_context(o.out.stream->codecpar, &o.ctx());
    if (rc >= 0)
        return 0;
    av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
    return fatal(rc);
}

// The encoder's own side data, then the input stream's, except its buffer properties and rotation, which
// describe the input's coding rather than ours.
int side_data(Opening& o) {
    auto add = [&](const AVPacketSideData& sd) {
        uint8_t* to = av_stream_new_side_data(o.out.stream, sd.type, sd.size);
        if (to)
            memcpy(to, sd.data, sd.size);
        return to ? 0 : AVERROR(ENOMEM);
    };
    for (const AVPacketSideData& sd : std::span(o.ctx().coded_side_data, (size_t)o.ctx().nb_coded_side_data))
        if (const int rc = add(sd); rc < 0)
            return rc;
    if (!o.in)
        return 0;
    for (const AVPacketSideData& sd :
         std::span(o.in->stream->side_data, (size_t)o.in->stream->nb_side_data)) {
        const bool about_input =
            sd.type == AV_PKT_DATA_CPB_PROPERTIES || sd.type == AV_PKT_DATA_DISPLAYMATRIX;
        if (const int rc = about_input ? 0 : add(sd); rc < 0)
            return rc;
    }
    return 0;
}

// A muxer stream without a time base takes the encoder's; its duration comes from the input's.
int timing(Opening& o) {
    AVStream& st = *o.out.stream;
    const bool unset = st.time_base.num <= 0 || st.time_base.den <= 0;
    if (unset)
        st.time_base = av_add_q(o.ctx().time_base, AVRational{0, 1});
    if (o.in && st.duration <= 0 && o.in->stream->duration > 0)
        st.duration = av_rescale_q(o.in->stream->duration, o.in->stream->time_base, st.time_base);
    return 0;
}

// In this order; the first failing step ends the opening with its error.
constexpr Step kSteps[] = {
    subtitle_conversion, settings,      subtitle_styles,   implied_options, open_codec, sink_frame_size,
    leftover_options,    rate_in_kbits, stream_parameters, side_data,       timing};

}  // namespace

int open_stream_encoder(OutputTrack* ost, AVFrame* frame, std::string* error) {
    Opening o{*ost, frame, source_stream_of(ost), error};
    for (Step step : kSteps)
        if (const int rc = step(o); rc < 0)
            return rc;
    return 0;
}
