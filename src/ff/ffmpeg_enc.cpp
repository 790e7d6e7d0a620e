// Encoding: encoder set-up from the first filtered frame, frame-rate conversion, forced key frames,
// video and audio encoding, taking frames from the filter graphs, flushing encoders.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/bprint.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- encoder set-up -----------------------------------------------------------------------------------

static void set_encoder_id(OutputFile* of, OutputStream* ost) {
    // An encoder tag already in the stream metadata is kept as it is; otherwise one is built from
    // the library ident and the encoder's name.
    if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0))
        return;
    // Starts from the flags already on the encoder context, then folds in any "fflags" given for
    // the file and any "flags" given for the encoder, evaluated by the option system so that
    // strings such as "+bitexact" are understood.
    int format_flags = 0, codec_flags = ost->enc_ctx->flags;
    const AVDictionaryEntry* e = av_dict_get(of->opts, "fflags", nullptr, 0);
    if (e) {
        const AVOption* o = av_opt_find(of->ctx, "fflags", nullptr, 0, 0);
        if (o)
            av_opt_eval_flags(of->ctx, o, e->value, &format_flags);
    }
    e = av_dict_get(ost->encoder_opts, "flags", nullptr, 0);
    if (e) {
        const AVOption* o = av_opt_find(ost->enc_ctx, "flags", nullptr, 0, 0);
        if (o)
            av_opt_eval_flags(ost->enc_ctx, o, e->value, &codec_flags);
    }
    // Bit-exact mode from any of the three sources gives the tag without the library version, so
    // the output bytes do not depend on the library build.
    bool bitexact = (format_flags & AVFMT_FLAG_BITEXACT) || (of->ctx->flags & AVFMT_FLAG_BITEXACT) ||
                    (codec_flags & AV_CODEC_FLAG_BITEXACT);
    std::string id = bitexact ? "Lavc " : LIBAVCODEC_IDENT " ";
    id += ost->enc->name;
    // DONT_OVERWRITE keeps any tag set meanwhile, in line with the early return at the top.
    av_dict_set(&ost->st->metadata, "encoder", id.c_str(), AV_DICT_DONT_OVERWRITE);
}

