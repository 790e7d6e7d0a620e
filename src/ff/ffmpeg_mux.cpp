// Muxing: output stream initialisation (encoded or copied), bitstream filters, the queue of packets
// that wait for the file header, writing packets, stream copy.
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

// ---- muxing ---------------------------------------------------------------------------------------------

static void close_all_output_streams(int flags) {
    for (auto& ost : engine().output_streams)
        ost->finished |= flags;
}

// Sends one packet to the muxer of `of`, or holds it in the stream's queue while the file header
// is not written yet. `unqueue` is set only when draining that queue, so queued packets, already
// counted against the frame limit when they arrived, are not counted again. On a write failure the
// run is marked failed and every output stream is finished.
static void write_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int unqueue) {
    Engine& e = engine();
    AVFormatContext* s = of->ctx;
    AVStream* st = ost->st;

    // Packets beyond the frame limit are dropped here for every stream except encoded video, whose frames
    // are limited before the encoder because of reordering.
    if (!(st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed) && !unqueue) {
        // Example: with a limit of 100, packets numbered 0 to 99 pass and the 101st and later are
        // dropped, since frame_number is counted here and compared first.
        if (ost->frame_number >= ost->max_frames) {
            av_packet_unref(pkt);
            return;
        }
        ost->frame_number++;
    }

    if (!of->header_written) {
        // The muxer is not initialised yet: keep the packet.
        if (ost->muxing_queue.size() >= ost->muxing_queue_room) {
            bool over = ost->muxing_queue_data_size + pkt->size > ost->muxing_queue_data_threshold;
            size_t new_size = over ? std::min(2 * ost->muxing_queue_room, (size_t)ost->max_muxing_queue_size)
                                   : 2 * ost->muxing_queue_room;
            if (new_size <= ost->muxing_queue_room) {
                av_log(nullptr, AV_LOG_ERROR, "Too many packets buffered for output stream %d:%d.\n",
                       ost->file_index, ost->st->index);
                fatal();
                av_packet_unref(pkt);
                return;
            }
            ost->muxing_queue_room = new_size;
        }
        // The queued copy must own its data, because the caller's buffer may be reused once this
        // returns.
        if (av_packet_make_refcounted(pkt) < 0) {
            fatal(AVERROR(ENOMEM));
            return;
        }
        // The data moves into the new packet, leaving `pkt` empty for the caller. The byte count
        // is kept so the drain in check_init_output_file can subtract it again.
        AVPacket* tmp = av_packet_alloc();
        av_packet_move_ref(tmp, pkt);
        ost->muxing_queue_data_size += tmp->size;
        ost->muxing_queue.push_back(tmp);
        return;
    }

    // With video frames dropped by vsync, or a negative audio sync method, the muxer is left to
    // make the timestamps.
    if ((st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ost->vsync_method == VSYNC_DROP) ||
        (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && e.audio_sync_method < 0))
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;

    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        // Reads the encoder's quality statistics side data, as the code lays it out: quality as a
        // 32-bit little-endian value at byte 0, picture type at byte 4, the number of error values
        // at byte 5, and 64-bit error values from byte 8. Error slots beyond that count, or all
        // four with no side data, become -1.
        size_t size = 0;
        uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
        ost->quality = sd ? (int)AV_RL32(sd) : -1;
        ost->pict_type = sd ? (int)sd[4] : (int)AV_PICTURE_TYPE_NONE;
        for (int i = 0; i < 4; i++)
            ost->error[i] = (sd && i < sd[5]) ? (int64_t)AV_RL64(sd + 8 + 8 * i) : -1;
        // For constant frame rate output the duration is one frame in the mux time base. Example:
        // 25/1 fps with a 1/90000 time base gives av_rescale_q(1, 1/25, 1/90000) = 3600.
        if (ost->frame_rate.num && ost->is_cfr) {
            if (pkt->duration > 0)
                av_log(nullptr, AV_LOG_WARNING,
                       "Overriding packet duration by frame rate, this should not happen\n");
            pkt->duration = av_rescale_q(1, av_inv_q(ost->frame_rate), ost->mux_timebase);
        }
    }

    // Packets carry mux_timebase until here; from now on they are in the muxer stream's own time
    // base.
    av_packet_rescale_ts(pkt, ost->mux_timebase, ost->st->time_base);

    if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(s, AV_LOG_WARNING,
                   "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
                   pkt->dts, pkt->pts, ost->file_index, ost->st->index);
            // The sum of the three values minus the smallest and the largest leaves the middle
            // one. Example: pts 5, dts 10 and last_mux_dts 7 (so 8) give 23 - 5 - 10 = 8.
            pkt->pts = pkt->dts = pkt->pts + pkt->dts + ost->last_mux_dts + 1 -
                                  FFMIN3(pkt->pts, pkt->dts, ost->last_mux_dts + 1) -
                                  FFMAX3(pkt->pts, pkt->dts, ost->last_mux_dts + 1);
        }
        AVMediaType type = st->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE) &&
            pkt->dts != AV_NOPTS_VALUE && ost->last_mux_dts != AV_NOPTS_VALUE) {
            // DTS must rise by at least 1 unless the format allows equal values
            // (AVFMT_TS_NONSTRICT), where it need only not fall. Example: last 100, strict format,
            // dts 99 gives max 101, so dts becomes 101 and a pts of 99 or more is raised to at
            // least 101.
            int64_t max = ost->last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
                // A step back of at most 2 in audio or subtitles is logged only at debug level;
                // video or larger gaps warn.
                int loglevel =
                    (max - pkt->dts > 2 || type == AVMEDIA_TYPE_VIDEO) ? AV_LOG_WARNING : AV_LOG_DEBUG;
                if (e.exit_on_error)
                    loglevel = AV_LOG_ERROR;
                av_log(s, loglevel,
                       "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64
                       "; ",
                       ost->file_index, ost->st->index, ost->last_mux_dts, pkt->dts);
                if (e.exit_on_error) {
                    av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
                    fatal();
                    av_packet_unref(pkt);
                    return;
                }
                av_log(s, loglevel,
                       "changing to %" PRId64
                       ". This may result in incorrect timestamps in the output file.\n",
                       max);
                if (pkt->pts >= pkt->dts)
                    pkt->pts = FFMAX(pkt->pts, max);
                pkt->dts = max;
            }
        }
    }
    // Recorded after any correction, so the next packet's monotonicity check compares against what
    // the muxer actually got.
    ost->last_mux_dts = pkt->dts;
    ost->data_size += pkt->size;
    ost->packets_written++;
    pkt->stream_index = ost->index;

    if (e.debug_ts) {
        av_log(nullptr, AV_LOG_INFO,
               "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
               "duration_time:%s size:%d\n",
               av_get_media_type_string(ost->enc_ctx->codec_type), ts2str(pkt->pts),
               ts2timestr(pkt->pts, &ost->st->time_base), ts2str(pkt->dts),
               ts2timestr(pkt->dts, &ost->st->time_base), ts2str(pkt->duration),
               ts2timestr(pkt->duration, &ost->st->time_base), pkt->size);
    }

    // The packet is unreferenced afterwards whether the write succeeded or not.
    int ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", av_err(ret));
        mark_run_failed();
        close_all_output_streams(MUXER_FINISHED | ENCODER_FINISHED);
    }
    av_packet_unref(pkt);
}

