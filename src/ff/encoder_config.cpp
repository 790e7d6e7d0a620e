// SPDX-License-Identifier: GPL-3.0-or-later
// An encoder's settings from its stream's first filtered frame: what the filter graph's sink delivers,
// the frame rate and time base, the "encoder" tag, forced key frames and the frame-rate mode.
#include <algorithm>

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/buffersink.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_log.h"
#include "ff/output_stages.h"

using outlog::say;

namespace {

// What the encoder is about to be fed, and where from: the description the settings below are read from.
struct Feed {
    Engine& e;
    MuxOutput& file;
    OutputTrack& out;
    const SourceStream* in;
    AVFilterContext* sink;
    AVFrame* first;
    AVCodecContext& enc() const { return *out.coder.ctx; }
    const AVCodecContext* dec() const { return in ? in->decoding.ctx() : nullptr; }
    int fmt_flags() const { return file.muxer->oformat->flags; }
};

// Whether a flags option given as text sets `bit` on `obj`.
bool text_sets_flag(void* obj, const AVDictionary* opts, const char* key, int bit) {
    const AVDictionaryEntry* text = av_dict_get(opts, key, nullptr, 0);
    const AVOption* known = text ? av_opt_find(obj, key, nullptr, 0, 0) : nullptr;
    int bits = 0;
    return known && av_opt_eval_flags(obj, known, text->value, &bits) >= 0 && (bits & bit) != 0;
}

// The stream's "encoder" tag: the library and encoder names, without the version for bit-exact output.
void encoder_tag(Feed& f) {
    AVDictionary*& meta = f.out.stream->metadata;
    if (av_dict_get(meta, "encoder", nullptr, 0))
        return;
    const bool bitexact = (f.file.muxer->flags & AVFMT_FLAG_BITEXACT) ||
                          (f.enc().flags & AV_CODEC_FLAG_BITEXACT) ||
                          text_sets_flag(f.file.muxer, f.file.muxer_options, "fflags", AVFMT_FLAG_BITEXACT) ||
                          text_sets_flag(&f.enc(), f.out.coder.options, "flags", AV_CODEC_FLAG_BITEXACT);
    const std::string tag = std::string(bitexact ? "Lavc" : LIBAVCODEC_IDENT) + " " + f.out.coder.codec->name;
    av_dict_set(&meta, "encoder", tag.c_str(), AV_DICT_DONT_OVERWRITE);
}

// -enc_time_base: a rate, or a negative value for the input stream's time base; else `usual`.
AVRational time_base_for(const Feed& f, AVRational usual) {
    const AVRational asked = f.out.coder.asked_time_base;
    if (asked.num > 0)
        return asked;
    if (asked.num < 0 && f.in)
        return f.in->stream->time_base;
    if (asked.num < 0)
        av_log(&f.enc(), AV_LOG_WARNING, "Input stream data not available, using default time base\n");
    return usual;
}

// The output frame rate: -r, else the graph's, the input's, its stream's, or 25 with a warning; capped by
// -fpsmax, snapped to the encoder's list, and kept to 16-bit terms for MPEG-4.
AVRational output_rate(const Feed& f) {
    AVRational r = f.out.opt.frame_rate;
    if (!r.num && f.sink)
        r = av_buffersink_get_frame_rate(f.sink);
    for (int from_input = 0; f.in && !r.num && from_input < 2; from_input++)
        r = from_input ? f.in->stream->r_frame_rate : f.in->settings.forced_rate;
    if (f.in && !r.num) {
        r = AVRational{25, 1};
        say(AV_LOG_WARNING,
            "No information about the input framerate is available. Falling back to a default value of 25fps "
            "for output stream #%d:%d. Use the -r option if you want a different framerate.\n",
            f.out.file_no, f.out.track_no);
    }
    const AVRational fpsmax = f.out.opt.max_frame_rate;
    if (fpsmax.num && (!r.den || av_q2d(r) > av_q2d(fpsmax)))
        r = fpsmax;
    const AVRational* listed = f.out.coder.codec->supported_framerates;
    if (listed && !f.out.opt.force_fps)
        r = listed[av_find_nearest_q_idx(r, listed)];
    if (f.enc().codec_id == AV_CODEC_ID_MPEG4)
        av_reduce(&r.num, &r.den, r.num, r.den, 65535);
    return r;
}

// Video settings, applied in this order.
void rate_and_time_base(Feed& f) {
    f.out.opt.frame_rate = output_rate(f);
    AVRational tb = time_base_for(f, av_inv_q(f.out.opt.frame_rate));
    f.enc().time_base = (tb.num && tb.den) ? tb : av_buffersink_get_time_base(f.sink);
    const int mode = f.out.opt.fps_mode;
    const bool fixed_rate = mode == kFpsModeCfr || mode == kFpsModeCfrFromFirst ||
                            (mode == kFpsModeAuto && (f.fmt_flags() & AVFMT_VARIABLE_FPS) == 0);
    if (fixed_rate && mode != kFpsModePassthrough && av_q2d(f.enc().time_base) < 0.001)
        av_log(
            f.file.muxer, AV_LOG_WARNING,
            "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a "
            "lower framerate, a different muxer or -vsync 2\n");
}

// Size and pixel shape (-aspect gives the picture's shape; the pixels' follows from it).
void geometry(Feed& f) {
    AVCodecContext& c = f.enc();
    c.width = av_buffersink_get_w(f.sink);
    c.height = av_buffersink_get_h(f.sink);
    const AVRational shape = f.out.opt.aspect;
    const AVRational sar = shape.num ? av_mul_q(shape, AVRational{c.height, c.width})
                                     : av_buffersink_get_sample_aspect_ratio(f.sink);
    c.sample_aspect_ratio = sar;
    f.out.stream->sample_aspect_ratio = sar;
}

void pixels(Feed& f) {
    AVCodecContext& c = f.enc();
    c.pix_fmt = (AVPixelFormat)av_buffersink_get_format(f.sink);
    if (const AVCodecContext* d = f.dec())
        c.bits_per_raw_sample =
            std::min(d->bits_per_raw_sample, av_pix_fmt_desc_get(c.pix_fmt)->comp[0].depth);
}

void colour(Feed& f) {
    if (!f.first)
        return;
    const AVFrame& fr = *f.first;
    AVCodecContext& c = f.enc();
    c.color_range = fr.color_range;
    c.color_primaries = fr.color_primaries;
    c.color_trc = fr.color_trc;
    c.colorspace = fr.colorspace;
    c.chroma_sample_location = fr.chroma_location;
}

// The rate on the encoder and the stream; a picture unlike the decoded one takes -bits_per_raw_sample.
void rate_fields_and_depth(Feed& f) {
    AVCodecContext& c = f.enc();
    c.framerate = f.out.opt.frame_rate;
    f.out.stream->avg_frame_rate = f.out.opt.frame_rate;
    const AVCodecContext* d = f.dec();
    const bool as_decoded = d && d->width == c.width && d->height == c.height && d->pix_fmt == c.pix_fmt;
    if (!as_decoded)
        c.bits_per_raw_sample = f.e.raw_sample_bits;
}

// -top 0/1 sets the field order; an interlaced first frame decides it (MJPEG codes each field as its own
// picture, so only which one comes first is told), a progressive one makes the stream progressive.
void fields(Feed& f) {
    AVCodecContext& c = f.enc();
    const int top = f.out.opt.top_field_first;
    if (top == 0 || top == 1)
        c.field_order = top ? AV_FIELD_TT : AV_FIELD_BB;
    if (!f.first)
        return;
    AVFrame& fr = *f.first;
    const bool interlaced_coding = c.flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME);
    if (interlaced_coding && top >= 0)
        fr.top_field_first = top != 0;
    const bool mjpeg = c.codec->id == AV_CODEC_ID_MJPEG;
    if (!fr.interlaced_frame)
        c.field_order = AV_FIELD_PROGRESSIVE;
    else if (fr.top_field_first)
        c.field_order = mjpeg ? AV_FIELD_TT : AV_FIELD_TB;
    else
        c.field_order = mjpeg ? AV_FIELD_BB : AV_FIELD_BT;
}

