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
#include "ff/output_stages.h"

namespace {

// Whether a flags option given as text (in `opts`) sets `bit` on `obj`.
bool flag_given(void* obj, AVDictionary* opts, const char* name, int bit) {
    const AVDictionaryEntry* given = av_dict_get(opts, name, nullptr, 0);
    if (!given)
        return false;
    const AVOption* opt = av_opt_find(obj, name, nullptr, 0, 0);
    int value = 0;
    return opt && av_opt_eval_flags(obj, opt, given->value, &value) >= 0 && (value & bit);
}

// The stream's "encoder" tag: the library and encoder names, without the version for bit-exact output.
void tag_encoder_name(OutputFile* of, OutputStream* ost) {
    if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0))
        return;
    const bool exact = (of->ctx->flags & AVFMT_FLAG_BITEXACT) ||
                       (ost->enc_ctx->flags & AV_CODEC_FLAG_BITEXACT) ||
                       flag_given(of->ctx, of->opts, "fflags", AVFMT_FLAG_BITEXACT) ||
                       flag_given(ost->enc_ctx, ost->encoder_opts, "flags", AV_CODEC_FLAG_BITEXACT);
    std::string tag = exact ? "Lavc" : LIBAVCODEC_IDENT;
    tag += ' ';
    tag += ost->enc->name;
    av_dict_set(&ost->st->metadata, "encoder", tag.c_str(), AV_DICT_DONT_OVERWRITE);
}

// -enc_time_base: a rate, or a negative value for the input stream's time base; else `fallback`.
AVRational encoder_time_base(const OutputStream* ost, const InputStream* ist, AVRational fallback) {
    const AVRational asked = ost->enc_timebase;
    if (asked.num > 0)
        return asked;
    if (asked.num < 0) {
        if (ist)
            return ist->st->time_base;
        av_log(ost->enc_ctx, AV_LOG_WARNING, "Input stream data not available, using default time base\n");
    }
    return fallback;
}

AVRational choose_frame_rate(OutputStream* ost, const InputStream* ist, AVFilterContext* sink) {
    AVRational rate = ost->frame_rate;
    if (!rate.num && sink)
        rate = av_buffersink_get_frame_rate(sink);
    if (ist) {
        if (!rate.num)
            rate = ist->framerate;
        if (!rate.num)
            rate = ist->st->r_frame_rate;
        if (!rate.num) {
            rate = AVRational{25, 1};
            av_log(
                nullptr, AV_LOG_WARNING,
                "No information about the input framerate is available. Falling back to a default value of "
                "25fps for output stream #%d:%d. Use the -r option if you want a different framerate.\n",
                ost->file_index, ost->index);
        }
    }
    const AVRational cap = ost->max_frame_rate;  // -fpsmax
    if (cap.num && (!rate.den || av_q2d(rate) > av_q2d(cap)))
        rate = cap;
    if (ost->enc->supported_framerates && !ost->force_fps)
        rate = ost->enc->supported_framerates[av_find_nearest_q_idx(rate, ost->enc->supported_framerates)];
    if (ost->enc_ctx->codec_id == AV_CODEC_ID_MPEG4)  // its headers hold 16-bit rate terms
        av_reduce(&rate.num, &rate.den, rate.num, rate.den, 65535);
    return rate;
}

void settle_rate_conversion(OutputFile* of, OutputStream* ost, const InputStream* ist) {
    Engine& e = engine();
    FrameRateModeInputs in;
    in.requested = ost->vsync_method;
    in.format_name = of->ctx->oformat->name;
    in.format_flags = of->ctx->oformat->flags;
    if (ist) {
        const InputFile* f = e.input_files[ist->file_index].get();
        in.lone_input_stream_without_offset = f->ctx->nb_streams == 1 && f->input_ts_offset == 0;
    }
    in.copy_ts = e.copy_ts != 0;
    const FrameRateMode mode = settle_frame_rate_mode(in);
    ost->is_cfr = is_constant_rate(mode);
    ost->out.rate = FrameRateConverter(mode, e.frame_drop_threshold, e.dts_error_threshold * 30);
}

void set_field_order(AVCodecContext* enc, int top_first, AVFrame* frame) {
    if (top_first == 0)
        enc->field_order = AV_FIELD_BB;
    else if (top_first == 1)
        enc->field_order = AV_FIELD_TT;
    if (!frame)
        return;
    if (top_first >= 0 && (enc->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)))
        frame->top_field_first = top_first != 0;
    if (!frame->interlaced_frame) {
        enc->field_order = AV_FIELD_PROGRESSIVE;
        return;
    }
    // MJPEG codes each field as its own picture, so only which one comes first is told.
    if (enc->codec->id == AV_CODEC_ID_MJPEG)
        enc->field_order = frame->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
    else
        enc->field_order = frame->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
}