// Passes a packet through the stream's bitstream filter, if it has one, then writes every packet
// it gives back. With `eof`, a null packet is sent to drain the filter. Without a filter, `eof`
// writes nothing. EAGAIN only means the filter wants more input; AVERROR_EOF is not treated as an
// error either.
void output_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int eof) {
    int ret = 0;
    if (ost->bsf_ctx) {
        ret = av_bsf_send_packet(ost->bsf_ctx, eof ? nullptr : pkt);
        if (ret >= 0) {
            while ((ret = av_bsf_receive_packet(ost->bsf_ctx, pkt)) >= 0)
                write_packet(of, pkt, ost, 0);
            if (ret == AVERROR(EAGAIN))
                ret = 0;
        }
    } else if (!eof) {
        write_packet(of, pkt, ost, 0);
    }
    if (ret < 0 && ret != AVERROR_EOF) {
        av_log(nullptr, AV_LOG_ERROR,
               "Error applying bitstream filters to an output packet for stream #%d:%d.\n", ost->file_index,
               ost->index);
        if (engine().exit_on_error)
            fatal();
    }
}

// Writes the header once every stream of the file is initialised, then the packets queued meanwhile.
// Without any -disposition for the file, the first of several streams of one type becomes the default
// one when none of them is.
static void choose_default_streams(OutputFile* of) {
    // Any disposition given for a stream of this file leaves every stream's disposition as it is.
    Engine& e = engine();
    AVFormatContext* oc = of->ctx;
    for (unsigned i = 0; i < oc->nb_streams; i++) {
        if (!e.output_streams[of->ost_index + i]->disposition.empty())
            return;
    }
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
        AVStream* first = nullptr;
        int count = 0;
        bool has_default = false;
        for (unsigned i = 0; i < oc->nb_streams; i++) {
            if (oc->streams[i]->codecpar->codec_type != type)
                continue;
            // Only the first stream of the type is remembered, and it is marked only when there
            // are two or more. Example: two audio streams, neither default, make the first one
            // default; a single audio stream is left alone.
            if (!count++)
                first = oc->streams[i];
            has_default |= (oc->streams[i]->disposition & AV_DISPOSITION_DEFAULT) != 0;
        }
        if (count > 1 && !has_default)
            first->disposition |= AV_DISPOSITION_DEFAULT;
    }
}

