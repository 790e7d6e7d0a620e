// Stream copy: an output stream that takes its input stream's packets as they are, re-timed to the
// output's start and limited to its recording window.
#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

// The tag to write: the one asked for with -tag, else the input's when the output format has no table
// of its own tags, or maps it back to the same codec, or has no tag at all for the codec.
uint32_t copy_codec_tag(const AVOutputFormat* fmt, const AVCodecParameters* src, uint32_t requested) {
    if (requested)
        return requested;
    if (!fmt->codec_tag)
        return src->codec_tag;
    if (av_codec_get_id(fmt->codec_tag, src->codec_tag) == src->codec_id)
        return src->codec_tag;
    unsigned int known = 0;
    if (!av_codec_get_tag2(fmt->codec_tag, src->codec_id, &known))
        return src->codec_tag;
    return 0;
}

int copy_stream_side_data(AVStream* to, const AVStream* from) {
    for (int k = 0; k < from->nb_side_data; k++) {
        const AVPacketSideData& sd = from->side_data[k];
        uint8_t* room = av_stream_new_side_data(to, sd.type, sd.size);
        if (!room)
            return AVERROR(ENOMEM);
        memcpy(room, sd.data, sd.size);
    }
    return 0;
}

// The copied audio's block alignment, which some codecs' containers fill in with a frame size.
void clear_misleading_block_align(AVCodecParameters* par) {
    const bool mp3_frame = par->codec_id == AV_CODEC_ID_MP3 &&
                           (par->block_align == 1 || par->block_align == 576 || par->block_align == 1152);
    if (mp3_frame || par->codec_id == AV_CODEC_ID_AC3)
        par->block_align = 0;
}

// Output stream time stamps: input ones in the copy's time base, less the output start (-ss on output).
int64_t output_start_in(const OutputFile* of, AVRational tb) {
    int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    return av_rescale_q(start, AV_TIME_BASE_Q, tb);
}

enum class CopyTurn { Skip, Close, Copy };

// Whether a packet of the source stream belongs in the copy.
CopyTurn copy_turn(const InputStream* ist, const OutputStream* ost, const AVPacket* pkt) {
    Engine& e = engine();
    const OutputFile* of = e.output_files[ost->file_index].get();
    const InputFile* f = e.input_files[ist->file_index].get();
    const int64_t out_start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
    const bool first = !ost->out.copy_started;

    if (first && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
        return CopyTurn::Skip;
    if (first && ost->copy_prior_start == 0) {
        int64_t begin = out_start;
        if (e.copy_ts && f->start_time != AV_NOPTS_VALUE)
            begin = std::max(begin, f->start_time + f->ts_offset);
        const bool early = pkt->pts == AV_NOPTS_VALUE
                               ? ist->pts < begin
                               : pkt->pts < av_rescale_q(begin, AV_TIME_BASE_Q, ist->st->time_base);
        if (early)
            return CopyTurn::Skip;
    }
    if (of->recording_time != INT64_MAX && ist->pts >= out_start + of->recording_time)
        return CopyTurn::Close;
    if (f->recording_time != INT64_MAX) {
        // -t on the input counts from the file's start; with -copyts that start is in the stamps.
        int64_t in_start = 0;
        if (e.copy_ts) {
            if (f->start_time != AV_NOPTS_VALUE)
                in_start += f->start_time;
            if (!e.start_at_zero)
                in_start += f->ctx->start_time;
        }
        if (ist->pts >= in_start + f->recording_time)
            return CopyTurn::Close;
    }
    return CopyTurn::Copy;
}

}  // namespace