int configure_video(OutputFile* of, OutputStream* ost, const InputStream* ist, AVFilterContext* sink,
                    AVFrame* frame) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    const AVCodecContext* dec = ist ? ist->dec_ctx : nullptr;

    ost->frame_rate = choose_frame_rate(ost, ist, sink);
    enc->time_base = encoder_time_base(ost, ist, av_inv_q(ost->frame_rate));
    if (!enc->time_base.num || !enc->time_base.den)
        enc->time_base = av_buffersink_get_time_base(sink);
    const int sync = ost->vsync_method;
    const bool constant = sync == VSYNC_CFR || sync == VSYNC_VSCFR ||
                          (sync == VSYNC_AUTO && !(of->ctx->oformat->flags & AVFMT_VARIABLE_FPS));
    if (av_q2d(enc->time_base) < 0.001 && sync != VSYNC_PASSTHROUGH && constant)
        av_log(
            of->ctx, AV_LOG_WARNING,
            "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider specifying a "
            "lower framerate, a different muxer or -vsync 2\n");

    enc->width = av_buffersink_get_w(sink);
    enc->height = av_buffersink_get_h(sink);
    AVRational sar = av_buffersink_get_sample_aspect_ratio(sink);
    if (ost->frame_aspect_ratio.num)  // -aspect gives the picture's shape; the pixels' follows
        sar = av_mul_q(ost->frame_aspect_ratio, AVRational{enc->height, enc->width});
    enc->sample_aspect_ratio = ost->st->sample_aspect_ratio = sar;
    enc->pix_fmt = (AVPixelFormat)av_buffersink_get_format(sink);
    if (dec)
        enc->bits_per_raw_sample =
            std::min(dec->bits_per_raw_sample, av_pix_fmt_desc_get(enc->pix_fmt)->comp[0].depth);
    if (frame) {
        enc->color_range = frame->color_range;
        enc->color_primaries = frame->color_primaries;
        enc->color_trc = frame->color_trc;
        enc->colorspace = frame->colorspace;
        enc->chroma_sample_location = frame->chroma_location;
    }
    enc->framerate = ost->frame_rate;
    ost->st->avg_frame_rate = ost->frame_rate;
    const bool same_picture =
        dec && enc->width == dec->width && enc->height == dec->height && enc->pix_fmt == dec->pix_fmt;
    if (!same_picture)
        enc->bits_per_raw_sample = e.frame_bits_per_raw_sample;
    set_field_order(enc, ost->top_field_first, frame);

    settle_rate_conversion(of, ost, ist);
    return ost->out.keyframes.configure(ost->forced_keyframes, enc->time_base, of->ctx);
}

int configure_audio(OutputStream* ost, const InputStream* ist, AVFilterContext* sink) {
    AVCodecContext* enc = ost->enc_ctx;
    enc->sample_fmt = (AVSampleFormat)av_buffersink_get_format(sink);
    if (ist && ist->dec_ctx)
        enc->bits_per_raw_sample =
            std::min(ist->dec_ctx->bits_per_raw_sample, av_get_bytes_per_sample(enc->sample_fmt) * 8);
    enc->sample_rate = av_buffersink_get_sample_rate(sink);
    av_channel_layout_uninit(&enc->ch_layout);
    int ret = av_buffersink_get_ch_layout(sink, &enc->ch_layout);
    if (ret < 0)
        return ret;
    enc->time_base = encoder_time_base(ost, ist, AVRational{1, enc->sample_rate});
    return 0;
}

}  // namespace

int configure_encoder(OutputStream* ost, AVFrame* frame) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    const InputStream* ist = get_input_stream(ost);
    AVCodecContext* enc = ost->enc_ctx;
    AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;

    tag_encoder_name(of, ost);
    // a stream made by a complex graph has no source, and no disposition of its own
    if (ist) {
        ost->st->disposition = ist->st->disposition;
        if (ist->dec_ctx)
            enc->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
    }
    int ret = 0;
    switch (enc->codec_type) {
        case AVMEDIA_TYPE_VIDEO:
            ret = configure_video(of, ost, ist, sink, frame);
            break;
        case AVMEDIA_TYPE_AUDIO:
            ret = configure_audio(ost, ist, sink);
            break;
        case AVMEDIA_TYPE_SUBTITLE:
            enc->time_base = AV_TIME_BASE_Q;
            if (!enc->width && ist) {
                enc->width = ist->st->codecpar->width;
                enc->height = ist->st->codecpar->height;
            }
            break;
        default:
            break;
    }
    if (ret < 0)
        return ret;
    ost->mux_timebase = enc->time_base;
    return 0;
}