void rate_mode(Feed& f) {
    FrameRateModeInputs m;
    m.requested = f.out.opt.fps_mode;
    m.format_name = f.file.muxer->oformat->name;
    m.format_flags = f.fmt_flags();
    m.copy_ts = f.e.keep_timestamps != 0;
    if (f.in) {
        const SourceFile& src = *f.e.source_files[f.in->file];
        m.lone_input_stream_without_offset = src.demuxer->nb_streams == 1 && src.window.itsoffset == 0;
    }
    const FrameRateMode mode = settle_frame_rate_mode(m);
    f.out.constant_rate = is_constant_rate(mode);
    f.out.out.rate = FrameRateConverter(mode, f.e.frame_drop_limit, f.e.ts_error_limit * 30);
}

using Setting = void (*)(Feed&);
constexpr Setting kVideo[] = {rate_and_time_base,    geometry, pixels,   colour,
                              rate_fields_and_depth, fields,   rate_mode};

int video(Feed& f) {
    for (Setting s : kVideo)
        s(f);
    return f.out.out.keyframes.configure(f.out.opt.forced_keyframes, f.enc().time_base, f.file.muxer);
}

int audio(Feed& f) {
    AVCodecContext& c = f.enc();
    c.sample_fmt = (AVSampleFormat)av_buffersink_get_format(f.sink);
    if (const AVCodecContext* d = f.dec())
        c.bits_per_raw_sample = std::min(d->bits_per_raw_sample, av_get_bytes_per_sample(c.sample_fmt) * 8);
    c.sample_rate = av_buffersink_get_sample_rate(f.sink);
    av_channel_layout_uninit(&c.ch_layout);
    if (const int rc = av_buffersink_get_ch_layout(f.sink, &c.ch_layout); rc < 0)
        return rc;
    c.time_base = time_base_for(f, AVRational{1, c.sample_rate});
    return 0;
}