// Turns a comma-separated list of times into a sorted list of pts in the encoder time base. An
// item beginning with "chapters" gives one time per chapter of the output file, shifted by the
// optional offset after the word. For example, "chapters-0.2" with chapters at 0 s and 10 s and an
// encoder time base of 1/25 gives -5 and 245. Returns AVERROR(EINVAL) on the first item parse_time
// rejects, leaving the stream's old list untouched.
static int parse_forced_key_frames(const std::string& kf, OutputStream* ost, AVCodecContext* avctx) {
    Engine& e = engine();
    std::vector<int64_t> pts;
    size_t pos = 0;
    // Each pass takes the text up to the next comma. The loop ends only after the item that has no
    // comma after it.
    while (pos <= kf.size()) {
        size_t comma = kf.find(',', pos);
        std::string p = kf.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // rfind with position 0 is a prefix test. The 8 characters of "chapters" are skipped, and
        // any text after them is read as the offset.
        if (p.rfind("chapters", 0) == 0) {
            AVFormatContext* avf = e.output_files[ost->file_index]->ctx;
            int64_t t = 0;
            if (p.size() > 8 && parse_time("force_key_frames", p.c_str() + 8, 1, &t) < 0)
                return AVERROR(EINVAL);
            // The offset comes in AV_TIME_BASE units and is moved to the encoder time base once,
            // before it is added to each chapter start.
            t = av_rescale_q(t, AV_TIME_BASE_Q, avctx->time_base);
            for (unsigned j = 0; j < avf->nb_chapters; j++) {
                AVChapter* c = avf->chapters[j];
                pts.push_back(av_rescale_q(c->start, c->time_base, avctx->time_base) + t);
            }
        } else {
            int64_t t = 0;
            if (parse_time("force_key_frames", p.c_str(), 1, &t) < 0)
                return AVERROR(EINVAL);
            pts.push_back(av_rescale_q(t, AV_TIME_BASE_Q, avctx->time_base));
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    // The list is sorted so that do_video_out can walk it with one index, forcing one key frame
    // each time a frame's pts reaches the next entry. Because only one entry is used per frame, a
    // time listed twice also forces the frame after it.
    std::sort(pts.begin(), pts.end());
    ost->forced_kf_pts = pts;
    ost->forced_kf_index = 0;
    return 0;
}

// Picks the encoder time base. A positive enc_timebase is used as it is. A negative one means the
// input stream's time base, and falls back to the default with a warning when there is no input
// stream. Zero takes the default directly.
static void init_encoder_time_base(OutputStream* ost, AVRational default_time_base) {
    InputStream* ist = get_input_stream(ost);
    AVCodecContext* enc_ctx = ost->enc_ctx;
    if (ost->enc_timebase.num > 0) {
        enc_ctx->time_base = ost->enc_timebase;
        return;
    }
    if (ost->enc_timebase.num < 0) {
        if (ist) {
            enc_ctx->time_base = ist->st->time_base;
            return;
        }
        av_log(ost->enc_ctx, AV_LOG_WARNING, "Input stream data not available, using default time base\n");
    }
    enc_ctx->time_base = default_time_base;
}

// Names the force_key_frames expression may use. n counts frames seen, n_forced counts frames
// forced so far, prev_forced_n and prev_forced_t give the count and time of the last forced frame,
// and t is the current frame's time in seconds from the first pts.
static const char* const forced_keyframes_const_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t",
                                                           "t", nullptr};
// Indexes into forced_keyframes_expr_const_values. av_expr_eval binds values to names by position,
// so this must stay in the same order as the names above.
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

// Fills the encoder context from the filter graph's sink and, for video, from the first filtered
// frame. frame may be null, in which case the colour and field settings are not taken from a
// frame. Returns 0, or a negative error from the channel layout or key-frame set-up.
int init_output_stream_encode(OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    InputStream* ist = get_input_stream(ost);
    AVCodecContext* enc_ctx = ost->enc_ctx;
    AVCodecContext* dec_ctx = ist ? ist->dec_ctx : nullptr;
    OutputFile* of = e.output_files[ost->file_index].get();
    AVFormatContext* oc = of->ctx;

    set_encoder_id(of, ost);

    // A stream made by a complex graph has no disposition of its own; see choose_default_streams.
    if (ist) {
        // The stream's disposition is copied only when there is a single input stream behind the
        // output.
        ost->st->disposition = ist->st->disposition;
        if (dec_ctx)
            enc_ctx->chroma_sample_location = dec_ctx->chroma_sample_location;
    }

    AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;
    if (enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        // The video rate comes from the first source with a nonzero numerator: the user's -r, then
        // the sink, then the decoder's frame rate, then the stream's r_frame_rate, then 25 fps.
        // The last three are tried only when there is an input stream.
        if (!ost->frame_rate.num && sink)
            ost->frame_rate = av_buffersink_get_frame_rate(sink);
        if (ist && !ost->frame_rate.num)
            ost->frame_rate = ist->framerate;
        if (ist && !ost->frame_rate.num)
            ost->frame_rate = ist->st->r_frame_rate;
        if (ist && !ost->frame_rate.num) {
            ost->frame_rate = AVRational{25, 1};
            av_log(nullptr, AV_LOG_WARNING,
                   "No information about the input framerate is available. Falling back to a default value "
                   "of 25fps "
                   "for output stream #%d:%d. Use the -r option if you want a different framerate.\n",
                   ost->file_index, ost->index);
        }
        // -fpsmax caps the rate found above
        if (ost->max_frame_rate.num &&
            (av_q2d(ost->frame_rate) > av_q2d(ost->max_frame_rate) || !ost->frame_rate.den))
            ost->frame_rate = ost->max_frame_rate;
        // Encoders with a fixed list of rates get the nearest listed one unless the rate was
        // forced. For example, 30/1 against a list of 24/1 and 25/1 becomes 25/1.
        if (ost->enc->supported_framerates && !ost->force_fps) {
            int idx = av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates);
            ost->frame_rate = ost->enc->supported_framerates[idx];
        }
        // The fraction is reduced, approximating it if needed, so that its numerator and
        // denominator are both at most 65535.
        if (enc_ctx->codec_id == AV_CODEC_ID_MPEG4)
            av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num, ost->frame_rate.den,
                      65535);
    }

    switch (enc_ctx->codec_type) {
        case AVMEDIA_TYPE_AUDIO: {
            // The audio format, rate and layout all come from the sink, as the graph has already
            // converted to them.
            enc_ctx->sample_fmt = (AVSampleFormat)av_buffersink_get_format(sink);
            // The raw bit depth is capped at the size of the chosen sample format. For example, a
            // 24-bit source encoded from s16 gives min(24, 16) = 16.
            if (dec_ctx)
                enc_ctx->bits_per_raw_sample =
                    FFMIN(dec_ctx->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
            enc_ctx->sample_rate = av_buffersink_get_sample_rate(sink);
            // Any layout already set is cleared, so the sink's layout replaces it entirely.
            av_channel_layout_uninit(&enc_ctx->ch_layout);
            int ret = av_buffersink_get_ch_layout(sink, &enc_ctx->ch_layout);
            if (ret < 0)
                return ret;
            // By default one tick is one sample, for example 1/48000. do_audio_out then advances
            // sync_opts by nb_samples per frame.
            init_encoder_time_base(ost, av_make_q(1, enc_ctx->sample_rate));
            break;
        }
        case AVMEDIA_TYPE_VIDEO: {
            // By default one tick is one output frame; for example, 25/1 gives 1/25. A rate of 0/1
            // inverts to 1/0, and the check below then falls back to the sink's time base.
            init_encoder_time_base(ost, av_inv_q(ost->frame_rate));
            if (!(enc_ctx->time_base.num && enc_ctx->time_base.den))
                enc_ctx->time_base = av_buffersink_get_time_base(sink);
            // A tick shorter than 1 ms under constant-rate sync would make the rate conversion in
            // do_video_out emit one frame per tick, so a warning is given.
            if (av_q2d(enc_ctx->time_base) < 0.001 && ost->vsync_method != VSYNC_PASSTHROUGH &&
                (ost->vsync_method == VSYNC_CFR || ost->vsync_method == VSYNC_VSCFR ||
                 (ost->vsync_method == VSYNC_AUTO && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
                av_log(oc, AV_LOG_WARNING,
                       "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider "
                       "specifying a "
                       "lower framerate, a different muxer or -vsync 2\n");
            enc_ctx->width = av_buffersink_get_w(sink);
            enc_ctx->height = av_buffersink_get_h(sink);
            // frame_aspect_ratio is a display aspect and is turned into a sample aspect by
            // multiplying by height/width. For example, 16:9 at 1440x1080 gives 16/9 * 1080/1440 =
            // 4/3. The same value goes to the stream.
            enc_ctx->sample_aspect_ratio = ost->st->sample_aspect_ratio =
                ost->frame_aspect_ratio.num
                    ? av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width})
                    : av_buffersink_get_sample_aspect_ratio(sink);
            enc_ctx->pix_fmt = (AVPixelFormat)av_buffersink_get_format(sink);
            if (dec_ctx)
                enc_ctx->bits_per_raw_sample =
                    FFMIN(dec_ctx->bits_per_raw_sample, av_pix_fmt_desc_get(enc_ctx->pix_fmt)->comp[0].depth);
            // Colour properties are taken from the first frame only; later frames do not change
            // them.
            if (frame) {
                enc_ctx->color_range = frame->color_range;
                enc_ctx->color_primaries = frame->color_primaries;
                enc_ctx->color_trc = frame->color_trc;
                enc_ctx->colorspace = frame->colorspace;
                enc_ctx->chroma_sample_location = frame->chroma_location;
            }
            enc_ctx->framerate = ost->frame_rate;
            ost->st->avg_frame_rate = ost->frame_rate;
            // If the size or pixel format differs from the decoder's, the depth set above no
            // longer applies and is replaced by the engine-wide frame_bits_per_raw_sample.
            if (!dec_ctx || enc_ctx->width != dec_ctx->width || enc_ctx->height != dec_ctx->height ||
                enc_ctx->pix_fmt != dec_ctx->pix_fmt)
                enc_ctx->bits_per_raw_sample = e.frame_bits_per_raw_sample;
            // top_field_first is -1 when unset, 0 for bottom-first, 1 for top-first. A frame
            // passed in overrides this in the block below.
            if (ost->top_field_first == 0)
                enc_ctx->field_order = AV_FIELD_BB;
            else if (ost->top_field_first == 1)
                enc_ctx->field_order = AV_FIELD_TT;
            // When encoding interlaced, the user's field order is written into the frame, so the
            // field order chosen below follows it.
            if (frame && (enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) &&
                ost->top_field_first >= 0)
                frame->top_field_first = !!ost->top_field_first;
            // MJPEG gets TT/BB and other codecs TB/BT, taken from the frame's top_field_first. A
            // non-interlaced frame marks the stream progressive.
            if (frame && frame->interlaced_frame) {
                if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
                    enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
                else
                    enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
            } else if (frame) {
                enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
            }

            // There are three forms. "expr:" is compiled once here and evaluated per frame. A
            // "source" prefix is handled per frame in do_video_out and needs nothing here.
            // Anything else is a list of times.
            if (!ost->forced_keyframes.empty()) {
                if (ost->forced_keyframes.rfind("expr:", 0) == 0) {
                    int ret = av_expr_parse(&ost->forced_keyframes_pexpr, ost->forced_keyframes.c_str() + 5,
                                            forced_keyframes_const_names, nullptr, nullptr, nullptr, nullptr,
                                            0, nullptr);
                    if (ret < 0) {
                        av_log(nullptr, AV_LOG_ERROR, "Invalid force_key_frames expression '%s'\n",
                               ost->forced_keyframes.c_str() + 5);
                        return ret;
                    }
                    ost->forced_keyframes_expr_const_values[FKF_N] = 0;
                    ost->forced_keyframes_expr_const_values[FKF_N_FORCED] = 0;
                    // NAN marks that no frame has been forced yet, so an expression can tell the
                    // first forced frame apart.
                    ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_N] = NAN;
                    ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_T] = NAN;
                } else if (ost->forced_keyframes.rfind("source", 0) != 0) {
                    // The list is converted with enc_ctx->time_base, so it must come after the
                    // time base is set above.
                    int ret = parse_forced_key_frames(ost->forced_keyframes, ost, ost->enc_ctx);
                    if (ret < 0)
                        return ret;
                }
            }
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE:
            // Subtitles use microsecond timestamps. Their canvas size is taken from the input
            // stream when the encoder has none.
            enc_ctx->time_base = AV_TIME_BASE_Q;
            if (!enc_ctx->width && ist) {
                enc_ctx->width = ist->st->codecpar->width;
                enc_ctx->height = ist->st->codecpar->height;
            }
            break;
        default:
            break;
    }
    // Packets are rescaled from the encoder time base to mux_timebase before they reach
    // output_packet.
    ost->mux_timebase = enc_ctx->time_base;
    return 0;
}

