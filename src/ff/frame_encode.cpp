// SPDX-License-Identifier: GPL-3.0-or-later
// Encoding filtered frames: video through the frame-rate conversion and forced key frames, audio as it
// comes, each packet handed on to muxing; the recording-time limit and the end of a stream's encoding.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_log.h"
#include "ff/output_stages.h"
#include "ff/publish_control.h"

namespace {

using outlog::Line;
using outlog::say;

// What one encoding call works on, gathered once.
struct Side {
    Engine& e;
    MuxOutput& file;
    OutputTrack& stream;
    AVCodecContext& enc;
    bool video() const { return enc.codec_type == AVMEDIA_TYPE_VIDEO; }
    const char* kind() const { return video() ? "video" : "audio"; }
    void bench(const char* step) const {
        bench_mark("%s %d.%d", step, stream.file_no, stream.track_no);
    }
};

Side side_of(MuxOutput* of, OutputTrack* ost) {
    return Side{engine(), *of, *ost, *ost->coder.ctx};
}

// -debug_ts lines of the output side, in the encoder's time base.
void trace_packet(const Side& s, const AVPacket& p) {
    const AVRational tb = s.enc.time_base;
    Line l;
    l.put("encoder -> type:%s ", av_get_media_type_string(s.enc.codec_type));
    l.packet(p, tb).put("\n").log(AV_LOG_INFO);
}

void trace_frame_in(const Side& s, const AVFrame& f) {
    Line l;
    l.put("encoder <- type:%s ", s.kind()).stamp("frame_pts", f.pts, s.enc.time_base).put(" ");
    l.base(s.enc.time_base).log(AV_LOG_INFO);
}

void trace_filtered(const Side& s, const AVFrame* f, double exact) {
    Line l;
    if (f)
        l.put("filter -> ").stamp("pts", f->pts, s.enc.time_base);
    else
        l.put("filter -> pts:NULL pts_time:NULL");
    l.put(" exact:%f ", exact).base(s.enc.time_base).log(AV_LOG_INFO);
}

// The filtered frame's stamp moves into the encoder's time base, counted from the output's start. The
// exact (fractional) time is returned for the frame-rate conversion.
double to_encoder_time(const Side& s, AVFrame* f) {
    double exact = (double)AV_NOPTS_VALUE;
    AVFilterContext* sink = s.stream.graph_output ? s.stream.graph_output->sink : nullptr;
    if (sink && f && f->pts != AV_NOPTS_VALUE) {
        const int64_t origin = s.file.start != AV_NOPTS_VALUE ? s.file.start : 0;
        const AVRational sink_tb = av_buffersink_get_time_base(sink);
        exact = encoder_ticks(f->pts, sink_tb, s.enc.time_base, origin);
        const int64_t shift = av_rescale_q(origin, AV_TIME_BASE_Q, s.enc.time_base);
        f->pts = av_rescale_q(f->pts, sink_tb, s.enc.time_base) - shift;
    }
    if (s.e.trace_timestamps)
        trace_filtered(s, f, exact);
    return exact;
}

// One -vstats line about the packet just muxed (its number and the bytes before it).
void vstats_line(const Side& s, int bytes) {
    FILE*& out = s.e.vstats_out;
    if (!out)
        out = fopen(s.e.vstats_path.c_str(), "w");
    if (!out) {
        perror("fopen");
        fatal();
        return;
    }
    const OutputTrack& o = s.stream;
    const int64_t before = (int64_t)o.totals.bytes - bytes;
    const double q = o.totals.quality / (double)FF_QP2LAMBDA;
    const double secs = std::max(0.01, av_stream_get_end_pts(o.stream) * av_q2d(o.stream->time_base));
    Line l;
    if (s.e.vstats_format > 1)
        l.put("out= %2d st= %2d ", o.file_no, o.track_no);
    l.put("frame= %5d q= %2.1f ", (int)o.stream->nb_frames - 1, q);
    if ((s.enc.flags & AV_CODEC_FLAG_PSNR) && o.totals.sse[0] >= 0) {
        const double peak = s.enc.width * s.enc.height * 255.0 * 255.0;
        l.put("PSNR= %6.2f ", -10.0 * log10(o.totals.sse[0] / peak));
    }
    l.put("f_size= %6d ", bytes);
    l.put("s_size= %8.0fkB time= %0.3f ", (double)before / 1024, secs);
    l.put("br= %7.1fkbits/s ", bytes * 8 / av_q2d(s.enc.time_base) / 1000.0);
    l.put("avg_br= %7.1fkbits/s ", (double)(before * 8) / secs / 1000.0);
    l.put("type= %c\n", av_get_picture_type_char((AVPictureType)o.totals.picture_type)).write(out);
}

void pass_stats(const Side& s) {
    if (s.stream.coder.pass_log && s.enc.stats_out)
        fputs(s.enc.stats_out, s.stream.coder.pass_log);
}

// A packet out of the encoder goes to muxing in the muxer's time base; `step` names it for -benchmark_all.
void deliver(const Side& s, AVPacket* p, const char* step) {
    if (s.e.trace_timestamps)
        trace_packet(s, *p);
    av_packet_rescale_ts(p, s.enc.time_base, s.stream.mux_time_base);
    if (s.e.trace_timestamps)  // the same words again, read in the encoder's base as before
        trace_packet(s, *p);
    const int bytes = p->size;
    mux_track_packet(&s.file, p, &s.stream, 0);
    s.bench(step);
    if (!s.video())
        return;
    if (step[0] == 'e')  // while encoding, the first pass's statistics follow every packet
        pass_stats(s);
    if (!s.e.vstats_path.empty() && (bytes || step[0] == 'f'))
        vstats_line(s, bytes);
}

// Everything the encoder has ready after a frame went in. 0, or the encoder's error.
int take_ready(const Side& s, const char* step) {
    AVPacket* p = s.stream.coder.packet.get();
    const bool fills_pts = s.video() && !(s.enc.codec->capabilities & AV_CODEC_CAP_DELAY);
    int got = 0;
    while (got >= 0) {
        av_packet_unref(p);
        got = avcodec_receive_packet(&s.enc, p);
        if (got < 0)
            break;
        if (fills_pts && p->pts == AV_NOPTS_VALUE)
            p->pts = s.stream.coder.next_pts;
        deliver(s, p, step);
    }
    return got == AVERROR(EAGAIN) ? 0 : got;
}

// A frame into the encoder and its packets out; false (after the fatal message) when that failed.
bool encode_one(const Side& s, AVFrame* f) {
    if (publish_skips_frame(s.file.muxer, &s.enc, f, &s.stream.last_mux_dts, s.stream.stream->time_base))
        return true;
    if (s.e.trace_timestamps)
        trace_frame_in(s, *f);
    s.stream.totals.frames++;
    bench_mark(nullptr);
    int rc = avcodec_send_frame(&s.enc, f);
    const char* step = s.video() ? "encode_video" : "encode_audio";
    s.bench(step);
    if (s.video())  // captions ride on one picture only, not on its copies
        av_frame_remove_side_data(f, AV_FRAME_DATA_A53_CC);
    if (rc >= 0)
        rc = take_ready(s, step);
    if (rc >= 0)
        return true;
    say(AV_LOG_FATAL, s.video() ? "Video encoding failed\n" : "Audio encoding failed\n");
    fatal();
    return false;
}

// A picture at the stream's next stamp; false once the stream has ended (or failed).
bool send_picture(const Side& s, AVFrame* pic, bool first_copy) {
    OutputTrack& o = s.stream;
    pic->pts = o.coder.next_pts;
    if (!track_under_time_limit(&o))
        return false;
    pic->quality = s.enc.global_quality;
    const auto key = o.out.keyframes.decide(pic->pts, pic->key_frame == 1, first_copy);
    pic->pict_type = key.forced ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (key.forced)
        say(AV_LOG_DEBUG, "Forced keyframe at time %f\n", key.t);
    if (!encode_one(s, pic))
        return false;
    o.coder.next_pts += 1;
    o.coder.frames_sent += 1;  // video is counted here, before the encoder reorders
    return true;
}

// How long a filtered frame lasts, in encoder ticks.
double duration_ticks(const Side& s, const SourceStream* ist, const AVFrame* f) {
    const double tick = av_q2d(s.enc.time_base);
    const AVRational sink_rate = av_buffersink_get_frame_rate(s.stream.graph_output->sink);
    double d = (sink_rate.num > 0 && sink_rate.den > 0) ? 1 / (av_q2d(sink_rate) * tick) : 0;
    const bool input_known = ist && ist->clock.started && ist->stream->start_time != AV_NOPTS_VALUE;
    if (input_known && s.stream.opt.frame_rate.num)
        d = std::min(d, 1 / (av_q2d(s.stream.opt.frame_rate) * tick));
    // Without filters of the user's the decoded packet's own duration is trusted.
    if (!f || !ist || s.stream.opt.filters != "null" || !graph_is_simple(s.stream.graph_output->network))
        return d;
    const long own = lrintf((float)(f->pkt_duration * av_q2d(ist->stream->time_base) / tick));
    return own > 0 ? (double)own : d;
}

// The converter's verdict in words and counters; false when nothing is to be sent.
bool account(const Side& s, const FrameRateConverter::Plan& plan) {
    if (plan.clipped && plan.clipped_by > 0.6)
        say(AV_LOG_VERBOSE, "Past duration %f too large\n", plan.clipped_by);
    else if (plan.clipped)
        say(AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", plan.clipped_by);
    if (plan.initial_gap_skipped)
        say(AV_LOG_DEBUG, "Not duplicating %d initial frames\n", plan.initial_gap);
    if (plan.previous_dropped) {
        const AVFrame* held = s.stream.out.last_frame.get();
        s.e.frames_dropped++;
        say(AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n",
            s.stream.coder.frames_sent, s.stream.stream->index, held ? held->pts : AV_NOPTS_VALUE);
    }
    const int extra = (int)(plan.sends - 1);
    if (plan.too_many) {
        say(AV_LOG_ERROR, "%d frame duplication too large, skipping\n", extra);
        s.e.frames_dropped++;
        return false;
    }
    if (plan.duplicates <= 0)
        return true;
    s.e.frames_duplicated += plan.duplicates;
    say(AV_LOG_VERBOSE, "*** %d dup!\n", extra);
    if (s.e.frames_duplicated > s.e.dup_warn_at) {
        say(AV_LOG_WARNING, "More than %d frames duplicated\n", (int)s.e.dup_warn_at);
        s.e.dup_warn_at *= 10;
    }
    return true;
}

// The filtered frame stays referenced for the copies the next one may need; the end of the stream lets
// it go.
void hold_for_copies(OutputTrack& o, const AVFrame* f) {
    auto& held = o.out.last_frame;
    if (!f) {
        held.reset();
        return;
    }
    if (!held)
        held.reset(av_frame_alloc());
    if (held) {
        av_frame_unref(held.get());
        av_frame_ref(held.get(), f);
    }
}

}  // namespace

void encode_video_frame(MuxOutput* of, OutputTrack* ost, AVFrame* frame) {
    if (ensure_track_ready(ost, frame, 1) < 0)
        return;
    const Side s = side_of(of, ost);
    const double at = to_encoder_time(s, frame);
    const int64_t room = ost->opt.max_frames - ost->coder.frames_sent;
    FrameRateConverter& rate = ost->out.rate;
    const auto plan = frame ? rate.frame(at, duration_ticks(s, source_stream_of(ost), frame),
                                         ost->coder.next_pts, ost->coder.frames_sent, room)
                            : rate.end(ost->coder.next_pts, room);
    ost->coder.next_pts = plan.next_pts;
    if (!account(s, plan))
        return;
    AVFrame* held = ost->out.last_frame.get();
    for (int64_t n = 0; n < plan.sends; n++) {
        AVFrame* pic = n < plan.previous_sends && held ? held : frame;
        if (!pic || !send_picture(s, pic, n == 0))
            return;
    }
    hold_for_copies(*ost, frame);
}

void encode_audio_frame(MuxOutput* of, OutputTrack* ost, AVFrame* frame) {
    const Side s = side_of(of, ost);
    to_encoder_time(s, frame);
    if (!track_under_time_limit(ost))
        return;
    const bool own_clock = frame->pts == AV_NOPTS_VALUE || s.e.audio_sync_mode < 0;
    if (own_clock)
        frame->pts = ost->coder.next_pts;
    ost->coder.next_pts = frame->pts + frame->nb_samples;
    ost->totals.samples += frame->nb_samples;
    encode_one(s, frame);
}

int drain_encoder(MuxOutput* of, OutputTrack* ost) {
    const Side s = side_of(of, ost);
    char step[16];
    snprintf(step, sizeof step, "flush_%s", s.kind());
    AVPacket* p = ost->coder.packet.get();
    for (;;) {
        av_packet_unref(p);
        int rc = avcodec_receive_packet(&s.enc, p);
        // an empty encoder is told again that no more frames come
        while (rc == AVERROR(EAGAIN)) {
            bench_mark(nullptr);
            const int told = avcodec_send_frame(&s.enc, nullptr);
            s.bench(step);
            rc = told < 0 ? told : avcodec_receive_packet(&s.enc, p);
        }
        if (rc < 0 && rc != AVERROR_EOF) {
            say(AV_LOG_FATAL, "%s encoding failed: %s\n", s.kind(), av_err(rc));
            return fatal();
        }
        pass_stats(s);
        if (rc == AVERROR_EOF) {
            mux_track_packet(of, p, ost, 1);  // and whatever the bitstream filters still hold
            return 0;
        }
        if (!(ost->ended & kTrackMuxerDone))
            deliver(s, p, step);
    }
}

int track_under_time_limit(OutputTrack* ost) {
    const MuxOutput& of = *engine().mux_outputs[ost->file_no];
    if (of.duration_limit == INT64_MAX)
        return 1;
    const int64_t done = ost->coder.next_pts - ost->coder.first_pts;
    if (av_compare_ts(done, ost->coder.ctx->time_base, of.duration_limit, AV_TIME_BASE_Q) < 0)
        return 1;
    close_track(ost);
    return 0;
}

void close_track(OutputTrack* ost) {
    MuxOutput& of = *engine().mux_outputs[ost->file_no];
    ost->ended |= kTrackEncoderDone;
    if (of.shortest) {  // -shortest: the file ends where its first stream ended
        const int64_t reached = ost->coder.next_pts - ost->coder.first_pts;
        of.duration_limit =
            std::min(of.duration_limit, av_rescale_q(reached, ost->coder.ctx->time_base, AV_TIME_BASE_Q));
    }
}

void finish_track(OutputTrack* ost) {
    Engine& e = engine();
    MuxOutput& of = *e.mux_outputs[ost->file_no];
    const int all_done = kTrackEncoderDone | kTrackMuxerDone;
    // a copy's bitstream filters may still hold packets of the input that just ended
    const bool flush_copy = ost->copies && ost->ready && !(ost->ended & kTrackMuxerDone);
    if (flush_copy)
        mux_track_packet(&of, ost->coder.packet.get(), ost, 1);
    ost->ended = all_done;
    if (!of.shortest)
        return;
    // -shortest: the file ends where this copy ended; streams still behind run on to that time. Anything
    // else ends the whole file here.
    if (ost->copies && ost->copy_end != INT64_MIN)
        of.duration_limit = std::min(of.duration_limit, ost->copy_end);
    else
        for (unsigned k = 0; k < of.muxer->nb_streams; k++)
            e.output_tracks[of.first_track + k]->ended = all_done;
}
