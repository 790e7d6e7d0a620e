// SPDX-License-Identifier: GPL-3.0-or-later
// Stream copy: an output stream that takes its input stream's packets as they are, re-timed to the
// output's start and limited to its recording window.
#include <algorithm>
#include <cstring>
#include <span>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
}

#include "ff/copy_retime.h"
#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

int64_t or_zero(int64_t t) {
    return t == AV_NOPTS_VALUE ? 0 : t;
}

// What a copy being set up works on.
struct CopySetup {
    Engine& e;
    MuxOutput& file;
    OutputTrack& out;
    SourceStream& in;
    AVStream& st() const { return *out.stream; }
    AVCodecParameters& par() const { return *out.stream->codecpar; }
};

int fail_with(int rc, const char* words) {
    av_log(nullptr, AV_LOG_FATAL, "%s", words);
    return fatal(rc);
}

// The input's parameters pass through the codec context so that -codec options given for the copy (a bit
// rate, a tag, ...) apply to them; the result is kept as the copy's reference parameters.
int through_options(CopySetup& c) {
    AVCodecContext* ctx = c.out.coder.ctx.get();
    int rc = avcodec_parameters_to_context(ctx, c.in.stream->codecpar);
    rc = rc < 0 ? rc : av_opt_set_dict(ctx, &c.out.coder.options);
    if (rc < 0)
        return fail_with(rc, "Error setting up codec context options.\n");
    rc = avcodec_parameters_from_context(c.out.copy_params.get(), ctx);
    return rc < 0 ? fail_with(rc, "Error getting reference codec parameters.\n") : 0;
}

// The tag to write: the one asked for with -tag, else the input's when the output format has no table of
// its own tags, or maps it back to the same codec, or has no tag at all for the codec.
int parameters_and_tag(CopySetup& c) {
    const AVCodecParameters& ref = *c.out.copy_params;
    uint32_t tag = c.par().codec_tag;
    const AVCodecTag* const* table = c.file.muxer->oformat->codec_tag;
    if (tag == 0) {
        unsigned int any = 0;
        const bool keeps = !table || av_codec_get_id(table, ref.codec_tag) == ref.codec_id ||
                           !av_codec_get_tag2(table, ref.codec_id, &any);
        tag = keeps ? ref.codec_tag : 0;
    }
    if (const int rc = avcodec_parameters_copy(&c.par(), &ref); rc < 0)
        return rc;
    c.par().codec_tag = tag;
    return 0;
}

// Rates, time base, duration, disposition and side data follow the input stream.
int timing_and_extras(CopySetup& c) {
    AVStream& st = c.st();
    const AVStream& src = *c.in.stream;
    AVRational& rate = c.out.opt.frame_rate;
    rate = rate.num ? rate : c.in.settings.forced_rate;
    st.avg_frame_rate = rate.num ? rate : src.avg_frame_rate;
    int rc = avformat_transfer_internal_stream_timing_info(c.file.muxer->oformat, &st, &src,
                                                           (AVTimebaseSource)c.e.copy_time_base);
    if (rc < 0)
        return rc;
    if (st.time_base.num <= 0 || st.time_base.den <= 0)
        st.time_base =
            rate.num ? av_inv_q(rate) : av_add_q(av_stream_get_codec_timebase(&st), AVRational{0, 1});
    if (st.duration <= 0 && src.duration > 0)
        st.duration = av_rescale_q(src.duration, src.time_base, st.time_base);
    st.disposition = src.disposition;
    for (const AVPacketSideData& sd : std::span(src.side_data, (size_t)src.nb_side_data)) {
        uint8_t* to = av_stream_new_side_data(&st, sd.type, sd.size);
        if (!to)
            return AVERROR(ENOMEM);
        memcpy(to, sd.data, sd.size);
    }
    return 0;
}

// Audio: -vol needs decoding; a block alignment that some containers fill with a frame size is cleared.
// Video: the sample aspect (with a warning when the user overrides it) and the input's frame rates.
int by_media(CopySetup& c) {
    AVCodecParameters& par = c.par();
    switch (par.codec_type) {
        case AVMEDIA_TYPE_AUDIO: {
            if (c.e.volume_scale != 256)
                return fail_with(AVERROR(EINVAL),
                                 "-acodec copy and -vol are incompatible (frames are not decoded)\n");
            const int a = par.block_align;
            const bool frame_sized = par.codec_id == AV_CODEC_ID_MP3 && (a == 1 || a == 576 || a == 1152);
            if (frame_sized || par.codec_id == AV_CODEC_ID_AC3)
                par.block_align = 0;
            return 0;
        }
        case AVMEDIA_TYPE_VIDEO: {
            AVRational sar = c.out.copy_params->sample_aspect_ratio;
            if (c.out.opt.aspect.num) {
                sar = av_mul_q(c.out.opt.aspect, AVRational{par.height, par.width});
                av_log(nullptr, AV_LOG_WARNING,
                       "Overriding aspect ratio with stream copy may produce invalid files\n");
            } else if (c.in.stream->sample_aspect_ratio.num) {
                sar = c.in.stream->sample_aspect_ratio;
            }
            par.sample_aspect_ratio = sar;
            c.st().sample_aspect_ratio = sar;
            c.st().avg_frame_rate = c.in.stream->avg_frame_rate;
            c.st().r_frame_rate = c.in.stream->r_frame_rate;
            return 0;
        }
        default:
            return 0;
    }
}