// ---- encoding ---------------------------------------------------------------------------------------

int check_recording_time(OutputStream* ost) {
    // Returns 1 while the stream is still within the file's -t limit. Otherwise it closes the
    // stream and returns 0. For example, with time base 1/25, first_pts 0 and a limit of 2,000,000
    // µs, the stream stops when sync_opts reaches 50.
    OutputFile* of = engine().output_files[ost->file_index].get();
    if (of->recording_time != INT64_MAX &&
        av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of->recording_time,
                      AV_TIME_BASE_Q) >= 0) {
        close_output_stream(ost);
        return 0;
    }
    return 1;
}

// Marks only the encoder side as finished. With -shortest, the file's recording_time is lowered to
// this stream's end, so check_recording_time stops the other streams there too. For example,
// sync_opts 50 at 1/25 gives 2,000,000 µs.
void close_output_stream(OutputStream* ost) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    ost->finished |= ENCODER_FINISHED;
    if (of->shortest) {
        int64_t end = av_rescale_q(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, AV_TIME_BASE_Q);
        of->recording_time = FFMIN(of->recording_time, end);
    }
}

// Marks the stream finished for both encoder and muxer. With -shortest, every stream of the file
// is marked too; they are found at ost_index onwards in output_streams.
void finish_output_stream(OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    // a copy's bitstream filters may still hold packets of the input that just ended
    if (ost->stream_copy && ost->initialized && !(ost->finished & MUXER_FINISHED))
        output_packet(of, ost->pkt, ost, 1);
    ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
    if (of->shortest) {
        for (unsigned i = 0; i < of->ctx->nb_streams; i++)
            e.output_streams[of->ost_index + i]->finished = ENCODER_FINISHED | MUXER_FINISHED;
    }
}