// Called after each stream of the file is initialised. It returns 0 without doing anything until
// the last one is, so the header is written exactly once, by the call for the last stream. The
// header also fixes each stream's time base, which the queued packets need.
int check_init_output_file(OutputFile* of, int file_index) {
    Engine& e = engine();
    for (unsigned i = 0; i < of->ctx->nb_streams; i++) {
        if (!e.output_streams[of->ost_index + i]->initialized)
            return 0;
    }
    choose_default_streams(of);
    // Blocking I/O in the muxer can then be interrupted through io_interrupt_check.
    of->ctx->interrupt_callback.callback = io_interrupt_check;
    of->ctx->interrupt_callback.opaque = nullptr;
    int ret = avformat_write_header(of->ctx, &of->opts);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR,
               "Could not write header for output file #%d (incorrect codec parameters ?): %s\n", file_index,
               av_err(ret));
        return ret;
    }
    of->header_written = 1;
    av_dump_format(of->ctx, file_index, of->ctx->url, 1);

    // The SDP is made only once every output file has its header written and uses the rtp muxer.
    // It is therefore made at the last such header, covering all files, and printed to stdout when
    // no file name is given.
    if (!e.sdp_filename.empty() || e.want_sdp) {
        bool all_rtp = true;
        for (auto& f : e.output_files) {
            if (!f->header_written || strcmp(f->ctx->oformat->name, "rtp"))
                all_rtp = false;
        }
        if (all_rtp) {
            std::vector<AVFormatContext*> avc;
            for (auto& f : e.output_files)
                avc.push_back(f->ctx);
            char sdp[16384];
            av_sdp_create(avc.data(), (int)avc.size(), sdp, sizeof(sdp));
            if (e.sdp_filename.empty()) {
                printf("SDP:\n%s\n", sdp);
                fflush(stdout);
            } else {
                AVIOContext* sdp_pb = nullptr;
                if (avio_open2(&sdp_pb, e.sdp_filename.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
                    av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", e.sdp_filename.c_str());
                } else {
                    avio_write(sdp_pb, reinterpret_cast<const unsigned char*>(sdp), (int)strlen(sdp));
                    avio_closep(&sdp_pb);
                }
            }
        }
    }

    for (unsigned i = 0; i < of->ctx->nb_streams; i++) {
        OutputStream* ost = e.output_streams[of->ost_index + i].get();
        // Nothing written yet: the muxer's time base can be used directly.
        if (ost->muxing_queue.empty())
            ost->mux_timebase = ost->st->time_base;
        // Queued packets are written in arrival order, with unqueue set so the frame limit is not
        // applied twice. Each is freed here because write_packet only unreferences it.
        while (!ost->muxing_queue.empty()) {
            AVPacket* pkt = ost->muxing_queue.front();
            ost->muxing_queue.pop_front();
            ost->muxing_queue_data_size -= pkt->size;
            write_packet(of, pkt, ost, 1);
            av_packet_free(&pkt);
        }
    }
    return 0;
}