using SetupStep = int (*)(CopySetup&);
constexpr SetupStep kSetup[] = {through_options, parameters_and_tag, timing_and_extras, by_media};

enum class Admit { Skip, Close, Copy };

// Whether a packet of the source stream belongs in the copy: the copy starts on a key frame (unless told
// otherwise) at the output's start, and closes at the end of the output's or the input's window.
Admit admit(const Engine& e, const MuxOutput& of, const SourceFile& inf, const SourceStream& ist,
            const OutputTrack& ost, const AVPacket& pkt) {
    const int64_t out_start = or_zero(of.start);
    if (!ost.out.copy_started) {
        const bool key = pkt.flags & AV_PKT_FLAG_KEY;
        if (!key && !ost.opt.copy_initial_nonkeyframes)
            return Admit::Skip;
        if (ost.opt.copy_prior_start == 0) {
            const bool input_origin = e.keep_timestamps && inf.window.start != AV_NOPTS_VALUE;
            const int64_t from =
                input_origin ? std::max(out_start, inf.window.start + inf.window.shift) : out_start;
            const bool early = pkt.pts != AV_NOPTS_VALUE
                                   ? pkt.pts < av_rescale_q(from, AV_TIME_BASE_Q, ist.stream->time_base)
                                   : ist.clock.pts < from;
            if (early)
                return Admit::Skip;
        }
    }
    const bool out_done = of.duration_limit != INT64_MAX && ist.clock.pts >= out_start + of.duration_limit;
    if (out_done)
        return Admit::Close;
    if (inf.window.length == INT64_MAX)
        return Admit::Copy;
    // -t on the input counts from the file's start; with -copyts that start is in the stamps.
    int64_t in_origin = 0;
    if (e.keep_timestamps)
        in_origin = or_zero(inf.window.start) + (e.shift_to_zero ? 0 : inf.demuxer->start_time);
    return ist.clock.pts >= in_origin + inf.window.length ? Admit::Close : Admit::Copy;
}

}  // namespace

int set_up_stream_copy(OutputTrack* ost) {
    Engine& e = engine();
    CopySetup c{e, *e.mux_outputs[ost->file_no], *ost, *source_stream_of(ost)};
    for (SetupStep step : kSetup)
        if (const int rc = step(c); rc < 0)
            return rc;
    ost->mux_time_base = c.in.stream->time_base;
    return 0;
}

int track_wants_packet(SourceStream* ist, OutputTrack* ost) {
    Engine& e = engine();
    const int wanted_source = e.source_files[ist->file]->first_stream + ist->stream->index;
    if (ost->ended || ost->source_no != wanted_source)
        return 0;
    const int64_t start = e.mux_outputs[ost->file_no]->start;
    return start == AV_NOPTS_VALUE || ist->clock.pts >= start;
}

void copy_packet_to_track(SourceStream* ist, OutputTrack* ost, const AVPacket* pkt) {
    Engine& e = engine();
    MuxOutput& of = *e.mux_outputs[ost->file_no];
    AVPacket* copy = ost->coder.packet.get();
    av_packet_unref(copy);
    if (pkt == nullptr) {  // the input ended: what the bitstream filters still hold comes out now
        mux_track_packet(&of, copy, ost, 1);
        return;
    }
    const Admit verdict = admit(e, of, *e.source_files[ist->file], *ist, *ost, *pkt);
    if (verdict != Admit::Copy) {
        if (verdict == Admit::Close)
            close_track(ost);
        return;
    }
    ost->out.copy_started = true;
    const AVMediaType type = ost->stream->codecpar->codec_type;
    if (type == AVMEDIA_TYPE_VIDEO)
        ost->coder.next_pts += 1;  // frames copied, for -shortest and the progress line
    if (av_packet_ref(copy, pkt) < 0) {
        fatal(AVERROR(ENOMEM));
        return;
    }
    const CopyClock clock{ist->stream->time_base, ost->mux_time_base, or_zero(of.start)};
    SampleCadence cadence{0, 0, &ist->audio_carry};
    const bool by_samples = type == AVMEDIA_TYPE_AUDIO && pkt->dts != AV_NOPTS_VALUE;
    if (by_samples) {
        const int n = av_get_audio_frame_duration(ist->decoding.ctx(), pkt->size);
        cadence.samples = n ? n : ist->decoding.ctx()->frame_size;
        cadence.sample_rate = ist->decoding.ctx()->sample_rate;
    }
    const CopyStamps stamps = retime_copied(clock, {pkt->pts, pkt->dts, pkt->duration}, ist->clock.dts,
                                            by_samples ? &cadence : nullptr);
    copy->pts = stamps.pts;
    copy->dts = stamps.dts;
    copy->duration = stamps.duration;
    ost->copy_end = copy_reach_us(clock, stamps, ost->copy_end);  // where the copy has got to, for -shortest
    mux_track_packet(&of, copy, ost, 0);
}