// -debug_ts: a frame out of the filter graph in the encoder's time base ("NULL" for the final flush).
static void log_filtered_frame(AVCodecContext* enc, const AVFrame* frame, double float_pts) {
    // Only logs, and only with -debug_ts. A null frame prints "NULL" for both times.
    if (!engine().debug_ts)
        return;
    av_log(nullptr, AV_LOG_INFO, "filter -> pts:%s pts_time:%s exact:%f time_base:%d/%d\n",
           frame ? ts2str(frame->pts) : "NULL", frame ? ts2timestr(frame->pts, &enc->time_base) : "NULL",
           float_pts, enc->time_base.num, enc->time_base.den);
}

// Converts a filtered frame's timestamp to the encoder time base; returns it with extra precision.
static double adjust_frame_pts_to_encoder_tb(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    // Without a frame, a pts or a sink, AV_NOPTS_VALUE is returned as a double and frame->pts is
    // left as it was.
    double float_pts = AV_NOPTS_VALUE;
    AVCodecContext* enc = ost->enc_ctx;
    if (!frame || frame->pts == AV_NOPTS_VALUE || !ost->filter || !ost->filter->filter) {
        log_filtered_frame(enc, frame, float_pts);
        return float_pts;
    }
    AVFilterContext* filter = ost->filter->filter;
    // Output timestamps are made relative to the output file's start time, or to 0 when none is
    // set.
    int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
    AVRational filter_tb = av_buffersink_get_time_base(filter);
    AVRational tb = enc->time_base;
    // The denominator is widened to about 2^29 to keep fractions of a tick, up to 16 extra bits.
    // For example, 1/25 has av_log2 of 4, so the shift is 25, clipped to 16, which gives steps of
    // 1/65536 of a tick. For 1/1000000, av_log2 is 19, so the shift is 10.
    int extra_bits = av_clip(29 - av_log2(tb.den), 0, 16);
    tb.den <<= extra_bits;
    float_pts = av_rescale_q(frame->pts, filter_tb, tb) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb);
    float_pts /= 1 << extra_bits;
    // Avoid exact midpoints to reduce the chance of rounding differences.
    float_pts += FFSIGN(float_pts) * 1.0 / (1 << 17);
    // The integer pts is converted separately and is what the encoder gets. The fractional value
    // is only used for rate conversion in do_video_out.
    frame->pts = av_rescale_q(frame->pts, filter_tb, enc->time_base) -
                 av_rescale_q(start_time, AV_TIME_BASE_Q, enc->time_base);
    log_filtered_frame(enc, frame, float_pts);
    return float_pts;
}

// -debug_ts: a packet as the encoder returned it.
static void log_encoder_packet(AVCodecContext* enc, const AVPacket* pkt) {
    if (!engine().debug_ts)
        return;
    av_log(nullptr, AV_LOG_INFO,
           "encoder -> type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s\n",
           av_get_media_type_string(enc->codec_type), ts2str(pkt->pts), ts2timestr(pkt->pts, &enc->time_base),
           ts2str(pkt->dts), ts2timestr(pkt->dts, &enc->time_base), ts2str(pkt->duration),
           ts2timestr(pkt->duration, &enc->time_base));
}

static void do_video_stats(OutputStream* ost, int frame_size) {
    Engine& e = engine();
    // The stats file is opened on first use and kept open in the engine. Failing to open it is
    // fatal.
    if (!e.vstats_file) {
        e.vstats_file = fopen(e.vstats_filename.c_str(), "w");
        if (!e.vstats_file) {
            perror("fopen");
            fatal();
            return;
        }
    }
    AVCodecContext* enc = ost->enc_ctx;
    // Only video streams are written to the stats file.
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    // The line describes the packet just written: its number counts the packets before it, and the
    // stream size is the size before it.
    int frame_number = (int)ost->st->nb_frames - 1;
    int64_t data_size = ost->data_size - frame_size;
    if (e.vstats_version <= 1)
        fprintf(e.vstats_file, "frame= %5d q= %2.1f ", frame_number, ost->quality / (float)FF_QP2LAMBDA);
    else
        fprintf(e.vstats_file, "out= %2d st= %2d frame= %5d q= %2.1f ", ost->file_index, ost->index,
                frame_number, ost->quality / (float)FF_QP2LAMBDA);
    // PSNR is computed from the encoder's sum of squared errors over all luma samples at 8-bit
    // peak. For example, an error of width*height*255²/1000 gives 30 dB.
    if (ost->error[0] >= 0 && (enc->flags & AV_CODEC_FLAG_PSNR))
        fprintf(e.vstats_file, "PSNR= %6.2f ",
                -10.0 * log10(ost->error[0] / (enc->width * enc->height * 255.0 * 255.0)));
    fprintf(e.vstats_file, "f_size= %6d ", frame_size);
    // The stream's end time in seconds is floored at 0.01 s, so the average bitrate never divides
    // by zero.
    double ti1 = av_stream_get_end_pts(ost->st) * av_q2d(ost->st->time_base);
    if (ti1 < 0.01)
        ti1 = 0.01;
    // The instant bitrate treats the packet as lasting one encoder tick. For example, 5000 bytes
    // at 1/25 gives 40000*25/1000 = 1000 kbit/s.
    double bitrate = (frame_size * 8) / av_q2d(enc->time_base) / 1000.0;
    double avg_bitrate = (double)(data_size * 8) / ti1 / 1000.0;
    fprintf(e.vstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            (double)data_size / 1024, ti1, bitrate, avg_bitrate);
    fprintf(e.vstats_file, "type= %c\n", av_get_picture_type_char((AVPictureType)ost->pict_type));
}