// ---- stream copy and output stream initialisation ---------------------------------------------------

static int init_output_stream_streamcopy(OutputStream* ost) {
    // Sets the output stream's codec parameters, timing, side data and disposition from its input
    // stream without decoding. Afterwards copied packets are taken in the input's time base.
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    InputStream* ist = get_input_stream(ost);
    AVCodecParameters* par_dst = ost->st->codecpar;
    AVCodecParameters* par_src = ost->ref_par;
    uint32_t codec_tag = par_dst->codec_tag;

    // Going through enc_ctx lets the -codec options in encoder_opts change the copied parameters;
    // the result becomes ref_par.
    int ret = avcodec_parameters_to_context(ost->enc_ctx, ist->st->codecpar);
    if (ret >= 0)
        ret = av_opt_set_dict(ost->enc_ctx, &ost->encoder_opts);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error setting up codec context options.\n");
        return fatal(ret);
    }
    ret = avcodec_parameters_from_context(par_src, ost->enc_ctx);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Error getting reference codec parameters.\n");
        return fatal(ret);
    }
    // With no tag chosen for the output, the source tag is kept when the format has no tag table,
    // when the table maps the tag back to the same codec, or when the table has no tag for the
    // codec. Otherwise the tag stays 0.
    if (!codec_tag) {
        unsigned int codec_tag_tmp;
        if (!of->ctx->oformat->codec_tag ||
            av_codec_get_id(of->ctx->oformat->codec_tag, par_src->codec_tag) == par_src->codec_id ||
            !av_codec_get_tag2(of->ctx->oformat->codec_tag, par_src->codec_id, &codec_tag_tmp))
            codec_tag = par_src->codec_tag;
    }
    ret = avcodec_parameters_copy(par_dst, par_src);
    if (ret < 0)
        return ret;
    par_dst->codec_tag = codec_tag;

    if (!ost->frame_rate.num)
        ost->frame_rate = ist->framerate;
    ost->st->avg_frame_rate = ost->frame_rate.num ? ost->frame_rate : ist->st->avg_frame_rate;

    // copy_tb chooses whose timing information the output stream takes. When that leaves no valid
    // time base, it comes from the frame rate (25/1 gives 1/25) or else from the stream's codec
    // time base.
    ret = avformat_transfer_internal_stream_timing_info(of->ctx->oformat, ost->st, ist->st,
                                                        (AVTimebaseSource)e.copy_tb);
    if (ret < 0)
        return ret;
    if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0) {
        if (ost->frame_rate.num)
            ost->st->time_base = av_inv_q(ost->frame_rate);
        else
            ost->st->time_base = av_add_q(av_stream_get_codec_timebase(ost->st), AVRational{0, 1});
    }
    // The input duration is rescaled only when the output has none of its own.
    if (ost->st->duration <= 0 && ist->st->duration > 0)
        ost->st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);
    ost->st->disposition = ist->st->disposition;

    for (int i = 0; i < ist->st->nb_side_data; i++) {
        const AVPacketSideData* sd_src = &ist->st->side_data[i];
        uint8_t* dst = av_stream_new_side_data(ost->st, sd_src->type, sd_src->size);
        if (!dst)
            return AVERROR(ENOMEM);
        memcpy(dst, sd_src->data, sd_src->size);
    }

    switch (par_dst->codec_type) {
        case AVMEDIA_TYPE_AUDIO:
            // A volume other than 256 needs decoded samples, which stream copy never has.
            if (e.audio_volume != 256) {
                av_log(nullptr, AV_LOG_FATAL,
                       "-acodec copy and -vol are incompatible (frames are not decoded)\n");
                return fatal();
            }
            // block_align is cleared for MP3 when it is 1, 1152 or 576, and always for AC3.
            if ((par_dst->block_align == 1 || par_dst->block_align == 1152 || par_dst->block_align == 576) &&
                par_dst->codec_id == AV_CODEC_ID_MP3)
                par_dst->block_align = 0;
            if (par_dst->codec_id == AV_CODEC_ID_AC3)
                par_dst->block_align = 0;
            break;
        case AVMEDIA_TYPE_VIDEO: {
            AVRational sar;
            if (ost->frame_aspect_ratio.num) {
                // A forced display aspect ratio becomes a sample aspect ratio through the frame
                // size. Example: 16/9 for 1440x1080 gives 16/9 * 1080/1440 = 4/3.
                sar = av_mul_q(ost->frame_aspect_ratio, AVRational{par_dst->height, par_dst->width});
                av_log(nullptr, AV_LOG_WARNING,
                       "Overriding aspect ratio with stream copy may produce invalid files\n");
            } else if (ist->st->sample_aspect_ratio.num) {
                sar = ist->st->sample_aspect_ratio;
            } else {
                sar = par_src->sample_aspect_ratio;
            }
            ost->st->sample_aspect_ratio = par_dst->sample_aspect_ratio = sar;
            ost->st->avg_frame_rate = ist->st->avg_frame_rate;
            ost->st->r_frame_rate = ist->st->r_frame_rate;
            break;
        }
        default:
            break;
    }
    // do_streamcopy rescales packet timestamps from the input time base, so mux_timebase must
    // match it.
    ost->mux_timebase = ist->st->time_base;
    return 0;
}

