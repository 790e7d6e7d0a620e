// Decoding: opening decoders, decoding packets into frames for the filter graphs, timestamps of
// decoded frames, and passing packets on to stream copies.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavcodec/version.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/bprint.h>
#include <libavutil/hwcontext.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- decoding and stream copy -----------------------------------------------------------------------------

static void check_decode_result(InputStream* ist, int* got_output, int ret) {
    // When exit_on_error is set, any failed decoder call ends the run. A frame the decoder marked
    // as damaged, through its error flags or the corrupt flag, is logged: as fatal and ending the
    // run under exit_on_error, otherwise as a warning. fatal() only records the failure and raises
    // the stop before returning, so the caller carries on until it next checks.
    Engine& e = engine();
    if (ret < 0 && e.exit_on_error)
        fatal();
    // The frame is examined only when this call produced one, and only when a stream is given.
    if (*got_output && ist) {
        if (ist->decoded_frame->decode_error_flags || (ist->decoded_frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            av_log(nullptr, e.exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING,
                   "%s: corrupt decoded frame in stream %d\n", e.input_files[ist->file_index]->ctx->url,
                   ist->st->index);
            if (e.exit_on_error)
                fatal();
        }
    }
}

// One send and one receive per call. With pkt null nothing is sent, which lets a caller collect
// further frames that an earlier packet left in the decoder. EAGAIN from the receive means no
// frame is ready yet: the call returns 0 with got_frame left at 0.
static int decode(InputStream* ist, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    AVCodecContext* avctx = ist->dec_ctx;
    *got_frame = 0;
    if (pkt) {
        update_benchmark(nullptr);
        // A packet with neither size nor data goes in as null, which starts the decoder's
        // draining. AVERROR_EOF from the send means it is already draining; the receive still runs
        // so that buffered frames come out.
        int ret = avcodec_send_packet(avctx, pkt->size || pkt->data ? pkt : nullptr);
        update_benchmark("decode_%s %d.%d", av_get_media_type_string(avctx->codec_type), ist->file_index,
                         ist->st->index);
        if (ret < 0 && ret != AVERROR_EOF)
            return ret;
    }
    int ret = avcodec_receive_frame(avctx, frame);
    if (ret < 0 && ret != AVERROR(EAGAIN))
        return ret;
    if (ret >= 0)
        *got_frame = 1;
    return 0;
}

// Each filter input but the last gets a new reference to the frame in filter_frame; the last gets
// decoded_frame itself. One decoded frame therefore serves any number of graph inputs, and the
// caller unreferences both frames afterwards. With no filters nothing is sent and 0 is returned.
static int send_frame_to_filters(InputStream* ist, AVFrame* decoded_frame) {
    int ret = 0;
    for (size_t i = 0; i < ist->filters.size(); i++) {
        AVFrame* f;
        if (i < ist->filters.size() - 1) {
            f = ist->filter_frame;
            ret = av_frame_ref(f, decoded_frame);
            if (ret < 0)
                break;
        } else {
            f = decoded_frame;
        }
        ret = ifilter_send_frame(ist->filters[i], f);
        // An ended graph is not an error for the decoder.
        if (ret == AVERROR_EOF)
            ret = 0;  // a graph that already ended takes no more input
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n", av_err(ret));
            break;
        }
    }
    return ret;
}