int set_up_stream_copy(OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    InputStream* ist = get_input_stream(ost);
    AVStream* st = ost->st;
    AVCodecParameters* out = st->codecpar;
    AVCodecParameters* ref = ost->ref_par;

    // The input's parameters pass through the codec context so that -codec options given for the
    // copy (a bit rate, a tag, ...) apply to them.
    int ret = avcodec_parameters_to_context(ost->enc_ctx, ist->st->codecpar);
    if (ret >= 0)
        ret = av_opt_set_dict(ost->enc_ctx, &ost->encoder_opts);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error setting up codec context options.\n");
        return fatal(ret);
    }
    if ((ret = avcodec_parameters_from_context(ref, ost->enc_ctx)) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
        return fatal(ret);
    }
    const uint32_t tag = copy_codec_tag(of->ctx->oformat, ref, out->codec_tag);
    if ((ret = avcodec_parameters_copy(out, ref)) < 0)
        return ret;
    out->codec_tag = tag;

    if (!ost->frame_rate.num)
        ost->frame_rate = ist->framerate;
    st->avg_frame_rate = ost->frame_rate.num ? ost->frame_rate : ist->st->avg_frame_rate;

    ret = avformat_transfer_internal_stream_timing_info(of->ctx->oformat, st, ist->st,
                                                        (AVTimebaseSource)e.copy_tb);
    if (ret < 0)
        return ret;
    if (st->time_base.num <= 0 || st->time_base.den <= 0)
        st->time_base = ost->frame_rate.num ? av_inv_q(ost->frame_rate)
                                            : av_add_q(av_stream_get_codec_timebase(st), AVRational{0, 1});
    if (st->duration <= 0 && ist->st->duration > 0)
        st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, st->time_base);
    st->disposition = ist->st->disposition;
    if ((ret = copy_stream_side_data(st, ist->st)) < 0)
        return ret;

    if (out->codec_type == AVMEDIA_TYPE_AUDIO) {
        if (e.audio_volume != 256) {
            av_log(nullptr, AV_LOG_FATAL,
                   "-acodec copy and -vol are incompatible (frames are not decoded)\n");
            return fatal();
        }
        clear_misleading_block_align(out);
    } else if (out->codec_type == AVMEDIA_TYPE_VIDEO) {
        AVRational sar = ref->sample_aspect_ratio;
        if (ost->frame_aspect_ratio.num) {
            sar = av_mul_q(ost->frame_aspect_ratio, AVRational{out->height, out->width});
            av_log(nullptr, AV_LOG_WARNING,
                   "Overriding aspect ratio with stream copy may produce invalid files\n");
        } else if (ist->st->sample_aspect_ratio.num) {
            sar = ist->st->sample_aspect_ratio;
        }
        st->sample_aspect_ratio = out->sample_aspect_ratio = sar;
        st->avg_frame_rate = ist->st->avg_frame_rate;
        st->r_frame_rate = ist->st->r_frame_rate;
    }
    ost->mux_timebase = ist->st->time_base;
    return 0;
}

int check_output_constraints(InputStream* ist, OutputStream* ost) {
    Engine& e = engine();
    const OutputFile* of = e.output_files[ost->file_index].get();
    const int source = e.input_files[ist->file_index]->ist_index + ist->st->index;
    if (ost->source_index != source || ost->finished)
        return 0;
    return of->start_time == AV_NOPTS_VALUE || ist->pts >= of->start_time;
}

void do_streamcopy(InputStream* ist, OutputStream* ost, const AVPacket* pkt) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    AVPacket* out = ost->pkt;
    av_packet_unref(out);
    if (!pkt) {  // the input ended: what the bitstream filters still hold comes out now
        output_packet(of, out, ost, 1);
        return;
    }
    switch (copy_turn(ist, ost, pkt)) {
        case CopyTurn::Skip:
            return;
        case CopyTurn::Close:
            close_output_stream(ost);
            return;
        case CopyTurn::Copy:
            break;
    }
    ost->out.copy_started = true;
    if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
        ost->sync_opts++;  // frames copied, for -shortest and the progress line
    if (av_packet_ref(out, pkt) < 0) {
        fatal(AVERROR(ENOMEM));
        return;
    }

    const AVRational in_tb = ist->st->time_base;
    const AVRational tb = ost->mux_timebase;
    const int64_t shift = output_start_in(of, tb);
    if (pkt->pts != AV_NOPTS_VALUE)
        out->pts = av_rescale_q(pkt->pts, in_tb, tb) - shift;
    if (pkt->dts == AV_NOPTS_VALUE) {
        out->dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, tb) - shift;
    } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        // Audio is re-timed by its sample count, so that rounding between time bases does not add up.
        int samples = av_get_audio_frame_duration(ist->dec_ctx, pkt->size);
        if (!samples)
            samples = ist->dec_ctx->frame_size;
        out->dts = av_rescale_delta(in_tb, pkt->dts, AVRational{1, ist->dec_ctx->sample_rate}, samples,
                                    &ist->filter_in_rescale_delta_last, tb) -
                   shift;
        out->pts = out->dts;
    } else {
        out->dts = av_rescale_q(pkt->dts, in_tb, tb) - shift;
    }
    out->duration = av_rescale_q(pkt->duration, in_tb, tb);
    if (out->pts != AV_NOPTS_VALUE)  // where the copy has got to, for -shortest
        ost->copy_end = std::max(ost->copy_end, av_rescale_q(out->pts + out->duration, tb, AV_TIME_BASE_Q));
    output_packet(of, out, ost, 0);
}