// Gives the bitstream filter the stream's final parameters and time base, then puts the filter's
// output parameters and time base back on the stream. The muxer header thus describes the filtered
// packets. It must run after the codec parameters are set and before the header is written.
static int init_output_bsfs(OutputStream* ost) {
    AVBSFContext* ctx = ost->bsf_ctx;
    if (!ctx)
        return 0;
    int ret = avcodec_parameters_copy(ctx->par_in, ost->st->codecpar);
    if (ret < 0)
        return ret;
    ctx->time_base_in = ost->st->time_base;
    ret = av_bsf_init(ctx);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", ctx->filter->name);
        return ret;
    }
    ret = avcodec_parameters_copy(ost->st->codecpar, ctx->par_out);
    if (ret < 0)
        return ret;
    ost->st->time_base = ctx->time_base_out;
    return 0;
}

// Parses a disposition such as "default-forced" into flags that start at 0. Each name is added or,
// after '-', removed. Example: "default-forced" sets DEFAULT, then clears FORCED. "0" means no
// flags. An unknown name returns its error and leaves `out` unchanged.
static int parse_disposition(const std::string& text, int* out) {
    if (text == "0") {
        *out = 0;
        return 0;
    }
    int flags = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        // The search starts one past `pos`, so a sign at the start of the text or of a token stays
        // with that token.
        size_t end = text.find_first_of("+-", pos + 1);
        std::string tok = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        char sign = '+';
        if (tok[0] == '+' || tok[0] == '-') {
            sign = tok[0];
            tok.erase(0, 1);
        }
        int v = av_disposition_from_string(tok.c_str());
        if (v < 0)
            return v;
        if (sign == '-')
            flags &= ~v;
        else
            flags |= v;
        if (end == std::string::npos)
            break;
        pos = end;
    }
    *out = flags;
    return 0;
}