// The two frames are allocated on first use and kept on the stream for later calls. The decoder's
// sample rate must be positive, because the timestamp steps below divide by it.
static int decode_audio(InputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed) {
    AVCodecContext* avctx = ist->dec_ctx;
    if (!ist->decoded_frame && !(ist->decoded_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    if (!ist->filter_frame && !(ist->filter_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    AVFrame* decoded_frame = ist->decoded_frame;

    int ret = decode(ist, decoded_frame, got_output, pkt);
    if (ret < 0)
        *decode_failed = 1;
    if (ret >= 0 && avctx->sample_rate <= 0) {
        av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
        ret = AVERROR_INVALIDDATA;
    }
    // The end of the decoder is not reported as a decoding error.
    if (ret != AVERROR_EOF)
        check_decode_result(ist, got_output, ret);
    if (!*got_output || ret < 0)
        return ret;

    // The step is in AV_TIME_BASE units, truncated. For example, 1024 samples at 48000 Hz advance
    // next_pts and next_dts by 1000000*1024/48000 = 21333.
    ist->samples_decoded += decoded_frame->nb_samples;
    ist->frames_decoded++;
    // next_dts also serves streams without timestamps and packets holding several frames
    ist->next_pts += ((int64_t)AV_TIME_BASE * decoded_frame->nb_samples) / avctx->sample_rate;
    ist->next_dts += ((int64_t)AV_TIME_BASE * decoded_frame->nb_samples) / avctx->sample_rate;

    // Timestamp source, in order: the frame's own pts in the stream time base, then the packet's
    // pts, then the predicted ist->dts in AV_TIME_BASE.
    AVRational decoded_frame_tb;
    if (decoded_frame->pts != AV_NOPTS_VALUE) {
        decoded_frame_tb = ist->st->time_base;
    } else if (pkt && pkt->pts != AV_NOPTS_VALUE) {
        decoded_frame->pts = pkt->pts;
        decoded_frame_tb = ist->st->time_base;
    } else {
        decoded_frame->pts = ist->dts;
        decoded_frame_tb = AV_TIME_BASE_Q;
    }
    // The pts is moved to 1/sample_rate. filter_in_rescale_delta_last carries the rounding
    // remainder between frames, so consecutive frames stay contiguous in samples.
    if (decoded_frame->pts != AV_NOPTS_VALUE)
        decoded_frame->pts = av_rescale_delta(
            decoded_frame_tb, decoded_frame->pts, AVRational{1, avctx->sample_rate},
            decoded_frame->nb_samples, &ist->filter_in_rescale_delta_last, AVRational{1, avctx->sample_rate});
    ist->nb_samples = decoded_frame->nb_samples;
    update_benchmark("decode_%s %d.%d", av_get_media_type_string(ist->dec_ctx->codec_type), ist->file_index,
                     ist->st->index);
    int err = send_frame_to_filters(ist, decoded_frame);
    av_frame_unref(ist->filter_frame);
    av_frame_unref(decoded_frame);
    // A failure to feed the filters takes precedence over the decoder's result.
    return err < 0 ? err : ret;
}

static int decode_video(InputStream* ist, AVPacket* pkt, int* got_output, int64_t* duration_pts, int eof,
                        int* decode_failed) {
    Engine& e = engine();
    // Empty packets before the end are skipped, not taken as the end.
    if (!eof && pkt && pkt->size == 0)
        return 0;
    if (!ist->decoded_frame && !(ist->decoded_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    if (!ist->filter_frame && !(ist->filter_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    AVFrame* decoded_frame = ist->decoded_frame;
    // The predicted dts, kept in AV_TIME_BASE, replaces the packet's own dts in the stream time
    // base. While draining, each dts is also queued, so that frames coming out without a timestamp
    // can take one, oldest first (see the dts_buffer use below).
    int64_t dts = AV_NOPTS_VALUE;
    if (ist->dts != AV_NOPTS_VALUE)
        dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, ist->st->time_base);
    if (pkt)
        pkt->dts = dts;
    if (eof)
        ist->dts_buffer.push_back(dts);

    int ret = decode(ist, decoded_frame, got_output, pkt);
    if (ret < 0)
        *decode_failed = 1;

    // When the decoder reorders more frames than the demuxer announced, an H.264 stream's
    // video_delay is raised to match; other codecs only get a warning.
    if (ist->st->codecpar->video_delay < ist->dec_ctx->has_b_frames) {
        if (ist->dec_ctx->codec_id == AV_CODEC_ID_H264)
            ist->st->codecpar->video_delay = ist->dec_ctx->has_b_frames;
        else
            av_log(ist->dec_ctx, AV_LOG_WARNING,
                   "video_delay is larger in decoder than demuxer %d > %d.\nIf you want to help, upload a "
                   "sample of "
                   "this file to https://streams.videolan.org/upload/ and contact the ffmpeg-devel mailing "
                   "list. "
                   "(ffmpeg-devel@ffmpeg.org)\n",
                   ist->dec_ctx->has_b_frames, ist->st->codecpar->video_delay);
    }
    if (ret != AVERROR_EOF)
        check_decode_result(ist, got_output, ret);
    if (*got_output && ret >= 0) {
        if (ist->dec_ctx->width != decoded_frame->width || ist->dec_ctx->height != decoded_frame->height ||
            ist->dec_ctx->pix_fmt != decoded_frame->format)
            av_log(nullptr, AV_LOG_DEBUG, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d\n",
                   decoded_frame->width, decoded_frame->height, decoded_frame->format, ist->dec_ctx->width,
                   ist->dec_ctx->height, ist->dec_ctx->pix_fmt);
    }
    if (!*got_output || ret < 0)
        return ret;

    // A non-negative top_field_first set on the stream overrides the decoder's field order.
    if (ist->top_field_first >= 0)
        decoded_frame->top_field_first = ist->top_field_first;
    ist->frames_decoded++;

    // duration_pts is in the stream time base; process_input_packet uses it to advance next_pts.
    int64_t best_effort_timestamp = decoded_frame->best_effort_timestamp;
    *duration_pts = decoded_frame->pkt_duration;
    // With a frame rate forced on the input, a running counter, one step per frame, replaces the
    // decoder's timestamp.
    if (ist->framerate.num)
        best_effort_timestamp = ist->cfr_next_pts++;
    if (eof && best_effort_timestamp == AV_NOPTS_VALUE && !ist->dts_buffer.empty()) {
        best_effort_timestamp = ist->dts_buffer.front();
        ist->dts_buffer.erase(ist->dts_buffer.begin());
    }
    // The chosen timestamp becomes the frame's pts, and its AV_TIME_BASE value becomes both the
    // current and the predicted pts.
    if (best_effort_timestamp != AV_NOPTS_VALUE) {
        decoded_frame->pts = best_effort_timestamp;
        int64_t ts = av_rescale_q(best_effort_timestamp, ist->st->time_base, AV_TIME_BASE_Q);
        if (ts != AV_NOPTS_VALUE)
            ist->next_pts = ist->pts = ts;
    }
    if (e.debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
               " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
               ist->st->index, ts2str(decoded_frame->pts),
               ts2timestr(decoded_frame->pts, &ist->st->time_base), best_effort_timestamp,
               ts2timestr(best_effort_timestamp, &ist->st->time_base), decoded_frame->key_frame,
               decoded_frame->pict_type, ist->st->time_base.num, ist->st->time_base.den);
    // A sample aspect set on the stream overrides the one the decoder put on the frame.
    if (ist->st->sample_aspect_ratio.num)
        decoded_frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

    update_benchmark("decode_%s %d.%d", av_get_media_type_string(ist->dec_ctx->codec_type), ist->file_index,
                     ist->st->index);
    int err = send_frame_to_filters(ist, decoded_frame);
    av_frame_unref(ist->filter_frame);
    av_frame_unref(decoded_frame);
    return err < 0 ? err : ret;
}

static int send_filter_eof(InputStream* ist) {
    // The last pts is converted from AV_TIME_BASE to the stream time base, rounding to nearest.
    // PASS_MINMAX leaves AV_NOPTS_VALUE unchanged. Every filter input gets the end, and the first
    // failure is returned.
    int64_t pts = av_rescale_q_rnd(ist->pts, AV_TIME_BASE_Q, ist->st->time_base,
                                   (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    for (InputFilter* f : ist->filters) {
        int ret = ifilter_send_eof(f, pts);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Returns 1 while the decoder may still deliver frames for this end-of-input call, else 0 or an error.
int process_input_packet(InputStream* ist, const AVPacket* pkt, int no_eof) {
    // A null pkt means end of input: the decoder is drained, and stream copies get the null packet
    // too. All timestamps on the stream (dts, pts, next_dts, next_pts) are in AV_TIME_BASE.
    Engine& e = engine();
    int ret = 0;
    int repeating = 0;
    int eof_reached = 0;
    if (!ist->pkt && !(ist->pkt = av_packet_alloc()))
        return AVERROR(ENOMEM);
    AVPacket* avpkt = ist->pkt;

    // On the first call dts starts early by the decoder's reorder delay. For example, has_b_frames
    // 2 at 25 fps gives -2*1000000/25 = -80000. For a stream that is only copied, the first
    // packet's pts is added to it.
    if (!ist->saw_first_ts) {
        ist->dts = ist->st->avg_frame_rate.num
                       ? -ist->dec_ctx->has_b_frames * AV_TIME_BASE / av_q2d(ist->st->avg_frame_rate)
                       : 0;
        ist->pts = 0;
        if (pkt && pkt->pts != AV_NOPTS_VALUE && !ist->decoding_needed) {
            ist->dts += av_rescale_q(pkt->pts, ist->st->time_base, AV_TIME_BASE_Q);
            ist->pts = ist->dts;
        }
        ist->saw_first_ts = 1;
    }
    // Predictions that init_input_stream left unknown are seeded from the current values.
    if (ist->next_dts == AV_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    if (ist->next_pts == AV_NOPTS_VALUE)
        ist->next_pts = ist->pts;

    // The packet is referenced into ist->pkt because decode_video overwrites its dts and the
    // caller's packet is const.
    if (pkt) {
        av_packet_unref(avpkt);
        ret = av_packet_ref(avpkt, pkt);
        if (ret < 0)
            return ret;
    }
    // A packet dts resets the prediction. Video that is decoded takes its pts from the decoder
    // instead.
    if (pkt && pkt->dts != AV_NOPTS_VALUE) {
        ist->next_dts = ist->dts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);
        if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)
            ist->next_pts = ist->pts = ist->dts;
    }

    // The first round sends the packet. Later rounds (repeating) send nothing and collect the
    // further frames that packet produced, until one yields no frame.
    while (ist->decoding_needed) {
        int64_t duration_dts = 0, duration_pts = 0;
        int got_output = 0, decode_failed = 0;
        // Each round starts from the values predicted by the round before.
        ist->pts = ist->next_pts;
        ist->dts = ist->next_dts;
        switch (ist->dec_ctx->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                ret = decode_audio(ist, repeating ? nullptr : avpkt, &got_output, &decode_failed);
                av_packet_unref(avpkt);
                break;
            case AVMEDIA_TYPE_VIDEO:
                ret = decode_video(ist, repeating ? nullptr : avpkt, &got_output, &duration_pts, !pkt,
                                   &decode_failed);
                // The dts step comes from the packet duration, else from the frame rate and
                // repeat_pict. For example, 30000/1001 fps with ticks_per_frame 2 and repeat_pict
                // 0 gives 1000000*1001*1/30000/2 = 16683. Without either, next_dts becomes
                // unknown. The step is taken on the first round, while draining, or when a repeat
                // yields a frame.
                if (!repeating || !pkt || got_output) {
                    if (pkt && pkt->duration) {
                        duration_dts = av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
                    } else if (ist->dec_ctx->framerate.num != 0 && ist->dec_ctx->framerate.den != 0) {
                        AVCodecParserContext* parser = av_stream_get_parser(ist->st);
                        int ticks = parser ? parser->repeat_pict + 1 : ist->dec_ctx->ticks_per_frame;
                        duration_dts = ((int64_t)AV_TIME_BASE * ist->dec_ctx->framerate.den * ticks) /
                                       ist->dec_ctx->framerate.num / ist->dec_ctx->ticks_per_frame;
                    }
                    if (ist->dts != AV_NOPTS_VALUE && duration_dts)
                        ist->next_dts += duration_dts;
                    else
                        ist->next_dts = AV_NOPTS_VALUE;
                }
                // next_pts advances by the frame's own duration when it has one, else by the dts
                // step.
                if (got_output) {
                    if (duration_pts > 0)
                        ist->next_pts += av_rescale_q(duration_pts, ist->st->time_base, AV_TIME_BASE_Q);
                    else
                        ist->next_pts += duration_dts;
                }
                av_packet_unref(avpkt);
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                if (repeating)
                    break;  // a packet holds one subtitle
                ret = decode_subtitle(ist, pkt ? avpkt : nullptr, &got_output, &decode_failed);
                // A draining subtitle decoder that gives nothing counts as ended, so the loop
                // stops and the end is handled below.
                if (!pkt && ret >= 0 && !got_output)
                    ret = AVERROR_EOF;
                av_packet_unref(avpkt);
                break;
            default:
                // Other media types return -1 at once, without counting or copying.
                return -1;
        }
        // The end of the decoder makes this call return 0.
        if (ret == AVERROR_EOF) {
            eof_reached = 1;
            break;
        }
        // Slot 0 counts calls that gave a frame and slot 1 counts failed calls; calls with neither
        // are not counted.
        if (decode_failed)
            e.decode_error_stat[1]++;
        else if (got_output)
            e.decode_error_stat[0]++;
        // A decoding failure ends the run only under exit_on_error. A failure after decoding, for
        // example in feeding the graphs, always ends it. In both cases the loop stops.
        if (ret < 0) {
            if (decode_failed) {
                av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream #%d:%d: %s\n", ist->file_index,
                       ist->st->index, av_err(ret));
            } else {
                av_log(nullptr, AV_LOG_FATAL, "Error while processing the decoded data for stream #%d:%d\n",
                       ist->file_index, ist->st->index);
            }
            if (!decode_failed || e.exit_on_error)
                fatal();
            break;
        }
        if (got_output)
            ist->got_output = 1;
        // No frame means the decoder needs more input.
        if (!got_output)
            break;
        // While draining, one frame per call so that a configuration change never loses buffered frames.
        if (!pkt)
            break;
        repeating = 1;
    }

    // After the decoder is drained the graphs get the end of stream, except when the input loops.
    if (!pkt && ist->decoding_needed && eof_reached && !no_eof) {
        int r = send_filter_eof(ist);
        if (r < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error marking filters as finished\n");
            fatal();
        }
    }

    // For a stream that is only copied, dts is predicted without a decoder.
    if (!ist->decoding_needed && pkt) {
        ist->dts = ist->next_dts;
        switch (ist->dec_ctx->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                // Audio steps by one codec frame. For example, frame_size 1152 at 44100 Hz gives
                // 1000000*1152/44100 = 26122.
                if (ist->dec_ctx->sample_rate)
                    ist->next_dts +=
                        ((int64_t)AV_TIME_BASE * ist->dec_ctx->frame_size) / ist->dec_ctx->sample_rate;
                else
                    ist->next_dts += av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
                break;
            case AVMEDIA_TYPE_VIDEO:
                // With a forced frame rate, next_dts snaps to the following frame on that grid.
                // For example, at 25 fps 120000 becomes frame 3, then frame 4, which is 160000.
                if (ist->framerate.num) {
                    int64_t next_dts = av_rescale_q(ist->next_dts, AV_TIME_BASE_Q, av_inv_q(ist->framerate));
                    ist->next_dts = av_rescale_q(next_dts + 1, av_inv_q(ist->framerate), AV_TIME_BASE_Q);
                } else if (pkt->duration) {
                    ist->next_dts += av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
                } else if (ist->dec_ctx->framerate.num != 0) {
                    AVCodecParserContext* parser = av_stream_get_parser(ist->st);
                    int ticks = parser ? parser->repeat_pict + 1 : ist->dec_ctx->ticks_per_frame;
                    ist->next_dts += ((int64_t)AV_TIME_BASE * ist->dec_ctx->framerate.den * ticks) /
                                     ist->dec_ctx->framerate.num / ist->dec_ctx->ticks_per_frame;
                }
                break;
            default:
                break;
        }
        // For copied streams pts simply follows dts.
        ist->pts = ist->dts;
        ist->next_pts = ist->next_dts;
    }
    // Every output stream that copies from this input and passes check_output_constraints gets the
    // packet, or null at the end.
    for (auto& ost : e.output_streams) {
        if (!check_output_constraints(ist, ost.get()) || ost->encoding_needed)
            continue;
        do_streamcopy(ist, ost.get(), pkt);
    }
    // Returns 0 once the decoder reached its end; a stream that is only copied always returns 1.
    return !eof_reached;
}

// -hwaccel with a device type: the device must exist, as for the stock tool, and stays available to the
// run's filters. Decoding itself stays in software here: a decoder that could decode on the device is
// refused rather than silently not using it; one that cannot decodes in software, as the tool does. "auto"
// decodes in software, which is where the tool falls back to without a device.
static bool decoder_uses_device(const AVCodec* dec, AVHWDeviceType type) {
    // The decoder's hardware configs are scanned until avcodec_get_hw_config returns null. Only
    // configs that work through a device context for the given type count.
    const AVCodecHWConfig* config;
    for (int i = 0; (config = avcodec_get_hw_config(dec, i)); i++) {
        if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && config->device_type == type)
            return true;
    }
    return false;
}

static int setup_hwaccel(InputStream* ist, std::string* error) {
    // An empty value, "none", or any stream other than video needs no setup.
    if (ist->hwaccel.empty() || ist->hwaccel == "none" || ist->st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        return 0;
    if (ist->hwaccel == "auto") {
        // every device the decoder could use is tried, as by the tool; none is used
        bool found = false;
        const AVCodecHWConfig* config;
        // The loop stops at the first device that can be created. That device is released at once,
        // so the decoder never receives it.
        for (int i = 0; !found && (config = avcodec_get_hw_config(ist->dec, i)); i++) {
            if (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) {
                AVBufferRef* device = nullptr;
                int ret = av_hwdevice_ctx_create(
                    &device, config->device_type,
                    ist->hwaccel_device.empty() ? nullptr : ist->hwaccel_device.c_str(), nullptr, 0);
                if (ret < 0)
                    av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", ret);
                found = ret >= 0;
                av_buffer_unref(&device);
            }
        }
        av_log(ist->dec_ctx, AV_LOG_VERBOSE,
               found ? "Auto hwaccel: decoding in software.\n" : "Auto hwaccel disabled: no device found.\n");
        return 0;
    }
    // For a named type the device must be set up before the decoder is checked. A failure there is
    // returned with a message for the stream.
    AVHWDeviceType type = av_hwdevice_find_type_by_name(ist->hwaccel.c_str());
    int ret = hw_device_for_decoder(type, ist->hwaccel_device);
    // Messages longer than the buffer are truncated by snprintf.
    char buf[256];
    if (ret < 0) {
        snprintf(buf, sizeof(buf), "Device setup failed for decoder on input stream #%d:%d : %s",
                 ist->file_index, ist->st->index, av_err(ret));
        *error = buf;
        return ret;
    }
    // A decoder that cannot use this device type decodes in software and the run goes on.
    if (!decoder_uses_device(ist->dec, type))
        return 0;
    snprintf(buf, sizeof(buf),
             "Hardware decoding (-hwaccel %s) is not available in this engine for input stream #%d:%d; "
             "use -hwaccel none or auto",
             ist->hwaccel.c_str(), ist->file_index, ist->st->index);
    *error = buf;
    return AVERROR(ENOSYS);
}

// Only streams that need decoding get a decoder opened. Every stream leaves with next_pts and
// next_dts unknown, so that the first process_input_packet seeds them.
int init_input_stream(InputStream* ist, std::string* error) {
    if (ist->decoding_needed) {
        const AVCodec* codec = ist->dec;
        if (!codec) {
            char buf[256];
            snprintf(buf, sizeof(buf), "Decoder (codec %s) not found for input stream #%d:%d",
                     avcodec_get_name(ist->dec_ctx->codec_id), ist->file_index, ist->st->index);
            *error = buf;
            return AVERROR(EINVAL);
        }
        int hw = setup_hwaccel(ist, error);
        if (hw < 0)
            return hw;
        // opaque links the decoder back to its stream, and pkt_timebase tells the decoder the time
        // base of the packets it receives.
        ist->dec_ctx->opaque = ist;
        ist->dec_ctx->pkt_timebase = ist->st->time_base;
        // A DVB subtitle re-encoded ends where the next one starts, unless -compute_edt says otherwise.
        if (codec->id == AV_CODEC_ID_DVB_SUBTITLE && (ist->decoding_needed & DECODING_FOR_OST)) {
            av_dict_set(&ist->decoder_opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
            if (ist->decoding_needed & DECODING_FOR_FILTER)
                av_log(nullptr, AV_LOG_WARNING,
                       "Warning using DVB subtitles for filtering and output at the same time is not fully "
                       "supported, also see -compute_edt [0|1]\n");
        }
        // Threads default to automatic unless given. An attached picture then forces a single
        // thread even over the user's value, since av_dict_set with flag 0 overwrites.
        if (!av_dict_get(ist->decoder_opts, "threads", nullptr, 0))
            av_dict_set(&ist->decoder_opts, "threads", "auto", 0);
        // Attached pictures are sparse: their decoding must not wait for the end of the file.
        if (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC)
            av_dict_set(&ist->decoder_opts, "threads", "1", 0);
        // avcodec_open2 removes the options it used from decoder_opts; what is left is passed to
        // check_avoptions, and a negative result from it fails the open.
        int ret = avcodec_open2(ist->dec_ctx, codec, &ist->decoder_opts);
        if (ret < 0) {
            char buf[256];
            snprintf(buf, sizeof(buf), "Error while opening decoder for input stream #%d:%d : %s",
                     ist->file_index, ist->st->index, av_err(ret));
            *error = buf;
            return ret;
        }
        if ((ret = check_avoptions(ist->decoder_opts)) < 0)
            return ret;
    }
    ist->next_pts = AV_NOPTS_VALUE;
    ist->next_dts = AV_NOPTS_VALUE;
    return 0;
}