// Median of three. For example, mid_pred(0, 2, 1): min(0,2) = 0, max(0,2) = 2, min(2,1) = 1, and
// max(0,1) = 1.
static int mid_pred(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Rate conversion for one filtered frame, or for the flush when next_picture is null. It decides
// how many output slots the frame fills: nb0_frames copies of the previous frame first, then the
// current frame for the rest. Each slot is sent to the encoder with pts sync_opts, and sync_opts
// then advances by one. The current frame is kept as last_frame for later duplication.
static void do_video_out(OutputFile* of, OutputStream* ost, AVFrame* next_picture) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    InputStream* ist = get_input_stream(ost);

    // The encoder is set up from the first frame it gets. If set-up fails, nothing is encoded.
    if (init_output_stream_wrapper(ost, next_picture, 1) < 0)
        return;
    double sync_ipts = adjust_frame_pts_to_encoder_tb(of, ost, next_picture);

    // Duration is measured in encoder ticks. For example, a sink rate of 25 with a time base of
    // 1/25 gives 1.0, and 0/0 leaves it at 0.
    AVRational frame_rate = av_buffersink_get_frame_rate(ost->filter->filter);
    double duration = 0;
    if (frame_rate.num > 0 && frame_rate.den > 0)
        duration = 1 / (av_q2d(frame_rate) * av_q2d(enc->time_base));
    // Once the input has shown timestamps, the duration is capped at one output frame.
    if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost->frame_rate.num)
        duration = FFMIN(duration, 1 / (av_q2d(ost->frame_rate) * av_q2d(enc->time_base)));
    bool user_filters = ost->avfilter != "null" || !filtergraph_is_simple(ost->filter->graph);
    // Without user filtering, the frame's own packet duration is used when it rounds to at least
    // one tick. For example, 3600 in 1/90000 at 1/25 gives 0.04/0.04 = 1.
    if (!user_filters && next_picture && ist &&
        lrintf(next_picture->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base)) > 0)
        duration = lrintf(next_picture->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base));

    int64_t nb_frames, nb0_frames;
    // A flush has no new frame, so it repeats the median of the last three copy counts. This makes
    // the tail follow the recent duplication pattern.
    if (!next_picture) {
        // flushing: repeat the recent duplication pattern
        nb0_frames = nb_frames =
            mid_pred(ost->last_nb0_frames[0], ost->last_nb0_frames[1], ost->last_nb0_frames[2]);
    } else {
        double delta0 =
            sync_ipts - ost->sync_opts;  // drift between the input frame and where it falls in the output
        // delta is how far the end of this frame lies past the next output slot.
        double delta = delta0 + duration;
        nb0_frames = 0;  // copies of the previous frame
        nb_frames = 1;

        int format_video_sync = ost->vsync_method;
        // Auto picks variable rate for avi, and for muxers that allow variable fps. Of those,
        // muxers without timestamps get passthrough. All others get constant rate.
        if (format_video_sync == VSYNC_AUTO) {
            if (!strcmp(of->ctx->oformat->name, "avi")) {
                format_video_sync = VSYNC_VFR;
            } else {
                format_video_sync =
                    (of->ctx->oformat->flags & AVFMT_VARIABLE_FPS)
                        ? ((of->ctx->oformat->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR)
                        : VSYNC_CFR;
            }
            // Constant rate becomes VSCFR when the input file has one stream and no -itsoffset, or
            // with -copyts. VSCFR differs only for the first frame, in the case below.
            if (ist && format_video_sync == VSYNC_CFR &&
                e.input_files[ist->file_index]->ctx->nb_streams == 1 &&
                e.input_files[ist->file_index]->input_ts_offset == 0)
                format_video_sync = VSYNC_VSCFR;
            if (format_video_sync == VSYNC_CFR && e.copy_ts)
                format_video_sync = VSYNC_VSCFR;
        }
        ost->is_cfr = (format_video_sync == VSYNC_CFR || format_video_sync == VSYNC_VSCFR);

        // A frame that starts before the next slot but ends after it has its start clipped to the
        // slot. For example, delta0 -0.3 with duration 1 gives duration 0.7, delta0 0, and delta
        // still 0.7.
        if (delta0 < 0 && delta > 0 && format_video_sync != VSYNC_PASSTHROUGH &&
            format_video_sync != VSYNC_DROP) {
            if (delta0 < -0.6)
                av_log(nullptr, AV_LOG_VERBOSE, "Past duration %f too large\n", -delta0);
            else
                av_log(nullptr, AV_LOG_DEBUG, "Clipping frame in rate conversion by %f\n", -delta0);
            sync_ipts = ost->sync_opts;
            duration += delta0;
            delta0 = 0;
        }

        switch (format_video_sync) {
            case VSYNC_VSCFR:
                // A late first frame does not fill the gap with duplicates; the output jumps to it
                // instead. For example, a first frame at 3.0 gives nb_frames 1 and sync_opts 3.
                if (ost->frame_number == 0 && delta0 >= 0.5) {
                    av_log(nullptr, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", (int)lrintf(delta0));
                    delta = duration;
                    delta0 = 0;
                    ost->sync_opts = llrint(sync_ipts);
                }
                [[fallthrough]];
            case VSYNC_CFR:
                // Constant rate drops a frame that ends below -frame_drop_threshold (after the
                // first frame) or 1.1 slots early, and duplicates one that ends more than 1.1
                // slots late. For example, sync_opts 10 and sync_ipts 12.0 with duration 1 give
                // delta0 2, delta 3, nb_frames 3 and nb0_frames llrintf(1.4) = 1. So the previous
                // frame fills slot 10 and this one fills slots 11 and 12.
                if (e.frame_drop_threshold && delta < e.frame_drop_threshold && ost->frame_number)
                    nb_frames = 0;
                else if (delta < -1.1)
                    nb_frames = 0;
                else if (delta > 1.1) {
                    nb_frames = lrintf(delta);
                    if (delta0 > 1.1)
                        nb0_frames = llrintf(delta0 - 0.6);
                }
                break;
            case VSYNC_VFR:
                // Variable rate only drops frames that end 0.6 slots early. A frame more than 0.6
                // slots late moves sync_opts to its own time instead of being duplicated.
                if (delta <= -0.6)
                    nb_frames = 0;
                else if (delta > 0.6)
                    ost->sync_opts = llrint(sync_ipts);
                break;
            case VSYNC_DROP:
            case VSYNC_PASSTHROUGH:
                // These methods keep each frame at its own rounded timestamp.
                ost->sync_opts = llrint(sync_ipts);
                break;
            default:
                break;
        }
    }

    // The count is limited so that -frames is not exceeded, and the copies never outnumber all
    // frames.
    nb_frames = FFMIN(nb_frames, ost->max_frames - ost->frame_number);
    nb0_frames = FFMIN(nb0_frames, nb_frames);
    // A history of the last three copy counts, used by mid_pred when flushing.
    ost->last_nb0_frames[2] = ost->last_nb0_frames[1];
    ost->last_nb0_frames[1] = ost->last_nb0_frames[0];
    ost->last_nb0_frames[0] = (int)nb0_frames;

    // The previous frame was never sent (last_dropped), and no copy of it goes out now, so it is
    // counted as dropped.
    if (nb0_frames == 0 && ost->last_dropped) {
        e.drop_frames++;
        av_log(nullptr, AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n",
               ost->frame_number, ost->st->index, ost->last_frame ? ost->last_frame->pts : AV_NOPTS_VALUE);
    }
    // The expected sends are one for the current frame, if it goes out, and one for the previous
    // frame, if it goes out now for the first time. Anything beyond that counts as duplication. In
    // the example above, 3 > 0 + 1, so dup_frames grows by 2.
    if (nb_frames > (nb0_frames && ost->last_dropped) + (nb_frames > nb0_frames)) {
        // A gap this large is treated as a timestamp error. The whole frame is skipped and counted
        // as dropped.
        if (nb_frames > e.dts_error_threshold * 30) {
            av_log(nullptr, AV_LOG_ERROR, "%d frame duplication too large, skipping\n", (int)(nb_frames - 1));
            e.drop_frames++;
            return;
        }
        e.dup_frames += nb_frames - (nb0_frames && ost->last_dropped) - (nb_frames > nb0_frames);
        av_log(nullptr, AV_LOG_VERBOSE, "*** %d dup!\n", (int)(nb_frames - 1));
        // The warning limit grows tenfold each time, so the warning repeats at ever larger counts.
        if (e.dup_frames > e.dup_warning) {
            av_log(nullptr, AV_LOG_WARNING, "More than %d frames duplicated\n", (int)e.dup_warning);
            e.dup_warning *= 10;
        }
    }
    // Set when only copies of the old frame, or nothing, went out for a real frame.
    ost->last_dropped = nb_frames == nb0_frames && next_picture;

    AVPacket* pkt = ost->pkt;
    for (int64_t i = 0; i < nb_frames; i++) {
        // Copy slots use the previous frame when there is one. Otherwise the current frame is
        // used. If both are null, as in a flush with no earlier frame, nothing is sent.
        AVFrame* in_picture = (i < nb0_frames && ost->last_frame) ? ost->last_frame : next_picture;
        if (!in_picture)
            return;
        // The same AVFrame may be sent several times in this loop, each time with the next slot's
        // pts.
        in_picture->pts = ost->sync_opts;
        if (!check_recording_time(ost))
            return;
        in_picture->quality = enc->global_quality;
        in_picture->pict_type = AV_PICTURE_TYPE_NONE;

        // Expression time t is measured from the first pts the stream sends.
        if (ost->kf_ref_pts == AV_NOPTS_VALUE && in_picture->pts != AV_NOPTS_VALUE)
            ost->kf_ref_pts = in_picture->pts;
        double pts_time = in_picture->pts != AV_NOPTS_VALUE
                              ? (in_picture->pts - ost->kf_ref_pts) * av_q2d(enc->time_base)
                              : NAN;
        bool forced_keyframe = false;
        // At most one rule applies per frame. The time list is checked first, then the expression,
        // then "source".
        if (ost->forced_kf_index < ost->forced_kf_pts.size() &&
            in_picture->pts >= ost->forced_kf_pts[ost->forced_kf_index]) {
            ost->forced_kf_index++;
            forced_keyframe = true;
        } else if (ost->forced_keyframes_pexpr) {
            double* v = ost->forced_keyframes_expr_const_values;
            v[FKF_T] = pts_time;
            double res = av_expr_eval(ost->forced_keyframes_pexpr, v, nullptr);
            if (res) {
                forced_keyframe = true;
                v[FKF_PREV_FORCED_N] = v[FKF_N];
                v[FKF_PREV_FORCED_T] = v[FKF_T];
                v[FKF_N_FORCED] += 1;
            }
            v[FKF_N] += 1;
        } else if (ost->forced_keyframes.rfind("source", 0) == 0 && !ost->forced_keyframes.empty() &&
                   in_picture->key_frame == 1 && !i) {
            forced_keyframe = true;
        }
        if (forced_keyframe) {
            in_picture->pict_type = AV_PICTURE_TYPE_I;
            av_log(nullptr, AV_LOG_DEBUG, "Forced keyframe at time %f\n", pts_time);
        }

        if (e.debug_ts)
            av_log(nullptr, AV_LOG_INFO,
                   "encoder <- type:video frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
                   ts2str(in_picture->pts), ts2timestr(in_picture->pts, &enc->time_base), enc->time_base.num,
                   enc->time_base.den);

        ost->frames_encoded++;
        update_benchmark(nullptr);
        // The frame is sent, then every packet the encoder has ready is drained. EAGAIN from
        // receive means it needs more input.
        int ret = avcodec_send_frame(enc, in_picture);
        update_benchmark("encode_video %d.%d", ost->file_index, ost->index);
        if (ret < 0)
            goto error;
        // Closed captions must not be duplicated with the frame.
        av_frame_remove_side_data(in_picture, AV_FRAME_DATA_A53_CC);
        for (;;) {
            av_packet_unref(pkt);
            ret = avcodec_receive_packet(enc, pkt);
            if (ret == AVERROR(EAGAIN))
                break;
            if (ret < 0)
                goto error;
            log_encoder_packet(enc, pkt);
            // Encoders without delay that return no pts get the current slot, since their packet
            // belongs to the frame just sent.
            if (pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
                pkt->pts = ost->sync_opts;
            av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
            // logged again once in the muxing time base, its times still read in the encoder's
            log_encoder_packet(enc, pkt);
            // The size is recorded before the packet is handed on, for the statistics below.
            int frame_size = pkt->size;
            output_packet(of, pkt, ost, 0);
            update_benchmark("encode_video %d.%d", ost->file_index, ost->index);
            // Two-pass statistics from the encoder are appended to the pass log for each packet.
            if (ost->logfile && enc->stats_out)
                fprintf(ost->logfile, "%s", enc->stats_out);
            if (!e.vstats_filename.empty() && frame_size)
                do_video_stats(ost, frame_size);
        }
        // Each send uses one output slot and counts one frame, whether or not a packet came back
        // yet.
        ost->sync_opts++;
        // Frames are limited here, before the encoder, because packets may be reordered.
        ost->frame_number++;
    }

    // The current frame is kept by reference for future copy slots. On a flush, or if allocation
    // fails, last_frame is freed, and copies then fall back to the current frame.
    if (!ost->last_frame)
        ost->last_frame = av_frame_alloc();
    av_frame_unref(ost->last_frame);
    if (next_picture && ost->last_frame)
        av_frame_ref(ost->last_frame, next_picture);
    else
        av_frame_free(&ost->last_frame);
    return;

error:
    // Any send or receive error other than EAGAIN ends the program.
    av_log(nullptr, AV_LOG_FATAL, "Video encoding failed\n");
    fatal();
}

// Encodes one filtered audio frame. Its pts is first moved to the encoder time base, then checked
// against -t. Every packet the encoder has ready is drained and muxed.
static void do_audio_out(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    adjust_frame_pts_to_encoder_tb(of, ost, frame);
    if (!check_recording_time(ost))
        return;
    // Frames without a pts, or all frames when audio_sync_method is negative, continue straight on
    // from where the last frame ended.
    if (frame->pts == AV_NOPTS_VALUE || e.audio_sync_method < 0)
        frame->pts = ost->sync_opts;
    // sync_opts is the end of this frame. With the default 1/sample_rate time base, pts 48000 with
    // 1024 samples gives 49024.
    ost->sync_opts = frame->pts + frame->nb_samples;
    ost->samples_encoded += frame->nb_samples;
    ost->frames_encoded++;

    if (e.debug_ts)
        av_log(nullptr, AV_LOG_INFO, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
               ts2str(frame->pts), ts2timestr(frame->pts, &enc->time_base), enc->time_base.num,
               enc->time_base.den);

    AVPacket* pkt = ost->pkt;
    update_benchmark(nullptr);
    int ret = avcodec_send_frame(enc, frame);
    update_benchmark("encode_audio %d.%d", ost->file_index, ost->index);
    if (ret < 0)
        goto error;
    // EAGAIN means the encoder wants more input. Any other error is fatal.
    for (;;) {
        av_packet_unref(pkt);
        ret = avcodec_receive_packet(enc, pkt);
        if (ret == AVERROR(EAGAIN))
            break;
        if (ret < 0)
            goto error;
        log_encoder_packet(enc, pkt);
        av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
        log_encoder_packet(enc, pkt);
        output_packet(of, pkt, ost, 0);
        update_benchmark("encode_audio %d.%d", ost->file_index, ost->index);
    }
    return;
error:
    av_log(nullptr, AV_LOG_FATAL, "Audio encoding failed\n");
    fatal();
}

// Takes every frame the graphs have ready, without asking them for more, and encodes it.
int reap_filters(int flush) {
    Engine& e = engine();
    for (auto& ost_ptr : e.output_streams) {
        OutputStream* ost = ost_ptr.get();
        // Streams with no filter, or with a graph that is not yet configured or has no sink, are
        // skipped.
        if (!ost->filter || !ost->filter->graph->graph || !ost->filter->filter)
            continue;
        OutputFile* of = e.output_files[ost->file_index].get();
        AVFilterContext* filter = ost->filter->filter;
        AVMediaType type = av_buffersink_get_type(filter);
        // Audio encoders are opened before the first frame so that the sink delivers their frame size.
        if (type == AVMEDIA_TYPE_AUDIO && init_output_stream_wrapper(ost, nullptr, 1) < 0)
            continue;
        // One frame per stream is allocated once and reused for every frame taken from the sink.
        // Allocation failure returns ENOMEM.
        if (!ost->filtered_frame && !(ost->filtered_frame = av_frame_alloc()))
            return AVERROR(ENOMEM);
        AVFrame* filtered_frame = ost->filtered_frame;
        for (;;) {
            // NO_REQUEST only returns frames already buffered, so the graph is not driven from
            // here.
            int ret = av_buffersink_get_frame_flags(filter, filtered_frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
            if (ret < 0) {
                // EAGAIN and EOF are the normal ends of the batch; other errors are logged. On a
                // flush at EOF, video gets a null frame, so do_video_out emits the last
                // duplicates.
                if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                    av_log(nullptr, AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n",
                           av_err(ret));
                else if (flush && ret == AVERROR_EOF && type == AVMEDIA_TYPE_VIDEO)
                    do_video_out(of, ost, nullptr);
                break;
            }
            // Frames for finished streams, or after an exit request, are still pulled and
            // discarded, so the sink does not keep them.
            if (ost->finished || app_exit_requested.load()) {
                av_frame_unref(filtered_frame);
                continue;
            }
            switch (type) {
                case AVMEDIA_TYPE_VIDEO:
                    // Unless the user fixed the aspect, the encoder follows each frame's sample
                    // aspect.
                    if (!ost->frame_aspect_ratio.num)
                        ost->enc_ctx->sample_aspect_ratio = filtered_frame->sample_aspect_ratio;
                    do_video_out(of, ost, filtered_frame);
                    break;
                case AVMEDIA_TYPE_AUDIO:
                    // A channel count change the encoder cannot take is reported, and the frame is
                    // skipped, not encoded.
                    if (!(ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE) &&
                        ost->enc_ctx->ch_layout.nb_channels != filtered_frame->ch_layout.nb_channels) {
                        av_log(nullptr, AV_LOG_ERROR,
                               "Audio filter graph output is not normalized and encoder does not support "
                               "parameter "
                               "changes\n");
                        break;
                    }
                    do_audio_out(of, ost, filtered_frame);
                    break;
                default:
                    break;
            }
            av_frame_unref(filtered_frame);
        }
    }
    // Returns 0 unless the frame allocation fails.
    return 0;
}

// At end of input, drains each encoding stream's encoder and writes the remaining packets. Streams
// that never got a frame are opened first where possible, so that they are written empty.
void flush_encoders() {
    Engine& e = engine();
    for (auto& ost_ptr : e.output_streams) {
        OutputStream* ost = ost_ptr.get();
        AVCodecContext* enc = ost->enc_ctx;
        OutputFile* of = e.output_files[ost->file_index].get();
        if (!ost->encoding_needed)
            continue;
        // An output that never got a frame is still opened, so that its file gets a header.
        if (!ost->initialized) {
            av_log(nullptr, AV_LOG_WARNING, "Finishing stream %d:%d without any data written to it.\n",
                   ost->file_index, ost->st->index);
            // If the graph was never configured, input filters with no format take theirs from the
            // input stream's codec parameters. The graph is built only if every input then has
            // one. Having no data, the stream is then marked finished.
            if (ost->filter && !ost->filter->graph->graph) {
                FilterGraph* fg = ost->filter->graph;
                for (InputFilter* ifilter : fg->inputs) {
                    if (ifilter->format < 0)
                        ifilter_parameters_from_codecpar(ifilter, ifilter->ist->st->codecpar);
                }
                if (!ifilter_has_all_input_formats(fg))
                    continue;
                if (configure_filtergraph(fg) < 0) {
                    av_log(nullptr, AV_LOG_ERROR, "Error configuring filter graph\n");
                    fatal();
                    return;
                }
                finish_output_stream(ost);
            }
            // Without a sink there is nothing to open.
            if (ost->filter && !ost->filter->filter)
                continue;
            if (init_output_stream_wrapper(ost, nullptr, 1) < 0)
                continue;
        }
        // Only audio and video encoders are drained here.
        if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const char* desc = enc->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
        AVPacket* pkt = ost->pkt;
        for (;;) {
            int ret;
            av_packet_unref(pkt);
            // receive is tried first, and only EAGAIN leads to sending the null frame that starts
            // draining. Once draining, the encoder returns packets or EOF.
            while ((ret = avcodec_receive_packet(enc, pkt)) == AVERROR(EAGAIN)) {
                update_benchmark(nullptr);
                ret = avcodec_send_frame(enc, nullptr);
                update_benchmark("flush_%s %d.%d", desc, ost->file_index, ost->index);
                if (ret < 0) {
                    av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", desc, av_err(ret));
                    fatal();
                    return;
                }
            }
            // Any error other than EOF during draining is fatal.
            if (ret < 0 && ret != AVERROR_EOF) {
                av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", desc, av_err(ret));
                fatal();
                return;
            }
            // The two-pass statistics are appended for each packet, and once more at EOF.
            if (ost->logfile && enc->stats_out)
                fprintf(ost->logfile, "%s", enc->stats_out);
            if (ret == AVERROR_EOF) {
                // At EOF the final argument 1 makes output_packet flush the stream's output.
                output_packet(of, pkt, ost, 1);
                break;
            }
            // Once the muxer side is finished, drained packets are discarded until the encoder
            // reaches EOF.
            if (ost->finished & MUXER_FINISHED) {
                av_packet_unref(pkt);
                continue;
            }
            log_encoder_packet(enc, pkt);
            av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
            log_encoder_packet(enc, pkt);
            // The size is recorded before the packet is handed on, for the video statistics below.
            int pkt_size = pkt->size;
            output_packet(of, pkt, ost, 0);
            update_benchmark("flush_%s %d.%d", desc, ost->file_index, ost->index);
            if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !e.vstats_filename.empty())
                do_video_stats(ost, pkt_size);
        }
    }
}