// Opens the encoder, or sets up stream copy, for one output stream. It then applies any
// -disposition, sets up the bitstream filter, marks the stream initialised and tries to write the
// file header. `initialized` must be set before that call, which checks every stream of the file.
// `error` receives a message for the caller when the encoder fails to open.
static int init_output_stream(OutputStream* ost, AVFrame* frame, std::string* error) {
    Engine& e = engine();
    int ret = 0;
    if (ost->encoding_needed) {
        const AVCodec* codec = ost->enc;
        InputStream* ist = get_input_stream(ost);
        if (codec->type == AVMEDIA_TYPE_SUBTITLE && (ret = check_subtitle_conversion(ost, error)) < 0)
            return ret;
        if ((ret = init_output_stream_encode(ost, frame)) < 0)
            return ret;
        // The subtitle header is copied with one extra zeroed byte, so the encoder's copy always
        // ends in a 0 byte.
        if (ist && ist->dec && ist->dec->type == AVMEDIA_TYPE_SUBTITLE && ist->dec_ctx->subtitle_header) {
            ost->enc_ctx->subtitle_header =
                static_cast<uint8_t*>(av_mallocz(ist->dec_ctx->subtitle_header_size + 1));
            if (!ost->enc_ctx->subtitle_header)
                return AVERROR(ENOMEM);
            memcpy(ost->enc_ctx->subtitle_header, ist->dec_ctx->subtitle_header,
                   ist->dec_ctx->subtitle_header_size);
            ost->enc_ctx->subtitle_header_size = ist->dec_ctx->subtitle_header_size;
        }
        if (!av_dict_get(ost->encoder_opts, "threads", nullptr, 0))
            av_dict_set(&ost->encoder_opts, "threads", "auto", 0);
        // An audio encoder without its own default bit rate gets 128 kbit/s.
        if (ost->enc->type == AVMEDIA_TYPE_AUDIO && ost->enc_ctx->bit_rate == 200 * 1000 &&
            !av_dict_get(ost->encoder_opts, "b", nullptr, 0) &&
            !av_dict_get(ost->encoder_opts, "ab", nullptr, 0))
            av_dict_set(&ost->encoder_opts, "b", "128000", 0);

        if ((ret = avcodec_open2(ost->enc_ctx, codec, &ost->encoder_opts)) < 0) {
            if (ret == AVERROR_EXPERIMENTAL)
                av_log(nullptr, AV_LOG_FATAL,
                       "The encoder '%s' is experimental but experimental codecs are not enabled, add "
                       "'-strict %d' "
                       "if you want to use it.\n",
                       codec->name, FF_COMPLIANCE_EXPERIMENTAL);
            char buf[256];
            snprintf(
                buf, sizeof(buf),
                "Error while opening encoder for output stream #%d:%d - maybe incorrect parameters such as "
                "bit_rate, rate, width or height",
                ost->file_index, ost->index);
            *error = buf;
            return ret;
        }
        // An audio encoder that takes only fixed-size frames makes the buffer sink cut frames of
        // exactly enc_ctx->frame_size samples.
        if (ost->enc->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->filter &&
            ost->filter->filter)
            av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
        // Runs after avcodec_open2 has taken the options it knows, so only the ones left over are
        // checked.
        if ((ret = check_avoptions(ost->encoder_opts)) < 0)
            return ret;
        if (ost->enc_ctx->bit_rate && ost->enc_ctx->bit_rate < 1000 &&
            ost->enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
            av_log(nullptr, AV_LOG_WARNING,
                   "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

        // The stream parameters come from the opened encoder, so they include anything set during
        // opening.
        ret = avcodec_parameters_from_context(ost->st->codecpar, ost->enc_ctx);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error initializing the output stream codec context.\n");
            return fatal(ret);
        }
        for (int i = 0; i < ost->enc_ctx->nb_coded_side_data; i++) {
            const AVPacketSideData* sd_src = &ost->enc_ctx->coded_side_data[i];
            uint8_t* dst = av_stream_new_side_data(ost->st, sd_src->type, sd_src->size);
            if (!dst)
                return AVERROR(ENOMEM);
            memcpy(dst, sd_src->data, sd_src->size);
        }
        if (ist) {
            for (int i = 0; i < ist->st->nb_side_data; i++) {
                const AVPacketSideData* sd = &ist->st->side_data[i];
                // Input side data is carried over except CPB properties and the display matrix.
                if (sd->type == AV_PKT_DATA_CPB_PROPERTIES || sd->type == AV_PKT_DATA_DISPLAYMATRIX)
                    continue;
                uint8_t* dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
                if (!dst)
                    return AVERROR(ENOMEM);
                memcpy(dst, sd->data, sd->size);
            }
        }
        // A time base still unset at this point falls back to the encoder's.
        if (ost->st->time_base.num <= 0 || ost->st->time_base.den <= 0)
            ost->st->time_base = av_add_q(ost->enc_ctx->time_base, AVRational{0, 1});
        if (ost->st->duration <= 0 && ist && ist->st->duration > 0)
            ost->st->duration = av_rescale_q(ist->st->duration, ist->st->time_base, ost->st->time_base);
    } else if (ost->stream_copy && ost->source_index >= 0) {
        if ((ret = init_output_stream_streamcopy(ost)) < 0)
            return ret;
    }  // an attached file has its data in the stream parameters already

    if (!ost->disposition.empty()) {
        int disp = 0;
        ret = parse_disposition(ost->disposition, &disp);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid disposition '%s'.\n", ost->disposition.c_str());
            return ret;
        }
        // The parsed flags replace the stream's disposition entirely, including any copied from
        // the input.
        ost->st->disposition = disp;
    }
    if ((ret = init_output_bsfs(ost)) < 0)
        return ret;
    ost->initialized = 1;
    return check_init_output_file(e.output_files[ost->file_index].get(), ost->file_index);
}

