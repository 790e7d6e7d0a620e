// Encoding filtered frames: video through the frame-rate conversion and forced key frames, audio as it
// comes, each packet handed on to muxing; the recording-time limit and the end of a stream's encoding.
#include <algorithm>
#include <cinttypes>
#include <cmath>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

// -debug_ts trace of a filtered frame in the encoder's time base ("NULL" for the end of the stream).
void trace_filtered(const AVCodecContext* enc, const AVFrame* frame, double exact) {
    av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
           frame ? ts2str(frame->pts) : "NULL", frame ? ts2timestr(frame->pts, &enc->time_base) : "NULL",
           exact, enc->time_base.num, enc->time_base.den);
}

void trace_encoded(const AVCodecContext* enc, const AVPacket* pkt) {
    const AVRational* tb = &enc->time_base;
    av_log(nullptr, AV_LOG_INFO,
           "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s\n",
           av_get_media_type_string(enc->codec_type), ts2str(pkt->pts), ts2timestr(pkt->pts, tb),
           ts2str(pkt->dts), ts2timestr(pkt->dts, tb), ts2str(pkt->duration), ts2timestr(pkt->duration, tb));
}

void trace_to_encoder(const AVCodecContext* enc, const AVFrame* frame, const char* kind) {
    av_log(nullptr, AV_LOG_INFO, "encoder <- type:%s frame_pts:%s frame_pts_time:%s time_base:%d/%d\n", kind,
           ts2str(frame->pts), ts2timestr(frame->pts, &enc->time_base), enc->time_base.num,
           enc->time_base.den);
}

// Puts a filtered frame's stamp into the encoder's time base, counted from the output's start, and returns
// the same time with its fraction (for the frame-rate conversion).
double retime_for_encoder(const OutputFile* of, const OutputStream* ost, AVFrame* frame) {
    const AVCodecContext* enc = ost->enc_ctx;
    const bool has_sink = ost->filter && ost->filter->filter;
    double exact = (double)AV_NOPTS_VALUE;
    if (frame && frame->pts != AV_NOPTS_VALUE && has_sink) {
        const AVRational from = av_buffersink_get_time_base(ost->filter->filter);
        const int64_t start = of->start_time == AV_NOPTS_VALUE ? 0 : of->start_time;
        exact = encoder_ticks(frame->pts, from, enc->time_base, start);
        frame->pts = av_rescale_q(frame->pts, from, enc->time_base) -
                     av_rescale_q(start, AV_TIME_BASE_Q, enc->time_base);
    }
    if (engine().debug_ts)
        trace_filtered(enc, frame, exact);
    return exact;
}