// Subtitles are timed in microseconds and take the input's canvas size unless one is set.
int subtitle(Feed& f) {
    AVCodecContext& c = f.enc();
    c.time_base = AV_TIME_BASE_Q;
    if (f.in && !c.width) {
        c.width = f.in->stream->codecpar->width;
        c.height = f.in->stream->codecpar->height;
    }
    return 0;
}

int nothing(Feed&) {
    return 0;
}

}  // namespace

int configure_encoder(OutputTrack* ost, AVFrame* frame) {
    Engine& e = engine();
    Feed f{e,
           *e.mux_outputs[ost->file_no],
           *ost,
           source_stream_of(ost),
           ost->graph_output ? ost->graph_output->sink : nullptr,
           frame};
    encoder_tag(f);
    // a stream made by a complex graph has no disposition of its own, even where the graph reads a single
    // stream and the stream counts as its source for the rest
    const bool complex_graph =
        ost->graph_output && ost->graph_output->network && !ost->graph_output->network->simple;
    if (f.in && !complex_graph)
        ost->stream->disposition = f.in->stream->disposition;
    if (const AVCodecContext* d = f.dec())
        f.enc().chroma_sample_location = d->chroma_sample_location;
    const AVMediaType type = f.enc().codec_type;
    const auto by_type = type == AVMEDIA_TYPE_VIDEO      ? video
                         : type == AVMEDIA_TYPE_AUDIO    ? audio
                         : type == AVMEDIA_TYPE_SUBTITLE ? subtitle
                                                         : nothing;
    if (const int rc = by_type(f); rc < 0)
        return rc;
    ost->mux_time_base = f.enc().time_base;
    return 0;
}