// Initialises the stream at most once. Later calls return 0 once it succeeded, or the stored error
// once it failed, so a failure is reported only once. `fatal_flag` turns a failure into a fatal
// error.
int init_output_stream_wrapper(OutputStream* ost, AVFrame* frame, unsigned fatal_flag) {
    if (ost->initialized)
        return 0;
    if (ost->init_error)
        return ost->init_error;
    std::string error;
    Engine& e = engine();
    // Comparing the fatal error count before and after shows whether the failure was already
    // reported as fatal inside.
    int fatal_errors = e.fatal_errors;
    int ret = init_output_stream(ost, frame, &error);
    if (ret < 0) {
        ost->init_error = ret;
        // a fatal error inside has said what failed, and the run ends there
        if (e.fatal_errors != fatal_errors)
            return ret;
        av_log(nullptr, AV_LOG_ERROR, "Error initializing output stream %d:%d -- %s\n", ost->file_index,
               ost->index, error.c_str());
        if (fatal_flag)
            fatal(ret);
    }
    return ret;
}

// ---- stream copy ----------------------------------------------------------------------------------------

int check_output_constraints(InputStream* ist, OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    // The input stream's global index is its file's first stream index plus its index within the
    // file. A packet is copied only to the output stream fed by that input, only while the output
    // is not finished, and only once the input has reached the output's start time.
    int ist_index = e.input_files[ist->file_index]->ist_index + ist->st->index;
    if (ost->source_index != ist_index)
        return 0;
    if (ost->finished)
        return 0;
    if (of->start_time != AV_NOPTS_VALUE && ist->pts < of->start_time)
        return 0;
    return 1;
}