void write_video_stats(OutputStream* ost, int packet_size) {
    Engine& e = engine();
    const AVCodecContext* enc = ost->enc_ctx;
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    if (!e.vstats_file && !(e.vstats_file = fopen(e.vstats_filename.c_str(), "w"))) {
        perror("fopen");
        fatal();
        return;
    }
    FILE* out = e.vstats_file;
    // the line is about the packet just muxed: the count and the size before it
    const int number = (int)ost->st->nb_frames - 1;
    const int64_t size_before = (int64_t)ost->data_size - packet_size;
    const double q = ost->quality / (double)FF_QP2LAMBDA;
    if (e.vstats_version <= 1)
        fprintf(out, "frame= %5d q= %2.1f ", number, q);
    else
        fprintf(out, "out= %2d st= %2d frame= %5d q= %2.1f ", ost->file_index, ost->index, number, q);
    if (ost->error[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
        fprintf(out, "PSNR= %6.2f ",
                -10.0 * log10(ost->error[0] / (enc->width * enc->height * 255.0 * 255.0)));
    fprintf(out, "f_size= %6d ", packet_size);
    const double elapsed = std::max(0.01, av_stream_get_end_pts(ost->st) * av_q2d(ost->st->time_base));
    const double rate_now = packet_size * 8 / av_q2d(enc->time_base) / 1000.0;
    const double rate_avg = (double)(size_before * 8) / elapsed / 1000.0;
    fprintf(out, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            (double)size_before / 1024, elapsed, rate_now, rate_avg);
    fprintf(out, "type= %c\n", av_get_picture_type_char((AVPictureType)ost->pict_type));
}

// Takes every packet the encoder has ready and hands it to muxing. `fill_pts`: the stamp for a packet of
// an encoder without delay that gives none. Returns 0 or the encoder's error.
int collect_packets(OutputFile* of, OutputStream* ost, const char* bench_what, bool video) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    AVPacket* pkt = ost->pkt;
    for (;;) {
        av_packet_unref(pkt);
        int ret = avcodec_receive_packet(enc, pkt);
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0)
            return ret;
        if (e.debug_ts)
            trace_encoded(enc, pkt);
        if (video && pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
            pkt->pts = ost->sync_opts;
        av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
        if (e.debug_ts)  // once more after the change of time base, read as before
            trace_encoded(enc, pkt);
        const int size = pkt->size;
        output_packet(of, pkt, ost, 0);
        update_benchmark("%s %d.%d", bench_what, ost->file_index, ost->index);
        if (!video)
            continue;
        if (ost->logfile && enc->stats_out)
            fprintf(ost->logfile, "%s", enc->stats_out);
        if (!e.vstats_filename.empty() && size)
            write_video_stats(ost, size);
    }
}

// Sends one picture with the stream's next stamp. False when the stream has ended (or failed).
bool send_picture(OutputFile* of, OutputStream* ost, AVFrame* pic, bool first_copy) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    pic->pts = ost->sync_opts;
    if (!check_recording_time(ost))
        return false;
    pic->quality = enc->global_quality;
    pic->pict_type = AV_PICTURE_TYPE_NONE;
    ForcedKeyframes::Verdict key = ost->out.keyframes.decide(pic->pts, pic->key_frame == 1, first_copy);
    if (key.forced) {
        pic->pict_type = AV_PICTURE_TYPE_I;
        av_log(nullptr, AV_LOG_DEBUG, "Forced keyframe at time %f\n", key.t);
    }
    if (e.debug_ts)
        trace_to_encoder(enc, pic, "video");
    ost->frames_encoded++;
    update_benchmark(nullptr);
    int ret = avcodec_send_frame(enc, pic);
    update_benchmark("encode_video %d.%d", ost->file_index, ost->index);
    // captions ride on one picture only, not on its copies
    av_frame_remove_side_data(pic, AV_FRAME_DATA_A53_CC);
    if (ret >= 0)
        ret = collect_packets(of, ost, "encode_video", true);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Video encoding failed\n");
        fatal();
        return false;
    }
    ost->sync_opts++;
    ost->frame_number++;  // video is limited here, before the encoder reorders
    return true;
}

// How long a filtered frame lasts, in encoder ticks.
double frame_ticks(const OutputStream* ost, const InputStream* ist, const AVFrame* frame) {
    const AVRational tb = ost->enc_ctx->time_base;
    double ticks = 0;
    const AVRational sink_rate = av_buffersink_get_frame_rate(ost->filter->filter);
    if (sink_rate.num > 0 && sink_rate.den > 0)
        ticks = 1 / (av_q2d(sink_rate) * av_q2d(tb));
    if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost->frame_rate.num)
        ticks = std::min(ticks, 1 / (av_q2d(ost->frame_rate) * av_q2d(tb)));
    // Without filters of the user's the decoded packet's own duration is trusted.
    const bool plain = ost->avfilter == "null" && filtergraph_is_simple(ost->filter->graph);
    if (plain && frame && ist) {
        const long own = lrintf((float)(frame->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(tb)));
        if (own > 0)
            ticks = (double)own;
    }
    return ticks;
}