// Copies one input packet to an output stream, rescaling its timestamps from the input time base
// to mux_timebase, shifted so the output's -ss start lands at 0. A null packet drains the
// bitstream filter. Packets past an output or input -t end the output stream.
void do_streamcopy(InputStream* ist, OutputStream* ost, const AVPacket* pkt) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    InputFile* f = e.input_files[ist->file_index].get();
    int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
    // Example: a start time of 2 s (2000000 in AV_TIME_BASE) with a 1/90000 mux time base gives
    // 180000 to subtract from each timestamp.
    int64_t ost_tb_start_time = av_rescale_q(start_time, AV_TIME_BASE_Q, ost->mux_timebase);
    AVPacket* opkt = ost->pkt;
    av_packet_unref(opkt);

    if (!pkt) {  // end of input: flush the bitstream filters
        output_packet(of, opkt, ost, 1);
        return;
    }
    // Until the first packet is copied, non-key packets are skipped unless
    // copy_initial_nonkeyframes is set, so the output starts at a key frame.
    if (!ost->frame_number && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
        return;
    if (!ost->frame_number && !ost->copy_prior_start) {
        int64_t comp_start = start_time;
        // With copy_ts, timestamps keep the input's offset, so the start to compare against is the
        // later of the output start and the input's start plus its offset.
        if (e.copy_ts && f->start_time != AV_NOPTS_VALUE)
            comp_start = FFMAX(start_time, f->start_time + f->ts_offset);
        if (pkt->pts == AV_NOPTS_VALUE
                ? ist->pts < comp_start
                : pkt->pts < av_rescale_q(comp_start, AV_TIME_BASE_Q, ist->st->time_base))
            return;
    }
    // The output -t counts from the output start time; the first packet at or past that end closes
    // the stream.
    if (of->recording_time != INT64_MAX && ist->pts >= of->recording_time + start_time) {
        close_output_stream(ost);
        return;
    }
    if (f->recording_time != INT64_MAX) {
        int64_t st = 0;
        // With copy_ts, the input -t end moves by the input's -ss start and, without
        // start_at_zero, by the container's start time as well.
        if (e.copy_ts) {
            st += f->start_time != AV_NOPTS_VALUE ? f->start_time : 0;
            st += e.start_at_zero ? 0 : f->ctx->start_time;
        }
        if (ist->pts >= f->recording_time + st) {
            close_output_stream(ost);
            return;
        }
    }
    if (ost->enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO)
        ost->sync_opts++;
    if (av_packet_ref(opkt, pkt) < 0) {
        fatal(AVERROR(ENOMEM));
        return;
    }
    if (pkt->pts != AV_NOPTS_VALUE)
        opkt->pts = av_rescale_q(pkt->pts, ist->st->time_base, ost->mux_timebase) - ost_tb_start_time;
    // With no DTS, the input stream's running dts, in AV_TIME_BASE, is used. For audio,
    // av_rescale_delta steps by each packet's sample duration, carrying the remainder in
    // filter_in_rescale_delta_last so rounding does not drift. Audio pts is then set equal to that
    // dts.
    if (pkt->dts == AV_NOPTS_VALUE) {
        opkt->dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, ost->mux_timebase);
    } else if (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
        int duration = av_get_audio_frame_duration(ist->dec_ctx, pkt->size);
        if (!duration)
            duration = ist->dec_ctx->frame_size;
        opkt->dts = av_rescale_delta(ist->st->time_base, pkt->dts, AVRational{1, ist->dec_ctx->sample_rate},
                                     duration, &ist->filter_in_rescale_delta_last, ost->mux_timebase);
        opkt->pts = opkt->dts - ost_tb_start_time;
    } else {
        opkt->dts = av_rescale_q(pkt->dts, ist->st->time_base, ost->mux_timebase);
    }
    // Applied to every dts branch, so dts and pts are shifted by the same start offset.
    opkt->dts -= ost_tb_start_time;
    opkt->duration = av_rescale_q(pkt->duration, ist->st->time_base, ost->mux_timebase);
    if (opkt->pts != AV_NOPTS_VALUE)  // where the copied stream has got to, for -shortest
        ost->copy_end =
            FFMAX(ost->copy_end, av_rescale_q(opkt->pts + opkt->duration, ost->mux_timebase, AV_TIME_BASE_Q));
    output_packet(of, opkt, ost, 0);
}