void report_plan(const OutputStream* ost, const FrameRateConverter::Plan& p) {
    if (p.clipped) {
        if (p.clipped_by > 0.6)
            av_log(nullptr, AV_LOG_VERBOSE, "Past duration %f too large\n", p.clipped_by);
        else
            av_log(nullptr, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", p.clipped_by);
    }
    if (p.initial_gap_skipped)
        av_log(nullptr, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", p.initial_gap);
    (void)ost;
}

}  // namespace

void encode_video_frame(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    if (init_output_stream_wrapper(ost, frame, 1) < 0)
        return;
    const InputStream* ist = get_input_stream(ost);
    const double at = retime_for_encoder(of, ost, frame);
    const int64_t room = ost->max_frames - ost->frame_number;
    FrameRateConverter& conv = ost->out.rate;
    const FrameRateConverter::Plan plan =
        frame ? conv.frame(at, frame_ticks(ost, ist, frame), ost->sync_opts, ost->frame_number, room)
              : conv.end(ost->sync_opts, room);
    report_plan(ost, plan);
    ost->sync_opts = plan.next_pts;

    AVFrame* last = ost->out.last_frame.get();
    if (plan.previous_dropped) {
        e.drop_frames++;
        av_log(nullptr, AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n",
               ost->frame_number, ost->st->index, last ? last->pts : AV_NOPTS_VALUE);
    }
    if (plan.too_many) {
        av_log(nullptr, AV_LOG_ERROR, "%d frame duplication too large, skipping\n", (int)(plan.sends - 1));
        e.drop_frames++;
        return;
    }
    if (plan.duplicates > 0) {
        e.dup_frames += plan.duplicates;
        av_log(nullptr, AV_LOG_VERBOSE, "*** %d dup!\n", (int)(plan.sends - 1));
        if (e.dup_frames > e.dup_warning) {
            av_log(nullptr, AV_LOG_WARNING, "More than %d frames duplicated\n", (int)e.dup_warning);
            e.dup_warning *= 10;
        }
    }

    for (int64_t k = 0; k < plan.sends; k++) {
        AVFrame* pic = (k < plan.previous_sends && last) ? last : frame;
        if (!pic || !send_picture(of, ost, pic, k == 0))
            return;
    }
    // the frame is kept for the copies the next one may need
    if (!frame) {
        ost->out.last_frame.reset();
        return;
    }
    if (!last) {
        ost->out.last_frame.reset(av_frame_alloc());
        last = ost->out.last_frame.get();
    }
    if (last) {
        av_frame_unref(last);
        av_frame_ref(last, frame);
    }
}

void encode_audio_frame(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    retime_for_encoder(of, ost, frame);
    if (!check_recording_time(ost))
        return;
    if (frame->pts == AV_NOPTS_VALUE || e.audio_sync_method < 0)
        frame->pts = ost->sync_opts;
    ost->sync_opts = frame->pts + frame->nb_samples;
    ost->samples_encoded += frame->nb_samples;
    ost->frames_encoded++;
    if (e.debug_ts)
        trace_to_encoder(enc, frame, "audio");
    update_benchmark(nullptr);
    int ret = avcodec_send_frame(enc, frame);
    update_benchmark("encode_audio %d.%d", ost->file_index, ost->index);
    if (ret >= 0)
        ret = collect_packets(of, ost, "encode_audio", false);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Audio encoding failed\n");
        fatal();
    }
}

int drain_encoder(OutputFile* of, OutputStream* ost) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
    const char* kind = video ? "video" : "audio";
    AVPacket* pkt = ost->pkt;
    for (;;) {
        av_packet_unref(pkt);
        int ret;
        while ((ret = avcodec_receive_packet(enc, pkt)) == AVERROR(EAGAIN)) {
            update_benchmark(nullptr);
            ret = avcodec_send_frame(enc, nullptr);
            update_benchmark("flush_%s %d.%d", kind, ost->file_index, ost->index);
            if (ret < 0)
                break;
        }
        if (ret < 0 && ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", kind, av_err(ret));
            return fatal();
        }
        if (ost->logfile && enc->stats_out)
            fprintf(ost->logfile, "%s", enc->stats_out);
        if (ret == AVERROR_EOF) {
            output_packet(of, pkt, ost, 1);  // and whatever the bitstream filters still hold
            return 0;
        }
        if (ost->finished & MUXER_FINISHED)
            continue;
        if (e.debug_ts)
            trace_encoded(enc, pkt);
        av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
        if (e.debug_ts)
            trace_encoded(enc, pkt);
        const int size = pkt->size;
        output_packet(of, pkt, ost, 0);
        update_benchmark("flush_%s %d.%d", kind, ost->file_index, ost->index);
        if (video && !e.vstats_filename.empty())
            write_video_stats(ost, size);
    }
}

int check_recording_time(OutputStream* ost) {
    const OutputFile* of = engine().output_files[ost->file_index].get();
    if (of->recording_time == INT64_MAX)
        return 1;
    if (av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of->recording_time,
                      AV_TIME_BASE_Q) < 0)
        return 1;
    close_output_stream(ost);
    return 0;
}

void close_output_stream(OutputStream* ost) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    ost->finished |= ENCODER_FINISHED;
    if (!of->shortest)
        return;
    // -shortest: the file ends where its first stream ended
    const int64_t end =
        av_rescale_q(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, AV_TIME_BASE_Q);
    of->recording_time = std::min(of->recording_time, end);
}

void finish_output_stream(OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    // a copy's bitstream filters may still hold packets of the input that just ended
    if (ost->stream_copy && ost->initialized && !(ost->finished & MUXER_FINISHED))
        output_packet(of, ost->pkt, ost, 1);
    const int done = ENCODER_FINISHED | MUXER_FINISHED;
    ost->finished = done;
    if (!of->shortest)
        return;
    // -shortest: the file ends where this copy ended; streams still behind run on to that time.
    if (ost->stream_copy && ost->copy_end != INT64_MIN) {
        of->recording_time = std::min(of->recording_time, ost->copy_end);
        return;
    }
    for (unsigned k = 0; k < of->ctx->nb_streams; k++)
        e.output_streams[of->ost_index + k]->finished = done;
}
