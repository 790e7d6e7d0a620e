// The engine entry and the transcode loop: per-run reset, demuxing threads, decoding, frame-rate
// conversion, forced key frames, encoding, muxing queues, progress report, end-of-run sequence, cleanup.
#include "ff/engine.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <csignal>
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

#include "ff/ffmpeg.h"

std::atomic<int> app_exit_requested{0};
std::atomic<int> app_force_stop_requested{0};
std::atomic<AppControlMessageCallback> app_control_message_cb{nullptr};
std::atomic<bool> engine_owns_process_signals{false};

static Engine g_engine;

Engine& engine() {
    return g_engine;
}

static const char* av_err(int err) {
    static thread_local char buf[AV_ERROR_MAX_STRING_SIZE];
    return av_make_error_string(buf, sizeof(buf), err);
}

static const AVRational time_base_q = {1, AV_TIME_BASE};

// Timestamp texts for trace lines; a few may be used in one call.
static const char* ts2str(int64_t ts) {
    static thread_local char bufs[8][AV_TS_MAX_STRING_SIZE];
    static thread_local unsigned next;
    return av_ts_make_string(bufs[next++ & 7], ts);
}

static const char* ts2timestr(int64_t ts, const AVRational* tb) {
    static thread_local char bufs[8][AV_TS_MAX_STRING_SIZE];
    static thread_local unsigned next;
    AVRational copy = *tb;
    return av_ts_make_time_string(bufs[next++ & 7], ts, &copy);
}

static int fatal(int err = AVERROR(EINVAL)) {
    engine_exit(1);
    return err;
}

void mark_run_failed() {
    engine().run_failed = 1;
}

void engine_exit(int ret) {
    // The process is never ended: the run stops at the next loop check.
    if (ret)
        mark_run_failed();
    else
        engine().info_option_ran = 1;
    app_exit_requested = 1;
}

int engine_exit_status() {
    Engine& e = engine();
    if (e.received_sigterm)
        return 255;
    return e.run_failed ? 1 : 0;
}

// May be called from any thread doing I/O for the run (demuxing threads, protocol threads).
int io_interrupt_check(void* opaque) {
    if (app_force_stop_requested.load())
        return 1;
    if (opaque && static_cast<InputFile*>(opaque)->thread_stop.load())
        return 1;
    Engine& e = engine();
    return e.received_nb_signals.load() > e.transcode_init_done.load();
}

// ---- signals and keyboard ---------------------------------------------------------------------------

static void sigterm_handler(int sig) {
    Engine& e = engine();
    e.received_sigterm = sig;
    int n = ++e.received_nb_signals;
    if (n > 3) {
        static const char msg[] = "Received > 3 system signals, hard exiting\n";
        ssize_t w = write(2, msg, sizeof(msg) - 1);
        (void)w;
    }
}

void install_signal_handlers() {
    if (!engine_owns_process_signals.load())
        return;
    signal(SIGINT, sigterm_handler);
    signal(SIGTERM, sigterm_handler);
#ifdef SIGXCPU
    signal(SIGXCPU, sigterm_handler);
#endif
#ifdef SIGPIPE
    signal(SIGPIPE, SIG_IGN);  // a closed network peer must end a write with an error, not the process
#endif
}

static int read_key() {
    struct pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        unsigned char ch;
        ssize_t n = read(0, &ch, 1);
        if (n == 1)
            return ch;
        return n;
    }
    return -1;
}

static int check_keyboard_interaction(int64_t) {
    Engine& e = engine();
    if (e.received_nb_signals)
        return AVERROR_EXIT;
    int key = read_key();
    if (key == 'q') {
        av_log(nullptr, AV_LOG_INFO, "\n\n[q] command received. Exiting.\n\n");
        return AVERROR_EXIT;
    }
    if (key == '+')
        av_log_set_level(av_log_get_level() + 10);
    if (key == '-')
        av_log_set_level(av_log_get_level() - 10);
    if (key == '?') {
        fprintf(stderr,
                "key    function\n"
                "?      show this help\n"
                "+      increase verbosity\n"
                "-      decrease verbosity\n"
                "q      quit\n");
    }
    return 0;
}

// ---- run table objects --------------------------------------------------------------------------------

InputStream::~InputStream() {
    av_frame_free(&decoded_frame);
    av_frame_free(&filter_frame);
    av_packet_free(&pkt);
    av_dict_free(&decoder_opts);
    avcodec_free_context(&dec_ctx);
}

InputFile::~InputFile() {
    avformat_close_input(&ctx);
    av_packet_free(&pkt);
}

static void free_queued_packets(std::deque<AVPacket*>& q) {
    for (AVPacket*& p : q)
        av_packet_free(&p);
    q.clear();
}

OutputStream::~OutputStream() {
    av_bsf_free(&bsf_ctx);
    av_frame_free(&filtered_frame);
    av_frame_free(&last_frame);
    av_packet_free(&pkt);
    av_dict_free(&encoder_opts);
    av_dict_free(&sws_dict);
    av_dict_free(&swr_opts);
    av_expr_free(forced_keyframes_pexpr);
    avcodec_free_context(&enc_ctx);
    avcodec_parameters_free(&ref_par);
    free_queued_packets(muxing_queue);
    if (logfile)
        fclose(logfile);
}

OutputFile::~OutputFile() {
    if (ctx && ctx->oformat && !(ctx->oformat->flags & AVFMT_NOFILE))
        avio_closep(&ctx->pb);
    avformat_free_context(ctx);
    av_dict_free(&opts);
}

void remove_avoptions(AVDictionary** a, AVDictionary* b) {
    const AVDictionaryEntry* t = nullptr;
    while ((t = av_dict_get(b, "", t, AV_DICT_IGNORE_SUFFIX)))
        av_dict_set(a, t->key, nullptr, AV_DICT_MATCH_CASE);
}

static int check_avoptions(AVDictionary* m) {
    const AVDictionaryEntry* t = av_dict_get(m, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (t) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", t->key);
        return fatal(AVERROR_OPTION_NOT_FOUND);
    }
    return 0;
}

void assert_avoptions(AVDictionary* m) {
    check_avoptions(m);
}

int guess_input_channel_layout(InputStream* ist) {
    AVCodecContext* dec = ist->dec_ctx;
    if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        if (dec->ch_layout.nb_channels > ist->guess_layout_max)
            return 0;
        int channels = dec->ch_layout.nb_channels;
        av_channel_layout_uninit(&dec->ch_layout);
        av_channel_layout_default(&dec->ch_layout, channels);
        if (dec->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            return 0;
        char layout_name[256];
        av_channel_layout_describe(&dec->ch_layout, layout_name, sizeof(layout_name));
        av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for Input Stream #%d.%d : %s\n",
               ist->file_index, ist->st->index, layout_name);
    }
    return 1;
}

static InputStream* get_input_stream(OutputStream* ost) {
    if (ost->source_index >= 0)
        return engine().input_streams[ost->source_index].get();
    return nullptr;
}

// ---- muxing ---------------------------------------------------------------------------------------------

static void close_all_output_streams(int flags) {
    for (auto& ost : engine().output_streams)
        ost->finished |= flags;
}

static void write_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int unqueue) {
    Engine& e = engine();
    AVFormatContext* s = of->ctx;
    AVStream* st = ost->st;

    // Packets beyond the frame limit are dropped here for every stream except encoded video, whose frames
    // are limited before the encoder because of reordering.
    if (!(st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && ost->encoding_needed) && !unqueue) {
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
        if (av_packet_make_refcounted(pkt) < 0) {
            fatal(AVERROR(ENOMEM));
            return;
        }
        AVPacket* tmp = av_packet_alloc();
        av_packet_move_ref(tmp, pkt);
        ost->muxing_queue_data_size += tmp->size;
        ost->muxing_queue.push_back(tmp);
        return;
    }

    if ((st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && e.video_sync_method == VSYNC_DROP) ||
        (st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && e.audio_sync_method < 0))
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;

    if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
        size_t size = 0;
        uint8_t* sd = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &size);
        ost->quality = sd ? (int)AV_RL32(sd) : -1;
        ost->pict_type = sd ? (int)sd[4] : (int)AV_PICTURE_TYPE_NONE;
        for (int i = 0; i < 4; i++)
            ost->error[i] = (sd && i < sd[5]) ? (int64_t)AV_RL64(sd + 8 + 8 * i) : -1;
        if (ost->frame_rate.num && ost->is_cfr) {
            if (pkt->duration > 0)
                av_log(nullptr, AV_LOG_WARNING,
                       "Overriding packet duration by frame rate, this should not happen\n");
            pkt->duration = av_rescale_q(1, av_inv_q(ost->frame_rate), ost->mux_timebase);
        }
    }

    av_packet_rescale_ts(pkt, ost->mux_timebase, ost->st->time_base);

    if (!(s->oformat->flags & AVFMT_NOTIMESTAMPS)) {
        if (pkt->dts != AV_NOPTS_VALUE && pkt->pts != AV_NOPTS_VALUE && pkt->dts > pkt->pts) {
            av_log(s, AV_LOG_WARNING,
                   "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
                   pkt->dts, pkt->pts, ost->file_index, ost->st->index);
            pkt->pts = pkt->dts = pkt->pts + pkt->dts + ost->last_mux_dts + 1 -
                                  FFMIN3(pkt->pts, pkt->dts, ost->last_mux_dts + 1) -
                                  FFMAX3(pkt->pts, pkt->dts, ost->last_mux_dts + 1);
        }
        AVMediaType type = st->codecpar->codec_type;
        if ((type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_SUBTITLE) &&
            pkt->dts != AV_NOPTS_VALUE && ost->last_mux_dts != AV_NOPTS_VALUE) {
            int64_t max = ost->last_mux_dts + !(s->oformat->flags & AVFMT_TS_NONSTRICT);
            if (pkt->dts < max) {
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
    ost->last_mux_dts = pkt->dts;
    ost->data_size += pkt->size;
    ost->packets_written++;
    pkt->stream_index = ost->index;

    if (e.debug_ts) {
        av_log(nullptr, AV_LOG_INFO,
               "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s size:%d\n",
               av_get_media_type_string(ost->enc_ctx->codec_type), ts2str(pkt->pts),
               ts2timestr(pkt->pts, &ost->st->time_base), ts2str(pkt->dts),
               ts2timestr(pkt->dts, &ost->st->time_base), pkt->size);
    }

    int ret = av_interleaved_write_frame(s, pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", av_err(ret));
        mark_run_failed();
        close_all_output_streams(MUXER_FINISHED | ENCODER_FINISHED);
    }
    av_packet_unref(pkt);
}

static void output_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int eof) {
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
static int check_init_output_file(OutputFile* of, int file_index) {
    Engine& e = engine();
    for (unsigned i = 0; i < of->ctx->nb_streams; i++) {
        if (!e.output_streams[of->ost_index + i]->initialized)
            return 0;
    }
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

// ---- encoder set-up -----------------------------------------------------------------------------------

static void set_encoder_id(OutputFile* of, OutputStream* ost) {
    if (av_dict_get(ost->st->metadata, "encoder", nullptr, 0))
        return;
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
    bool bitexact = (format_flags & AVFMT_FLAG_BITEXACT) || (of->ctx->flags & AVFMT_FLAG_BITEXACT) ||
                    (codec_flags & AV_CODEC_FLAG_BITEXACT);
    std::string id = bitexact ? "Lavc " : LIBAVCODEC_IDENT " ";
    id += ost->enc->name;
    av_dict_set(&ost->st->metadata, "encoder", id.c_str(), AV_DICT_DONT_OVERWRITE);
}

static int parse_forced_key_frames(const std::string& kf, OutputStream* ost, AVCodecContext* avctx) {
    Engine& e = engine();
    std::vector<int64_t> pts;
    size_t pos = 0;
    while (pos <= kf.size()) {
        size_t comma = kf.find(',', pos);
        std::string p = kf.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (p.rfind("chapters", 0) == 0) {
            AVFormatContext* avf = e.output_files[ost->file_index]->ctx;
            int64_t t = 0;
            if (p.size() > 8 && parse_time("force_key_frames", p.c_str() + 8, 1, &t) < 0)
                return AVERROR(EINVAL);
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
    std::sort(pts.begin(), pts.end());
    ost->forced_kf_pts = pts;
    ost->forced_kf_index = 0;
    return 0;
}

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

static const char* const forced_keyframes_const_names[] = {"n", "n_forced", "prev_forced_n", "prev_forced_t",
                                                           "t", nullptr};
enum { FKF_N, FKF_N_FORCED, FKF_PREV_FORCED_N, FKF_PREV_FORCED_T, FKF_T };

static int init_output_stream_encode(OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    InputStream* ist = get_input_stream(ost);
    AVCodecContext* enc_ctx = ost->enc_ctx;
    AVCodecContext* dec_ctx = ist ? ist->dec_ctx : nullptr;
    OutputFile* of = e.output_files[ost->file_index].get();
    AVFormatContext* oc = of->ctx;

    set_encoder_id(of, ost);

    if (ist) {
        ost->st->disposition = ist->st->disposition;
        if (dec_ctx)
            enc_ctx->chroma_sample_location = dec_ctx->chroma_sample_location;
    } else {
        unsigned j;
        for (j = 0; j < oc->nb_streams; j++) {
            AVStream* st = oc->streams[j];
            if (st != ost->st && st->codecpar->codec_type == ost->st->codecpar->codec_type)
                break;
        }
        if (j == oc->nb_streams && (ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ||
                                    ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO))
            ost->st->disposition = AV_DISPOSITION_DEFAULT;
    }

    AVFilterContext* sink = ost->filter ? ost->filter->filter : nullptr;
    if (enc_ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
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
        if (ost->enc->supported_framerates && !ost->force_fps) {
            int idx = av_find_nearest_q_idx(ost->frame_rate, ost->enc->supported_framerates);
            ost->frame_rate = ost->enc->supported_framerates[idx];
        }
        if (enc_ctx->codec_id == AV_CODEC_ID_MPEG4)
            av_reduce(&ost->frame_rate.num, &ost->frame_rate.den, ost->frame_rate.num, ost->frame_rate.den,
                      65535);
    }

    switch (enc_ctx->codec_type) {
        case AVMEDIA_TYPE_AUDIO: {
            enc_ctx->sample_fmt = (AVSampleFormat)av_buffersink_get_format(sink);
            if (dec_ctx)
                enc_ctx->bits_per_raw_sample =
                    FFMIN(dec_ctx->bits_per_raw_sample, av_get_bytes_per_sample(enc_ctx->sample_fmt) << 3);
            enc_ctx->sample_rate = av_buffersink_get_sample_rate(sink);
            av_channel_layout_uninit(&enc_ctx->ch_layout);
            int ret = av_buffersink_get_ch_layout(sink, &enc_ctx->ch_layout);
            if (ret < 0)
                return ret;
            init_encoder_time_base(ost, av_make_q(1, enc_ctx->sample_rate));
            break;
        }
        case AVMEDIA_TYPE_VIDEO: {
            init_encoder_time_base(ost, av_inv_q(ost->frame_rate));
            if (!(enc_ctx->time_base.num && enc_ctx->time_base.den))
                enc_ctx->time_base = av_buffersink_get_time_base(sink);
            if (av_q2d(enc_ctx->time_base) < 0.001 && e.video_sync_method != VSYNC_PASSTHROUGH &&
                (e.video_sync_method == VSYNC_CFR || e.video_sync_method == VSYNC_VSCFR ||
                 (e.video_sync_method == VSYNC_AUTO && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
                av_log(oc, AV_LOG_WARNING,
                       "Frame rate very high for a muxer not efficiently supporting it.\nPlease consider "
                       "specifying a "
                       "lower framerate, a different muxer or -vsync 2\n");
            enc_ctx->width = av_buffersink_get_w(sink);
            enc_ctx->height = av_buffersink_get_h(sink);
            enc_ctx->sample_aspect_ratio = ost->st->sample_aspect_ratio =
                ost->frame_aspect_ratio.num
                    ? av_mul_q(ost->frame_aspect_ratio, AVRational{enc_ctx->height, enc_ctx->width})
                    : av_buffersink_get_sample_aspect_ratio(sink);
            enc_ctx->pix_fmt = (AVPixelFormat)av_buffersink_get_format(sink);
            if (dec_ctx)
                enc_ctx->bits_per_raw_sample =
                    FFMIN(dec_ctx->bits_per_raw_sample, av_pix_fmt_desc_get(enc_ctx->pix_fmt)->comp[0].depth);
            if (frame) {
                enc_ctx->color_range = frame->color_range;
                enc_ctx->color_primaries = frame->color_primaries;
                enc_ctx->color_trc = frame->color_trc;
                enc_ctx->colorspace = frame->colorspace;
                enc_ctx->chroma_sample_location = frame->chroma_location;
            }
            enc_ctx->framerate = ost->frame_rate;
            ost->st->avg_frame_rate = ost->frame_rate;
            if (!dec_ctx || enc_ctx->width != dec_ctx->width || enc_ctx->height != dec_ctx->height ||
                enc_ctx->pix_fmt != dec_ctx->pix_fmt)
                enc_ctx->bits_per_raw_sample = e.frame_bits_per_raw_sample;
            if (ost->top_field_first == 0)
                enc_ctx->field_order = AV_FIELD_BB;
            else if (ost->top_field_first == 1)
                enc_ctx->field_order = AV_FIELD_TT;
            if (frame && (enc_ctx->flags & (AV_CODEC_FLAG_INTERLACED_DCT | AV_CODEC_FLAG_INTERLACED_ME)) &&
                ost->top_field_first >= 0)
                frame->top_field_first = !!ost->top_field_first;
            if (frame && frame->interlaced_frame) {
                if (enc_ctx->codec->id == AV_CODEC_ID_MJPEG)
                    enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TT : AV_FIELD_BB;
                else
                    enc_ctx->field_order = frame->top_field_first ? AV_FIELD_TB : AV_FIELD_BT;
            } else if (frame) {
                enc_ctx->field_order = AV_FIELD_PROGRESSIVE;
            }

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
                    ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_N] = NAN;
                    ost->forced_keyframes_expr_const_values[FKF_PREV_FORCED_T] = NAN;
                } else if (ost->forced_keyframes.rfind("source", 0) != 0) {
                    int ret = parse_forced_key_frames(ost->forced_keyframes, ost, ost->enc_ctx);
                    if (ret < 0)
                        return ret;
                }
            }
            break;
        }
        case AVMEDIA_TYPE_SUBTITLE:
            enc_ctx->time_base = AV_TIME_BASE_Q;
            if (!enc_ctx->width && ist) {
                enc_ctx->width = ist->st->codecpar->width;
                enc_ctx->height = ist->st->codecpar->height;
            }
            break;
        default:
            break;
    }
    ost->mux_timebase = enc_ctx->time_base;
    return 0;
}

static int init_output_stream_streamcopy(OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    InputStream* ist = get_input_stream(ost);
    AVCodecParameters* par_dst = ost->st->codecpar;
    AVCodecParameters* par_src = ost->ref_par;
    uint32_t codec_tag = par_dst->codec_tag;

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
            if (e.audio_volume != 256) {
                av_log(nullptr, AV_LOG_FATAL,
                       "-acodec copy and -vol are incompatible (frames are not decoded)\n");
                return fatal();
            }
            if ((par_dst->block_align == 1 || par_dst->block_align == 1152 || par_dst->block_align == 576) &&
                par_dst->codec_id == AV_CODEC_ID_MP3)
                par_dst->block_align = 0;
            if (par_dst->codec_id == AV_CODEC_ID_AC3)
                par_dst->block_align = 0;
            break;
        case AVMEDIA_TYPE_VIDEO: {
            AVRational sar;
            if (ost->frame_aspect_ratio.num) {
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
    ost->mux_timebase = ist->st->time_base;
    return 0;
}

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

static int parse_disposition(const std::string& text, int* out) {
    if (text == "0") {
        *out = 0;
        return 0;
    }
    int flags = 0;
    size_t pos = 0;
    while (pos < text.size()) {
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

static int init_output_stream(OutputStream* ost, AVFrame* frame, std::string* error) {
    Engine& e = engine();
    int ret = 0;
    if (ost->encoding_needed) {
        const AVCodec* codec = ost->enc;
        InputStream* ist = get_input_stream(ost);
        if ((ret = init_output_stream_encode(ost, frame)) < 0)
            return ret;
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
        if (ost->enc->type == AVMEDIA_TYPE_AUDIO &&
            !(ost->enc->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) && ost->filter &&
            ost->filter->filter)
            av_buffersink_set_frame_size(ost->filter->filter, ost->enc_ctx->frame_size);
        if ((ret = check_avoptions(ost->encoder_opts)) < 0)
            return ret;
        if (ost->enc_ctx->bit_rate && ost->enc_ctx->bit_rate < 1000 &&
            ost->enc_ctx->codec_id != AV_CODEC_ID_CODEC2)
            av_log(nullptr, AV_LOG_WARNING,
                   "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s\n");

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
                if (sd->type == AV_PKT_DATA_CPB_PROPERTIES || sd->type == AV_PKT_DATA_DISPLAYMATRIX)
                    continue;
                uint8_t* dst = av_stream_new_side_data(ost->st, sd->type, sd->size);
                if (!dst)
                    return AVERROR(ENOMEM);
                memcpy(dst, sd->data, sd->size);
            }
        }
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
        ost->st->disposition = disp;
    }
    if ((ret = init_output_bsfs(ost)) < 0)
        return ret;
    ost->initialized = 1;
    return check_init_output_file(e.output_files[ost->file_index].get(), ost->file_index);
}

int init_output_stream_wrapper(OutputStream* ost, AVFrame* frame, unsigned fatal_flag) {
    if (ost->initialized)
        return 0;
    std::string error;
    int ret = init_output_stream(ost, frame, &error);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing output stream %d:%d -- %s\n", ost->file_index,
               ost->index, error.c_str());
        if (fatal_flag)
            fatal(ret);
    }
    return ret;
}

// ---- encoding ---------------------------------------------------------------------------------------

int check_recording_time(OutputStream* ost) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    if (of->recording_time != INT64_MAX &&
        av_compare_ts(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, of->recording_time,
                      AV_TIME_BASE_Q) >= 0) {
        close_output_stream(ost);
        return 0;
    }
    return 1;
}

void close_output_stream(OutputStream* ost) {
    OutputFile* of = engine().output_files[ost->file_index].get();
    ost->finished |= ENCODER_FINISHED;
    if (of->shortest) {
        int64_t end = av_rescale_q(ost->sync_opts - ost->first_pts, ost->enc_ctx->time_base, AV_TIME_BASE_Q);
        of->recording_time = FFMIN(of->recording_time, end);
    }
}

void finish_output_stream(OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
    if (of->shortest) {
        for (unsigned i = 0; i < of->ctx->nb_streams; i++)
            e.output_streams[of->ost_index + i]->finished = ENCODER_FINISHED | MUXER_FINISHED;
    }
}

// Converts a filtered frame's timestamp to the encoder time base; returns it with extra precision.
static double adjust_frame_pts_to_encoder_tb(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    double float_pts = AV_NOPTS_VALUE;
    if (!frame || frame->pts == AV_NOPTS_VALUE || !ost->filter || !ost->filter->filter)
        return float_pts;
    AVCodecContext* enc = ost->enc_ctx;
    AVFilterContext* filter = ost->filter->filter;
    int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
    AVRational filter_tb = av_buffersink_get_time_base(filter);
    AVRational tb = enc->time_base;
    int extra_bits = av_clip(29 - av_log2(tb.den), 0, 16);
    tb.den <<= extra_bits;
    float_pts = av_rescale_q(frame->pts, filter_tb, tb) - av_rescale_q(start_time, AV_TIME_BASE_Q, tb);
    float_pts /= 1 << extra_bits;
    // Avoid exact midpoints to reduce the chance of rounding differences.
    float_pts += FFSIGN(float_pts) * 1.0 / (1 << 17);
    frame->pts = av_rescale_q(frame->pts, filter_tb, enc->time_base) -
                 av_rescale_q(start_time, AV_TIME_BASE_Q, enc->time_base);
    return float_pts;
}

static void do_video_stats(OutputStream* ost, int frame_size) {
    Engine& e = engine();
    if (!e.vstats_file) {
        e.vstats_file = fopen(e.vstats_filename.c_str(), "w");
        if (!e.vstats_file) {
            perror("fopen");
            fatal();
            return;
        }
    }
    AVCodecContext* enc = ost->enc_ctx;
    if (enc->codec_type != AVMEDIA_TYPE_VIDEO)
        return;
    int frame_number = ost->st->nb_frames;
    if (e.vstats_version <= 1)
        fprintf(e.vstats_file, "frame= %5d q= %2.1f ", frame_number, ost->quality / (float)FF_QP2LAMBDA);
    else
        fprintf(e.vstats_file, "out= %2d st= %2d frame= %5d q= %2.1f ", ost->file_index, ost->index,
                frame_number, ost->quality / (float)FF_QP2LAMBDA);
    fprintf(e.vstats_file, "f_size= %6d ", frame_size);
    double ti1 = av_stream_get_end_pts(ost->st) * av_q2d(ost->st->time_base);
    if (ti1 < 0.01)
        ti1 = 0.01;
    double bitrate = (frame_size * 8) / av_q2d(enc->time_base) / 1000.0;
    double avg_bitrate = (double)(ost->data_size * 8) / ti1 / 1000.0;
    fprintf(e.vstats_file, "s_size= %8.0fkB time= %0.3f br= %7.1fkbits/s avg_br= %7.1fkbits/s ",
            (double)ost->data_size / 1024, ti1, bitrate, avg_bitrate);
    fprintf(e.vstats_file, "type= %c\n", av_get_picture_type_char((AVPictureType)ost->pict_type));
}

static int mid_pred(int a, int b, int c) {
    return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

static void do_video_out(OutputFile* of, OutputStream* ost, AVFrame* next_picture) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    InputStream* ist = get_input_stream(ost);

    if (next_picture && init_output_stream_wrapper(ost, next_picture, 1) < 0)
        return;
    if (!ost->initialized)
        return;
    double sync_ipts = adjust_frame_pts_to_encoder_tb(of, ost, next_picture);

    AVRational frame_rate = av_buffersink_get_frame_rate(ost->filter->filter);
    double duration = 0;
    if (frame_rate.num > 0 && frame_rate.den > 0)
        duration = 1 / (av_q2d(frame_rate) * av_q2d(enc->time_base));
    if (ist && ist->st->start_time != AV_NOPTS_VALUE && ist->saw_first_ts && ost->frame_rate.num)
        duration = FFMIN(duration, 1 / (av_q2d(ost->frame_rate) * av_q2d(enc->time_base)));
    bool user_filters = ost->avfilter != "null" || !filtergraph_is_simple(ost->filter->graph);
    if (!user_filters && next_picture && ist &&
        lrintf(next_picture->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base)) > 0)
        duration = lrintf(next_picture->pkt_duration * av_q2d(ist->st->time_base) / av_q2d(enc->time_base));

    int64_t nb_frames, nb0_frames;
    if (!next_picture) {
        // flushing: repeat the recent duplication pattern
        nb0_frames = nb_frames =
            mid_pred(ost->last_nb0_frames[0], ost->last_nb0_frames[1], ost->last_nb0_frames[2]);
    } else {
        double delta0 =
            sync_ipts - ost->sync_opts;  // drift between the input frame and where it falls in the output
        double delta = delta0 + duration;
        nb0_frames = 0;  // copies of the previous frame
        nb_frames = 1;

        int format_video_sync = e.video_sync_method;
        if (format_video_sync == VSYNC_AUTO) {
            if (!strcmp(of->ctx->oformat->name, "avi")) {
                format_video_sync = VSYNC_VFR;
            } else {
                format_video_sync =
                    (of->ctx->oformat->flags & AVFMT_VARIABLE_FPS)
                        ? ((of->ctx->oformat->flags & AVFMT_NOTIMESTAMPS) ? VSYNC_PASSTHROUGH : VSYNC_VFR)
                        : VSYNC_CFR;
            }
            if (ist && format_video_sync == VSYNC_CFR &&
                e.input_files[ist->file_index]->ctx->nb_streams == 1 &&
                e.input_files[ist->file_index]->input_ts_offset == 0)
                format_video_sync = VSYNC_VSCFR;
            if (format_video_sync == VSYNC_CFR && e.copy_ts)
                format_video_sync = VSYNC_VSCFR;
        }
        ost->is_cfr = (format_video_sync == VSYNC_CFR || format_video_sync == VSYNC_VSCFR);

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
                if (ost->frame_number == 0 && delta0 >= 0.5) {
                    av_log(nullptr, AV_LOG_DEBUG, "Not duplicating %d initial frames\n", (int)lrintf(delta0));
                    delta = duration;
                    delta0 = 0;
                    ost->sync_opts = llrint(sync_ipts);
                }
                [[fallthrough]];
            case VSYNC_CFR:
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
                if (delta <= -0.6)
                    nb_frames = 0;
                else if (delta > 0.6)
                    ost->sync_opts = llrint(sync_ipts);
                break;
            case VSYNC_DROP:
            case VSYNC_PASSTHROUGH:
                ost->sync_opts = llrint(sync_ipts);
                break;
            default:
                break;
        }
    }

    nb_frames = FFMIN(nb_frames, ost->max_frames - ost->frame_number);
    nb0_frames = FFMIN(nb0_frames, nb_frames);
    ost->last_nb0_frames[2] = ost->last_nb0_frames[1];
    ost->last_nb0_frames[1] = ost->last_nb0_frames[0];
    ost->last_nb0_frames[0] = (int)nb0_frames;

    if (nb0_frames == 0 && ost->last_dropped) {
        e.drop_frames++;
        av_log(nullptr, AV_LOG_VERBOSE, "*** dropping frame %d from stream %d at ts %" PRId64 "\n",
               ost->frame_number, ost->st->index, ost->last_frame ? ost->last_frame->pts : AV_NOPTS_VALUE);
    }
    if (nb_frames > (nb0_frames && ost->last_dropped) + (nb_frames > nb0_frames)) {
        if (nb_frames > e.dts_error_threshold * 30) {
            av_log(nullptr, AV_LOG_ERROR, "%d frame duplication too large, skipping\n", (int)(nb_frames - 1));
            e.drop_frames++;
            return;
        }
        e.dup_frames += nb_frames - (nb0_frames && ost->last_dropped) - (nb_frames > nb0_frames);
        av_log(nullptr, AV_LOG_VERBOSE, "*** %d dup!\n", (int)(nb_frames - 1));
        if (e.dup_frames > e.dup_warning) {
            av_log(nullptr, AV_LOG_WARNING, "More than %d frames duplicated\n", (int)e.dup_warning);
            e.dup_warning *= 10;
        }
    }
    ost->last_dropped = nb_frames == nb0_frames && next_picture;

    AVPacket* pkt = ost->pkt;
    for (int64_t i = 0; i < nb_frames; i++) {
        AVFrame* in_picture = (i < nb0_frames && ost->last_frame) ? ost->last_frame : next_picture;
        if (!in_picture)
            return;
        in_picture->pts = ost->sync_opts;
        if (!check_recording_time(ost))
            return;
        in_picture->quality = enc->global_quality;
        in_picture->pict_type = AV_PICTURE_TYPE_NONE;

        if (ost->kf_ref_pts == AV_NOPTS_VALUE && in_picture->pts != AV_NOPTS_VALUE)
            ost->kf_ref_pts = in_picture->pts;
        double pts_time = in_picture->pts != AV_NOPTS_VALUE
                              ? (in_picture->pts - ost->kf_ref_pts) * av_q2d(enc->time_base)
                              : NAN;
        bool forced_keyframe = false;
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
        int ret = avcodec_send_frame(enc, in_picture);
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
            if (pkt->pts == AV_NOPTS_VALUE && !(enc->codec->capabilities & AV_CODEC_CAP_DELAY))
                pkt->pts = ost->sync_opts;
            av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
            int frame_size = pkt->size;
            output_packet(of, pkt, ost, 0);
            if (ost->logfile && enc->stats_out)
                fprintf(ost->logfile, "%s", enc->stats_out);
            if (!e.vstats_filename.empty() && frame_size)
                do_video_stats(ost, frame_size);
        }
        ost->sync_opts++;
        // Frames are limited here, before the encoder, because packets may be reordered.
        ost->frame_number++;
    }

    if (!ost->last_frame)
        ost->last_frame = av_frame_alloc();
    av_frame_unref(ost->last_frame);
    if (next_picture && ost->last_frame)
        av_frame_ref(ost->last_frame, next_picture);
    else
        av_frame_free(&ost->last_frame);
    return;

error:
    av_log(nullptr, AV_LOG_FATAL, "Video encoding failed\n");
    fatal();
}

static void do_audio_out(OutputFile* of, OutputStream* ost, AVFrame* frame) {
    Engine& e = engine();
    AVCodecContext* enc = ost->enc_ctx;
    adjust_frame_pts_to_encoder_tb(of, ost, frame);
    if (!check_recording_time(ost))
        return;
    if (frame->pts == AV_NOPTS_VALUE || e.audio_sync_method < 0)
        frame->pts = ost->sync_opts;
    ost->sync_opts = frame->pts + frame->nb_samples;
    ost->samples_encoded += frame->nb_samples;
    ost->frames_encoded++;

    if (e.debug_ts)
        av_log(nullptr, AV_LOG_INFO, "encoder <- type:audio frame_pts:%s frame_pts_time:%s time_base:%d/%d\n",
               ts2str(frame->pts), ts2timestr(frame->pts, &enc->time_base), enc->time_base.num,
               enc->time_base.den);

    AVPacket* pkt = ost->pkt;
    int ret = avcodec_send_frame(enc, frame);
    if (ret < 0)
        goto error;
    for (;;) {
        av_packet_unref(pkt);
        ret = avcodec_receive_packet(enc, pkt);
        if (ret == AVERROR(EAGAIN))
            break;
        if (ret < 0)
            goto error;
        av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
        output_packet(of, pkt, ost, 0);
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
        if (!ost->filter || !ost->filter->graph->graph || !ost->filter->filter)
            continue;
        OutputFile* of = e.output_files[ost->file_index].get();
        AVFilterContext* filter = ost->filter->filter;
        AVMediaType type = av_buffersink_get_type(filter);
        // Audio encoders are opened before the first frame so that the sink delivers their frame size.
        if (type == AVMEDIA_TYPE_AUDIO && init_output_stream_wrapper(ost, nullptr, 1) < 0)
            continue;
        if (!ost->filtered_frame && !(ost->filtered_frame = av_frame_alloc()))
            return AVERROR(ENOMEM);
        AVFrame* filtered_frame = ost->filtered_frame;
        for (;;) {
            int ret = av_buffersink_get_frame_flags(filter, filtered_frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
            if (ret < 0) {
                if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF)
                    av_log(nullptr, AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n",
                           av_err(ret));
                else if (flush && ret == AVERROR_EOF && type == AVMEDIA_TYPE_VIDEO)
                    do_video_out(of, ost, nullptr);
                break;
            }
            if (ost->finished || app_exit_requested.load()) {
                av_frame_unref(filtered_frame);
                continue;
            }
            switch (type) {
                case AVMEDIA_TYPE_VIDEO:
                    if (!ost->frame_aspect_ratio.num)
                        ost->enc_ctx->sample_aspect_ratio = filtered_frame->sample_aspect_ratio;
                    do_video_out(of, ost, filtered_frame);
                    break;
                case AVMEDIA_TYPE_AUDIO:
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
    return 0;
}

static void flush_encoders() {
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
            if (ost->filter && !ost->filter->filter)
                continue;
            if (init_output_stream_wrapper(ost, nullptr, 1) < 0)
                continue;
        }
        if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        const char* desc = enc->codec_type == AVMEDIA_TYPE_AUDIO ? "audio" : "video";
        AVPacket* pkt = ost->pkt;
        for (;;) {
            int ret;
            av_packet_unref(pkt);
            while ((ret = avcodec_receive_packet(enc, pkt)) == AVERROR(EAGAIN)) {
                ret = avcodec_send_frame(enc, nullptr);
                if (ret < 0) {
                    av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", desc, av_err(ret));
                    fatal();
                    return;
                }
            }
            if (ret < 0 && ret != AVERROR_EOF) {
                av_log(nullptr, AV_LOG_FATAL, "%s encoding failed: %s\n", desc, av_err(ret));
                fatal();
                return;
            }
            if (ost->logfile && enc->stats_out)
                fprintf(ost->logfile, "%s", enc->stats_out);
            if (ret == AVERROR_EOF) {
                output_packet(of, pkt, ost, 1);
                break;
            }
            if (ost->finished & MUXER_FINISHED) {
                av_packet_unref(pkt);
                continue;
            }
            av_packet_rescale_ts(pkt, enc->time_base, ost->mux_timebase);
            int pkt_size = pkt->size;
            output_packet(of, pkt, ost, 0);
            if (enc->codec_type == AVMEDIA_TYPE_VIDEO && !e.vstats_filename.empty())
                do_video_stats(ost, pkt_size);
        }
    }
}

// ---- decoding and stream copy -----------------------------------------------------------------------------

static void check_decode_result(InputStream* ist, int* got_output, int ret) {
    Engine& e = engine();
    if (ret < 0 && e.exit_on_error)
        fatal();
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

static int decode(AVCodecContext* avctx, AVFrame* frame, int* got_frame, AVPacket* pkt) {
    *got_frame = 0;
    if (pkt) {
        int ret = avcodec_send_packet(avctx, pkt->size || pkt->data ? pkt : nullptr);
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
        if (ret == AVERROR_EOF)
            ret = 0;  // a graph that already ended takes no more input
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n", av_err(ret));
            break;
        }
    }
    return ret;
}

static int decode_audio(InputStream* ist, AVPacket* pkt, int* got_output, int* decode_failed) {
    AVCodecContext* avctx = ist->dec_ctx;
    if (!ist->decoded_frame && !(ist->decoded_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    if (!ist->filter_frame && !(ist->filter_frame = av_frame_alloc()))
        return AVERROR(ENOMEM);
    AVFrame* decoded_frame = ist->decoded_frame;

    int ret = decode(avctx, decoded_frame, got_output, pkt);
    if (ret < 0)
        *decode_failed = 1;
    if (ret >= 0 && avctx->sample_rate <= 0) {
        av_log(avctx, AV_LOG_ERROR, "Sample rate %d invalid\n", avctx->sample_rate);
        ret = AVERROR_INVALIDDATA;
    }
    if (ret != AVERROR_EOF)
        check_decode_result(ist, got_output, ret);
    if (!*got_output || ret < 0)
        return ret;

    ist->samples_decoded += decoded_frame->nb_samples;
    ist->frames_decoded++;
    // next_dts also serves streams without timestamps and packets holding several frames
    ist->next_pts += ((int64_t)AV_TIME_BASE * decoded_frame->nb_samples) / avctx->sample_rate;
    ist->next_dts += ((int64_t)AV_TIME_BASE * decoded_frame->nb_samples) / avctx->sample_rate;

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
    if (decoded_frame->pts != AV_NOPTS_VALUE)
        decoded_frame->pts = av_rescale_delta(
            decoded_frame_tb, decoded_frame->pts, AVRational{1, avctx->sample_rate},
            decoded_frame->nb_samples, &ist->filter_in_rescale_delta_last, AVRational{1, avctx->sample_rate});
    ist->nb_samples = decoded_frame->nb_samples;
    int err = send_frame_to_filters(ist, decoded_frame);
    av_frame_unref(ist->filter_frame);
    av_frame_unref(decoded_frame);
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
    int64_t dts = AV_NOPTS_VALUE;
    if (ist->dts != AV_NOPTS_VALUE)
        dts = av_rescale_q(ist->dts, AV_TIME_BASE_Q, ist->st->time_base);
    if (pkt)
        pkt->dts = dts;
    if (eof)
        ist->dts_buffer.push_back(dts);

    int ret = decode(ist->dec_ctx, decoded_frame, got_output, pkt);
    if (ret < 0)
        *decode_failed = 1;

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

    if (ist->top_field_first >= 0)
        decoded_frame->top_field_first = ist->top_field_first;
    ist->frames_decoded++;

    int64_t best_effort_timestamp = decoded_frame->best_effort_timestamp;
    *duration_pts = decoded_frame->pkt_duration;
    if (ist->framerate.num)
        best_effort_timestamp = ist->cfr_next_pts++;
    if (eof && best_effort_timestamp == AV_NOPTS_VALUE && !ist->dts_buffer.empty()) {
        best_effort_timestamp = ist->dts_buffer.front();
        ist->dts_buffer.erase(ist->dts_buffer.begin());
    }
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
    if (ist->st->sample_aspect_ratio.num)
        decoded_frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;

    int err = send_frame_to_filters(ist, decoded_frame);
    av_frame_unref(ist->filter_frame);
    av_frame_unref(decoded_frame);
    return err < 0 ? err : ret;
}

static int send_filter_eof(InputStream* ist) {
    int64_t pts = av_rescale_q_rnd(ist->pts, AV_TIME_BASE_Q, ist->st->time_base,
                                   (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
    for (InputFilter* f : ist->filters) {
        int ret = ifilter_send_eof(f, pts);
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int check_output_constraints(InputStream* ist, OutputStream* ost) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    int ist_index = e.input_files[ist->file_index]->ist_index + ist->st->index;
    if (ost->source_index != ist_index)
        return 0;
    if (ost->finished)
        return 0;
    if (of->start_time != AV_NOPTS_VALUE && ist->pts < of->start_time)
        return 0;
    return 1;
}

static void do_streamcopy(InputStream* ist, OutputStream* ost, const AVPacket* pkt) {
    Engine& e = engine();
    OutputFile* of = e.output_files[ost->file_index].get();
    InputFile* f = e.input_files[ist->file_index].get();
    int64_t start_time = (of->start_time == AV_NOPTS_VALUE) ? 0 : of->start_time;
    int64_t ost_tb_start_time = av_rescale_q(start_time, AV_TIME_BASE_Q, ost->mux_timebase);
    AVPacket* opkt = ost->pkt;
    av_packet_unref(opkt);

    if (!pkt) {  // end of input: flush the bitstream filters
        output_packet(of, opkt, ost, 1);
        return;
    }
    if (!ost->frame_number && !(pkt->flags & AV_PKT_FLAG_KEY) && !ost->copy_initial_nonkeyframes)
        return;
    if (!ost->frame_number && !ost->copy_prior_start) {
        int64_t comp_start = start_time;
        if (e.copy_ts && f->start_time != AV_NOPTS_VALUE)
            comp_start = FFMAX(start_time, f->start_time + f->ts_offset);
        if (pkt->pts == AV_NOPTS_VALUE
                ? ist->pts < comp_start
                : pkt->pts < av_rescale_q(comp_start, AV_TIME_BASE_Q, ist->st->time_base))
            return;
    }
    if (of->recording_time != INT64_MAX && ist->pts >= of->recording_time + start_time) {
        close_output_stream(ost);
        return;
    }
    if (f->recording_time != INT64_MAX) {
        int64_t st = 0;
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
    opkt->dts -= ost_tb_start_time;
    opkt->duration = av_rescale_q(pkt->duration, ist->st->time_base, ost->mux_timebase);
    output_packet(of, opkt, ost, 0);
}

// Returns 1 while the decoder may still deliver frames for this end-of-input call, else 0 or an error.
static int process_input_packet(InputStream* ist, const AVPacket* pkt, int no_eof) {
    Engine& e = engine();
    int ret = 0;
    int repeating = 0;
    int eof_reached = 0;
    if (!ist->pkt && !(ist->pkt = av_packet_alloc()))
        return AVERROR(ENOMEM);
    AVPacket* avpkt = ist->pkt;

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
    if (ist->next_dts == AV_NOPTS_VALUE)
        ist->next_dts = ist->dts;
    if (ist->next_pts == AV_NOPTS_VALUE)
        ist->next_pts = ist->pts;

    if (pkt) {
        av_packet_unref(avpkt);
        ret = av_packet_ref(avpkt, pkt);
        if (ret < 0)
            return ret;
    }
    if (pkt && pkt->dts != AV_NOPTS_VALUE) {
        ist->next_dts = ist->dts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);
        if (ist->dec_ctx->codec_type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)
            ist->next_pts = ist->pts = ist->dts;
    }

    while (ist->decoding_needed) {
        int64_t duration_dts = 0, duration_pts = 0;
        int got_output = 0, decode_failed = 0;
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
                if (got_output) {
                    if (duration_pts > 0)
                        ist->next_pts += av_rescale_q(duration_pts, ist->st->time_base, AV_TIME_BASE_Q);
                    else
                        ist->next_pts += duration_dts;
                }
                av_packet_unref(avpkt);
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                // Subtitles are passed only by stream copy.
                if (!pkt)
                    ret = AVERROR_EOF;
                av_packet_unref(avpkt);
                break;
            default:
                return -1;
        }
        if (ret == AVERROR_EOF) {
            eof_reached = 1;
            break;
        }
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

    if (!ist->decoding_needed && pkt) {
        ist->dts = ist->next_dts;
        switch (ist->dec_ctx->codec_type) {
            case AVMEDIA_TYPE_AUDIO:
                if (ist->dec_ctx->sample_rate)
                    ist->next_dts +=
                        ((int64_t)AV_TIME_BASE * ist->dec_ctx->frame_size) / ist->dec_ctx->sample_rate;
                else
                    ist->next_dts += av_rescale_q(pkt->duration, ist->st->time_base, AV_TIME_BASE_Q);
                break;
            case AVMEDIA_TYPE_VIDEO:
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
        ist->pts = ist->dts;
        ist->next_pts = ist->next_dts;
    }
    for (auto& ost : e.output_streams) {
        if (!check_output_constraints(ist, ost.get()) || ost->encoding_needed)
            continue;
        do_streamcopy(ist, ost.get(), pkt);
    }
    return !eof_reached;
}

// ---- demuxing --------------------------------------------------------------------------------------------

static void free_queued_packet(void* msg) {
    av_packet_free(static_cast<AVPacket**>(msg));
}

static void input_thread(InputFile* f) {
    unsigned flags = f->non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0;
    AVPacket* pkt = av_packet_alloc();
    int ret = pkt ? 0 : AVERROR(ENOMEM);
    while (ret >= 0) {
        ret = av_read_frame(f->ctx, pkt);
        if (ret == AVERROR(EAGAIN)) {
            // An input with nothing to deliver still notices the end of the run here.
            if (f->thread_stop.load()) {
                ret = AVERROR_EOF;
                break;
            }
            av_usleep(10000);
            ret = 0;
            continue;
        }
        if (ret < 0)
            break;
        AVPacket* msg = av_packet_alloc();
        if (!msg) {
            ret = AVERROR(ENOMEM);
            break;
        }
        av_packet_move_ref(msg, pkt);
        ret = av_thread_message_queue_send(f->in_thread_queue, &msg, flags);
        if (flags && ret == AVERROR(EAGAIN)) {
            flags = 0;
            ret = av_thread_message_queue_send(f->in_thread_queue, &msg, flags);
            av_log(f->ctx, AV_LOG_WARNING,
                   "Thread message queue blocking; consider raising the thread_queue_size option (current "
                   "value: %d)\n",
                   f->thread_queue_size);
        }
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(f->ctx, AV_LOG_ERROR, "Unable to send packet to main thread: %s\n", av_err(ret));
            av_packet_free(&msg);
        }
    }
    av_thread_message_queue_set_err_recv(f->in_thread_queue, ret);
    av_packet_free(&pkt);
}

static void free_input_thread(InputFile* f) {
    if (!f || !f->in_thread_queue)
        return;
    f->thread_stop = 1;
    av_thread_message_queue_set_err_send(f->in_thread_queue, AVERROR_EOF);
    AVPacket* pkt = nullptr;
    while (av_thread_message_queue_recv(f->in_thread_queue, &pkt, AV_THREAD_MESSAGE_NONBLOCK) >= 0)
        av_packet_free(&pkt);
    if (f->thread.joinable())
        f->thread.join();
    f->joined = 1;
    av_thread_message_queue_free(&f->in_thread_queue);
}

static void free_input_threads() {
    for (auto& f : engine().input_files)
        free_input_thread(f.get());
}

static int init_input_thread(InputFile* f) {
    Engine& e = engine();
    if (f->thread_queue_size < 0)
        f->thread_queue_size = e.input_files.size() > 1 ? 8 : 0;
    if (!f->thread_queue_size)
        return 0;
    if (f->ctx->pb ? !(f->ctx->pb->seekable) : strcmp(f->ctx->iformat->name, "lavfi") != 0)
        f->non_blocking = 1;
    int ret = av_thread_message_queue_alloc(&f->in_thread_queue, f->thread_queue_size, sizeof(AVPacket*));
    if (ret < 0)
        return ret;
    av_thread_message_queue_set_free_func(f->in_thread_queue, free_queued_packet);
    f->thread_stop = 0;
    f->joined = 0;
    try {
        f->thread = std::thread(input_thread, f);
    } catch (const std::system_error& err) {
        av_log(nullptr, AV_LOG_ERROR,
               "pthread_create failed: %s. Try to increase `ulimit -v` or decrease `ulimit -s`.\n",
               err.what());
        av_thread_message_queue_free(&f->in_thread_queue);
        return AVERROR(err.code().value());
    }
    return 0;
}

static int init_input_threads() {
    for (auto& f : engine().input_files) {
        int ret = init_input_thread(f.get());
        if (ret < 0)
            return ret;
    }
    return 0;
}

static int get_input_packet(InputFile* f) {
    Engine& e = engine();
    if (f->rate_emu) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream* ist = e.input_streams[f->ist_index + i].get();
            int64_t pts = av_rescale(ist->dts, 1000000, AV_TIME_BASE);
            int64_t now = av_gettime_relative() - ist->start;
            if (pts > now)
                return AVERROR(EAGAIN);
        }
    }
    if (f->in_thread_queue) {
        AVPacket* msg = nullptr;
        int ret = av_thread_message_queue_recv(f->in_thread_queue, &msg,
                                               f->non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0);
        if (ret < 0)
            return ret;
        av_packet_move_ref(f->pkt, msg);
        av_packet_free(&msg);
        return 0;
    }
    return av_read_frame(f->ctx, f->pkt);
}

static int got_eagain() {
    for (auto& ost : engine().output_streams) {
        if (ost->unavailable)
            return 1;
    }
    return 0;
}

static void reset_eagain() {
    Engine& e = engine();
    for (auto& f : e.input_files)
        f->eagain = 0;
    for (auto& ost : e.output_streams)
        ost->unavailable = 0;
}

static int seek_to_start(InputFile* ifile, AVFormatContext* is) {
    Engine& e = engine();
    int ret = avformat_seek_file(is, -1, INT64_MIN, is->start_time, is->start_time, 0);
    if (ret < 0)
        return ret;
    AVRational duration_tb{1, 1};
    int64_t duration = 0;
    bool has_audio = false;
    for (int i = 0; i < ifile->nb_streams; i++) {
        InputStream* ist = e.input_streams[ifile->ist_index + i].get();
        if (ist->dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO && ist->nb_samples)
            has_audio = true;
    }
    for (int i = 0; i < ifile->nb_streams; i++) {
        InputStream* ist = e.input_streams[ifile->ist_index + i].get();
        AVCodecContext* avctx = ist->dec_ctx;
        if (has_audio) {
            if (avctx->codec_type == AVMEDIA_TYPE_AUDIO && ist->nb_samples) {
                AVRational sample_rate = {1, avctx->sample_rate};
                duration = av_rescale_q(ist->nb_samples, sample_rate, ist->st->time_base);
            } else {
                continue;
            }
        } else {
            if (ist->framerate.num)
                duration = av_rescale_q(1, av_inv_q(ist->framerate), ist->st->time_base);
            else if (ist->st->avg_frame_rate.num)
                duration = av_rescale_q(1, av_inv_q(ist->st->avg_frame_rate), ist->st->time_base);
            else
                duration = 1;
        }
        if (!ifile->duration)
            ifile->time_base = ist->st->time_base;
        // the duration of one loop is the longest stream span plus one frame
        duration += ist->max_pts - ist->min_pts;
        if (av_compare_ts(ifile->duration, ifile->time_base, duration, ist->st->time_base) < 0) {
            ifile->duration = duration;
            ifile->time_base = ist->st->time_base;
        }
        duration_tb = ist->st->time_base;
    }
    (void)duration_tb;
    if (ifile->loop > 0)
        ifile->loop--;
    return ret;
}

static int process_input(int file_index) {
    Engine& e = engine();
    InputFile* ifile = e.input_files[file_index].get();
    AVFormatContext* is = ifile->ctx;
    int ret = get_input_packet(ifile);
    if (ret == AVERROR(EAGAIN)) {
        ifile->eagain = 1;
        return ret;
    }
    if (ret < 0 && ifile->loop) {
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream* ist = e.input_streams[ifile->ist_index + i].get();
            if (ist->decoding_needed) {
                ret = process_input_packet(ist, nullptr, 1);
                if (ret > 0)
                    return 0;
                avcodec_flush_buffers(ist->dec_ctx);
            }
        }
        free_input_thread(ifile);
        ret = seek_to_start(ifile, is);
        int thread_ret = init_input_thread(ifile);
        if (thread_ret < 0)
            return thread_ret;
        if (ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "Seek to start failed.\n");
        else
            ret = get_input_packet(ifile);
        if (ret == AVERROR(EAGAIN)) {
            ifile->eagain = 1;
            return ret;
        }
    }
    if (ret < 0) {
        if (ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", is->url, av_err(ret));
            if (e.exit_on_error)
                return fatal(ret);
        }
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream* ist = e.input_streams[ifile->ist_index + i].get();
            if (ist->decoding_needed) {
                ret = process_input_packet(ist, nullptr, 0);
                if (ret > 0)
                    return 0;
            }
            // outputs not fed through a filter graph end with their input
            for (auto& ost : e.output_streams) {
                if (ost->source_index == ifile->ist_index + i &&
                    (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
                    finish_output_stream(ost.get());
            }
        }
        ifile->eof_reached = 1;
        return AVERROR(EAGAIN);
    }

    reset_eagain();
    AVPacket* pkt = ifile->pkt;
    if (e.do_pkt_dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, e.do_hex_dump, is->streams[pkt->stream_index]);

    // Streams that appear after the file was opened are ignored.
    if (pkt->stream_index >= ifile->nb_streams) {
        if (pkt->stream_index >= ifile->nb_streams_warn) {
            AVStream* st = is->streams[pkt->stream_index];
            av_log(is, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
                   av_get_media_type_string(st->codecpar->codec_type), file_index, pkt->stream_index,
                   pkt->pos, ts2timestr(pkt->dts, &st->time_base));
            ifile->nb_streams_warn = pkt->stream_index + 1;
        }
        av_packet_unref(pkt);
        return 0;
    }

    InputStream* ist = e.input_streams[ifile->ist_index + pkt->stream_index].get();
    ist->data_size += pkt->size;
    ist->nb_packets++;
    if (ist->discard) {
        av_packet_unref(pkt);
        return 0;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
        av_log(nullptr, e.exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING,
               "%s: corrupt input packet in stream %d\n", is->url, pkt->stream_index);
        if (e.exit_on_error) {
            av_packet_unref(pkt);
            return fatal();
        }
    }
    if (e.debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "demuxer -> ist_index:%d type:%s next_dts:%s next_dts_time:%s next_pts:%s next_pts_time:%s "
               "pkt_pts:%s "
               "pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s off:%s off_time:%s\n",
               ifile->ist_index + pkt->stream_index, av_get_media_type_string(ist->dec_ctx->codec_type),
               ts2str(ist->next_dts), ts2timestr(ist->next_dts, &time_base_q), ts2str(ist->next_pts),
               ts2timestr(ist->next_pts, &time_base_q), ts2str(pkt->pts),
               ts2timestr(pkt->pts, &ist->st->time_base), ts2str(pkt->dts),
               ts2timestr(pkt->dts, &ist->st->time_base), ts2str(ifile->ts_offset),
               ts2timestr(ifile->ts_offset, &time_base_q));

    if (!ist->wrap_correction_done && is->start_time != AV_NOPTS_VALUE && ist->st->pts_wrap_bits < 64) {
        // The start time is corrected from the streams actually in use.
        if (ist->next_dts == AV_NOPTS_VALUE && ifile->ts_offset == -is->start_time &&
            (is->iformat->flags & AVFMT_TS_DISCONT)) {
            int64_t new_start_time = INT64_MAX;
            for (unsigned i = 0; i < is->nb_streams; i++) {
                AVStream* st = is->streams[i];
                if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
                    continue;
                new_start_time =
                    FFMIN(new_start_time, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
            }
            if (new_start_time > is->start_time) {
                av_log(is, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n",
                       new_start_time - is->start_time);
                ifile->ts_offset = -new_start_time;
            }
        }
        int64_t stime = av_rescale_q(is->start_time, AV_TIME_BASE_Q, ist->st->time_base);
        int64_t stime2 = stime + (1ULL << ist->st->pts_wrap_bits);
        ist->wrap_correction_done = 1;
        if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE &&
            pkt->dts > stime + (1LL << (ist->st->pts_wrap_bits - 1))) {
            pkt->dts -= 1ULL << ist->st->pts_wrap_bits;
            ist->wrap_correction_done = 0;
        }
        if (stime2 > stime && pkt->pts != AV_NOPTS_VALUE &&
            pkt->pts > stime + (1LL << (ist->st->pts_wrap_bits - 1))) {
            pkt->pts -= 1ULL << ist->st->pts_wrap_bits;
            ist->wrap_correction_done = 0;
        }
    }

    // the stream-global side data goes with the first packet
    if (ist->nb_packets == 1) {
        for (int i = 0; i < ist->st->nb_side_data; i++) {
            const AVPacketSideData* src_sd = &ist->st->side_data[i];
            if (src_sd->type == AV_PKT_DATA_DISPLAYMATRIX)
                continue;
            if (av_packet_get_side_data(pkt, src_sd->type, nullptr))
                continue;
            uint8_t* dst = av_packet_new_side_data(pkt, src_sd->type, src_sd->size);
            if (!dst) {
                av_packet_unref(pkt);
                return fatal(AVERROR(ENOMEM));
            }
            memcpy(dst, src_sd->data, src_sd->size);
        }
    }

    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += av_rescale_q(ifile->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += av_rescale_q(ifile->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts = (int64_t)(pkt->pts * ist->ts_scale);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = (int64_t)(pkt->dts * ist->ts_scale);

    const AVRounding rnd = (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    int64_t pkt_dts = av_rescale_q_rnd(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q, rnd);
    AVMediaType type = ist->dec_ctx->codec_type;
    bool av_type = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    if (av_type && pkt_dts != AV_NOPTS_VALUE && ist->next_dts == AV_NOPTS_VALUE && !e.copy_ts &&
        (is->iformat->flags & AVFMT_TS_DISCONT) && ifile->last_ts != AV_NOPTS_VALUE) {
        int64_t delta = pkt_dts - ifile->last_ts;
        if (delta < -1LL * e.dts_delta_threshold * AV_TIME_BASE ||
            delta > 1LL * e.dts_delta_threshold * AV_TIME_BASE) {
            ifile->ts_offset -= delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", delta,
                   ifile->ts_offset);
            pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, ist->st->time_base);
            if (pkt->pts != AV_NOPTS_VALUE)
                pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, ist->st->time_base);
        }
    }

    int64_t duration = av_rescale_q(ifile->duration, ifile->time_base, ist->st->time_base);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts += duration;
        ist->max_pts = FFMAX(pkt->pts, ist->max_pts);
        ist->min_pts = FFMIN(pkt->pts, ist->min_pts);
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += duration;

    pkt_dts = av_rescale_q_rnd(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q, rnd);
    if (av_type && pkt_dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE && !e.copy_ts) {
        int64_t delta = pkt_dts - ist->next_dts;
        if (is->iformat->flags & AVFMT_TS_DISCONT) {
            if (delta < -1LL * e.dts_delta_threshold * AV_TIME_BASE ||
                delta > 1LL * e.dts_delta_threshold * AV_TIME_BASE ||
                pkt_dts + AV_TIME_BASE / 10 < FFMAX(ist->pts, ist->dts)) {
                ifile->ts_offset -= delta;
                av_log(nullptr, AV_LOG_DEBUG,
                       "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64
                       ", new offset= %" PRId64 "\n",
                       ist->file_index, ist->st->index, ist->st->id, av_get_media_type_string(type), delta,
                       ifile->ts_offset);
                pkt->dts -= av_rescale_q(delta, AV_TIME_BASE_Q, ist->st->time_base);
                if (pkt->pts != AV_NOPTS_VALUE)
                    pkt->pts -= av_rescale_q(delta, AV_TIME_BASE_Q, ist->st->time_base);
            }
        } else {
            if (delta < -1LL * e.dts_error_threshold * AV_TIME_BASE ||
                delta > 1LL * e.dts_error_threshold * AV_TIME_BASE) {
                av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n",
                       pkt->dts, ist->next_dts, pkt->stream_index);
                pkt->dts = AV_NOPTS_VALUE;
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                int64_t pkt_pts = av_rescale_q(pkt->pts, ist->st->time_base, AV_TIME_BASE_Q);
                delta = pkt_pts - ist->next_dts;
                if (delta < -1LL * e.dts_error_threshold * AV_TIME_BASE ||
                    delta > 1LL * e.dts_error_threshold * AV_TIME_BASE) {
                    av_log(nullptr, AV_LOG_WARNING,
                           "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n", pkt->pts,
                           ist->next_dts, pkt->stream_index);
                    pkt->pts = AV_NOPTS_VALUE;
                }
            }
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        ifile->last_ts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);

    process_input_packet(ist, pkt, 0);
    av_packet_unref(pkt);
    return 0;
}

// ---- the loop ---------------------------------------------------------------------------------------------

static int need_output() {
    Engine& e = engine();
    for (auto& ost : e.output_streams) {
        OutputFile* of = e.output_files[ost->file_index].get();
        AVFormatContext* os = of->ctx;
        if (ost->finished || (os->pb && (uint64_t)avio_tell(os->pb) >= of->limit_filesize))
            continue;
        if (ost->frame_number >= ost->max_frames) {
            // a stream that reached its frame limit closes its whole file
            for (unsigned j = 0; j < of->ctx->nb_streams; j++)
                close_output_stream(e.output_streams[of->ost_index + j].get());
            continue;
        }
        return 1;
    }
    return 0;
}

static OutputStream* choose_output() {
    int64_t opts_min = INT64_MAX;
    OutputStream* ost_min = nullptr;
    for (auto& ost : engine().output_streams) {
        int64_t opts = ost->last_mux_dts == AV_NOPTS_VALUE
                           ? INT64_MIN
                           : av_rescale_q(ost->last_mux_dts, ost->st->time_base, AV_TIME_BASE_Q);
        if (ost->last_mux_dts == AV_NOPTS_VALUE)
            av_log(nullptr, AV_LOG_DEBUG,
                   "cur_dts is invalid st:%d (%d) [init:%d i_done:%d finish:%d] (this is harmless if it "
                   "occurs once at "
                   "the start per stream)\n",
                   ost->st->index, ost->st->id, ost->initialized, ost->inputs_done, ost->finished);
        if (!ost->initialized && !ost->inputs_done)
            return ost.get();
        if (!ost->finished && opts < opts_min) {
            opts_min = opts;
            ost_min = ost->unavailable ? nullptr : ost.get();
        }
    }
    return ost_min;
}

static int transcode_from_filter(FilterGraph* graph, InputStream** best_ist) {
    Engine& e = engine();
    *best_ist = nullptr;
    int ret = avfilter_graph_request_oldest(graph->graph);
    if (ret >= 0)
        return reap_filters(0);
    if (ret == AVERROR_EOF) {
        ret = reap_filters(1);
        for (OutputFilter* of : graph->outputs)
            close_output_stream(of->ost);
        return ret;
    }
    if (ret != AVERROR(EAGAIN))
        return ret;
    int nb_requests_max = 0;
    for (InputFilter* ifilter : graph->inputs) {
        InputStream* ist = ifilter->ist;
        InputFile* f = e.input_files[ist->file_index].get();
        if (f->eagain || f->eof_reached)
            continue;
        int nb_requests = (int)av_buffersrc_get_nb_failed_requests(ifilter->filter);
        if (nb_requests > nb_requests_max) {
            nb_requests_max = nb_requests;
            *best_ist = ist;
        }
    }
    if (!*best_ist) {
        for (OutputFilter* of : graph->outputs)
            of->ost->unavailable = 1;
    }
    return 0;
}

static int transcode_step() {
    Engine& e = engine();
    OutputStream* ost = choose_output();
    if (!ost) {
        if (got_eagain()) {
            reset_eagain();
            av_usleep(10000);
            return 0;
        }
        av_log(nullptr, AV_LOG_VERBOSE, "No more inputs to read from, finishing.\n");
        return AVERROR_EOF;
    }

    if (ost->filter && !ost->filter->graph->graph && ifilter_has_all_input_formats(ost->filter->graph)) {
        int ret = configure_filtergraph(ost->filter->graph);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
            return ret;
        }
    }

    InputStream* ist = nullptr;
    if (ost->filter && ost->filter->graph->graph) {
        if (av_buffersink_get_type(ost->filter->filter) == AVMEDIA_TYPE_AUDIO &&
            init_output_stream_wrapper(ost, nullptr, 1) < 0)
            return 0;
        int ret = transcode_from_filter(ost->filter->graph, &ist);
        if (ret < 0)
            return ret;
        if (!ist)
            return 0;
    } else if (ost->filter) {
        for (InputFilter* ifilter : ost->filter->graph->inputs) {
            if (!ifilter->ist->got_output && !e.input_files[ifilter->ist->file_index]->eof_reached) {
                ist = ifilter->ist;
                break;
            }
        }
        if (!ist) {
            ost->inputs_done = 1;
            return 0;
        }
    } else {
        if (ost->source_index < 0) {
            ost->inputs_done = 1;
            ost->finished = ENCODER_FINISHED | MUXER_FINISHED;
            return 0;
        }
        ist = e.input_streams[ost->source_index].get();
    }

    int ret = process_input(ist->file_index);
    if (ret == AVERROR(EAGAIN)) {
        if (e.input_files[ist->file_index]->eagain)
            ost->unavailable = 1;
        return 0;
    }
    if (ret < 0)
        return ret == AVERROR_EOF ? 0 : ret;
    return reap_filters(0);
}

// ---- progress report ----------------------------------------------------------------------------------

static void print_final_stats(int64_t total_size) {
    Engine& e = engine();
    uint64_t video_size = 0, audio_size = 0, extra_size = 0, other_size = 0, subtitle_size = 0, data_size = 0;
    float percent = -1.0;
    int pass1_used = 1;
    for (auto& ost : e.output_streams) {
        switch (ost->enc_ctx->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                video_size += ost->data_size;
                break;
            case AVMEDIA_TYPE_AUDIO:
                audio_size += ost->data_size;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                subtitle_size += ost->data_size;
                break;
            default:
                other_size += ost->data_size;
                break;
        }
        extra_size += ost->enc_ctx->extradata_size;
        data_size += ost->data_size;
        if ((ost->enc_ctx->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
            pass1_used = 0;
    }
    if (data_size && total_size > 0 && (uint64_t)total_size >= data_size)
        percent = 100.0 * (total_size - data_size) / data_size;

    av_log(nullptr, AV_LOG_INFO,
           "video:%1.0fkB audio:%1.0fkB subtitle:%1.0fkB other streams:%1.0fkB global headers:%1.0fkB muxing "
           "overhead: ",
           video_size / 1024.0, audio_size / 1024.0, subtitle_size / 1024.0, other_size / 1024.0,
           extra_size / 1024.0);
    if (percent >= 0.0)
        av_log(nullptr, AV_LOG_INFO, "%f%%", percent);
    else
        av_log(nullptr, AV_LOG_INFO, "unknown");
    av_log(nullptr, AV_LOG_INFO, "\n");

    for (size_t i = 0; i < e.input_files.size(); i++) {
        InputFile* f = e.input_files[i].get();
        uint64_t total_packets = 0, total = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Input file #%d (%s):\n", (int)i, f->ctx->url);
        for (int j = 0; j < f->nb_streams; j++) {
            InputStream* ist = e.input_streams[f->ist_index + j].get();
            AVMediaType type = ist->dec_ctx->codec_type;
            total += ist->data_size;
            total_packets += ist->nb_packets;
            av_log(nullptr, AV_LOG_VERBOSE, "  Input stream #%d:%d (%s): ", (int)i, j,
                   av_get_media_type_string(type));
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets read (%" PRIu64 " bytes); ", ist->nb_packets,
                   ist->data_size);
            if (ist->decoding_needed) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames decoded", ist->frames_decoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ist->samples_decoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) demuxed\n",
               total_packets, total);
    }
    for (size_t i = 0; i < e.output_files.size(); i++) {
        OutputFile* of = e.output_files[i].get();
        uint64_t total_packets = 0, total = 0;
        av_log(nullptr, AV_LOG_VERBOSE, "Output file #%d (%s):\n", (int)i, of->ctx->url);
        for (unsigned j = 0; j < of->ctx->nb_streams; j++) {
            OutputStream* ost = e.output_streams[of->ost_index + j].get();
            AVMediaType type = ost->enc_ctx->codec_type;
            total += ost->data_size;
            total_packets += ost->packets_written;
            av_log(nullptr, AV_LOG_VERBOSE, "  Output stream #%d:%d (%s): ", (int)i, j,
                   av_get_media_type_string(type));
            if (ost->encoding_needed) {
                av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " frames encoded", ost->frames_encoded);
                if (type == AVMEDIA_TYPE_AUDIO)
                    av_log(nullptr, AV_LOG_VERBOSE, " (%" PRIu64 " samples)", ost->samples_encoded);
                av_log(nullptr, AV_LOG_VERBOSE, "; ");
            }
            av_log(nullptr, AV_LOG_VERBOSE, "%" PRIu64 " packets muxed (%" PRIu64 " bytes); ",
                   ost->packets_written, ost->data_size);
            av_log(nullptr, AV_LOG_VERBOSE, "\n");
        }
        av_log(nullptr, AV_LOG_VERBOSE, "  Total: %" PRIu64 " packets (%" PRIu64 " bytes) muxed\n",
               total_packets, total);
    }
    if (video_size + data_size + audio_size + subtitle_size + extra_size == 0) {
        av_log(nullptr, AV_LOG_WARNING, "Output file is empty, nothing was encoded ");
        if (pass1_used)
            av_log(nullptr, AV_LOG_WARNING, "\n");
        else
            av_log(nullptr, AV_LOG_WARNING, "(check -ss / -t / -frames parameters if used)\n");
    }
}

static void print_report(int is_last_report, int64_t timer_start, int64_t cur_time) {
    Engine& e = engine();
    if (!e.print_stats && !is_last_report && !e.progress_avio)
        return;
    if (!is_last_report) {
        // The time of the last report is kept for the life of the process.
        if (e.last_report_time == -1) {
            e.last_report_time = cur_time;
            return;
        }
        if (cur_time - e.last_report_time < e.stats_period)
            return;
        e.last_report_time = cur_time;
    }
    if (e.output_files.empty())
        return;

    double t = (cur_time - timer_start) / 1000000.0;
    AVFormatContext* oc = e.output_files[0]->ctx;
    int64_t total_size = -1;
    if (oc->pb) {
        total_size = avio_size(oc->pb);
        if (total_size <= 0)
            total_size = avio_tell(oc->pb);
    }

    AVBPrint buf, buf_script;
    av_bprint_init(&buf, 0, AV_BPRINT_SIZE_AUTOMATIC);
    av_bprint_init(&buf_script, 0, AV_BPRINT_SIZE_AUTOMATIC);
    int64_t pts = INT64_MIN + 1;
    int vid = 0;
    uint64_t nb_frames_drop = e.drop_frames;
    for (auto& ost : e.output_streams) {
        AVCodecContext* enc = ost->enc_ctx;
        float q = -1;
        if (!ost->stream_copy)
            q = ost->quality / (float)FF_QP2LAMBDA;
        if (vid && enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            av_bprintf(&buf, "q=%2.1f ", q);
            av_bprintf(&buf_script, "stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
        }
        if (!vid && enc->codec_type == AVMEDIA_TYPE_VIDEO) {
            int frame_number = ost->frame_number;
            float fps = t > 1 ? frame_number / t : 0;
            av_bprintf(&buf, "frame=%5d fps=%3.*f q=%3.1f ", frame_number, fps < 9.95, fps, q);
            av_bprintf(&buf_script, "frame=%d\n", frame_number);
            av_bprintf(&buf_script, "fps=%.2f\n", fps);
            av_bprintf(&buf_script, "stream_%d_%d_q=%.1f\n", ost->file_index, ost->index, q);
            if (is_last_report)
                av_bprintf(&buf, "L");
            vid = 1;
        }
        int64_t end_pts = av_stream_get_end_pts(ost->st);
        if (end_pts != AV_NOPTS_VALUE)
            pts = FFMAX(pts, av_rescale_q(end_pts, ost->st->time_base, AV_TIME_BASE_Q));
        if (is_last_report)
            nb_frames_drop += ost->last_dropped;
    }
    if (e.copy_ts) {
        if (e.copy_ts_first_pts == AV_NOPTS_VALUE && pts > 1)
            e.copy_ts_first_pts = pts;
        if (e.copy_ts_first_pts != AV_NOPTS_VALUE)
            pts -= e.copy_ts_first_pts;
    }

    int64_t abs_pts = pts < 0 ? -pts : pts;
    int secs = (int)(abs_pts / AV_TIME_BASE);
    int us = (int)(abs_pts % AV_TIME_BASE);
    int mins = secs / 60;
    secs %= 60;
    int hours = mins / 60;
    mins %= 60;
    const char* hours_sign = pts < 0 ? "-" : "";
    double bitrate = pts && total_size >= 0 ? total_size * 8 / (pts / 1000.0) : -1;
    double speed = t != 0.0 ? (double)pts / AV_TIME_BASE / t : -1;

    if (total_size < 0)
        av_bprintf(&buf, "size=N/A time=");
    else
        av_bprintf(&buf, "size=%8.0fkB time=", total_size / 1024.0);
    if (pts == AV_NOPTS_VALUE)
        av_bprintf(&buf, "N/A ");
    else
        av_bprintf(&buf, "%s%02d:%02d:%02d.%02d ", hours_sign, hours, mins, secs, (100 * us) / AV_TIME_BASE);
    if (bitrate < 0) {
        av_bprintf(&buf, "bitrate=N/A");
        av_bprintf(&buf_script, "bitrate=N/A\n");
    } else {
        av_bprintf(&buf, "bitrate=%6.1fkbits/s", bitrate);
        av_bprintf(&buf_script, "bitrate=%6.1fkbits/s\n", bitrate);
    }
    if (total_size < 0)
        av_bprintf(&buf_script, "total_size=N/A\n");
    else
        av_bprintf(&buf_script, "total_size=%" PRId64 "\n", total_size);
    if (pts == AV_NOPTS_VALUE) {
        av_bprintf(&buf_script, "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n");
    } else {
        av_bprintf(&buf_script, "out_time_us=%" PRId64 "\n", pts);
        av_bprintf(&buf_script, "out_time_ms=%" PRId64 "\n", pts);
        av_bprintf(&buf_script, "out_time=%s%02d:%02d:%02d.%06d\n", hours_sign, hours, mins, secs, us);
    }
    if (e.dup_frames || nb_frames_drop)
        av_bprintf(&buf, " dup=%d drop=%d", (int)e.dup_frames, (int)nb_frames_drop);
    av_bprintf(&buf_script, "dup_frames=%d\n", (int)e.dup_frames);
    av_bprintf(&buf_script, "drop_frames=%d\n", (int)nb_frames_drop);
    if (speed < 0) {
        av_bprintf(&buf, " speed=N/A");
        av_bprintf(&buf_script, "speed=N/A\n");
    } else {
        av_bprintf(&buf, " speed=%4.3gx", speed);
        av_bprintf(&buf_script, "speed=%4.3gx\n", speed);
    }

    if (e.print_stats || is_last_report) {
        const char end = is_last_report ? '\n' : '\r';
        if (e.print_stats == 1 && AV_LOG_INFO > av_log_get_level())
            fprintf(stderr, "%s    %c", buf.str, end);
        else
            av_log(nullptr, AV_LOG_INFO, "%s    %c", buf.str, end);
        fflush(stderr);
    }
    av_bprint_finalize(&buf, nullptr);

    if (e.progress_avio) {
        av_bprintf(&buf_script, "progress=%s\n", is_last_report ? "end" : "continue");
        avio_write(e.progress_avio, reinterpret_cast<const unsigned char*>(buf_script.str),
                   FFMIN(buf_script.len, buf_script.size - 1));
        avio_flush(e.progress_avio);
        if (is_last_report) {
            int ret = avio_closep(&e.progress_avio);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR,
                       "Error closing progress log, loss of information possible: %s\n", av_err(ret));
        }
    }
    av_bprint_finalize(&buf_script, nullptr);
    if (is_last_report)
        print_final_stats(total_size);
}

// ---- start and end of the transcode -----------------------------------------------------------------

static int init_input_stream(InputStream* ist, std::string* error) {
    if (ist->decoding_needed) {
        const AVCodec* codec = ist->dec;
        if (!codec) {
            char buf[256];
            snprintf(buf, sizeof(buf), "Decoder (codec %s) not found for input stream #%d:%d",
                     avcodec_get_name(ist->dec_ctx->codec_id), ist->file_index, ist->st->index);
            *error = buf;
            return AVERROR(EINVAL);
        }
        ist->dec_ctx->opaque = ist;
        ist->dec_ctx->pkt_timebase = ist->st->time_base;
        if (!av_dict_get(ist->decoder_opts, "threads", nullptr, 0))
            av_dict_set(&ist->decoder_opts, "threads", "auto", 0);
        // Attached pictures are sparse: their decoding must not wait for the end of the file.
        if (ist->st->disposition & AV_DISPOSITION_ATTACHED_PIC)
            av_dict_set(&ist->decoder_opts, "threads", "1", 0);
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

static void print_stream_mapping() {
    Engine& e = engine();
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    for (auto& ist : e.input_streams) {
        for (InputFilter* f : ist->filters) {
            if (filtergraph_is_simple(f->graph))
                continue;
            av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d (%s) -> %s", ist->file_index, ist->st->index,
                   ist->dec ? ist->dec->name : "?", f->name.c_str());
            if (e.filtergraphs.size() > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", f->graph->index);
            av_log(nullptr, AV_LOG_INFO, "\n");
        }
    }
    for (auto& ost : e.output_streams) {
        if (!ost->attachment_filename.empty()) {
            av_log(nullptr, AV_LOG_INFO, "  File %s -> Stream #%d:%d\n", ost->attachment_filename.c_str(),
                   ost->file_index, ost->index);
            continue;
        }
        if (ost->filter && !filtergraph_is_simple(ost->filter->graph)) {
            av_log(nullptr, AV_LOG_INFO, "  %s", ost->filter->name.c_str());
            if (e.filtergraphs.size() > 1)
                av_log(nullptr, AV_LOG_INFO, " (graph %d)", ost->filter->graph->index);
            av_log(nullptr, AV_LOG_INFO, " -> Stream #%d:%d (%s)\n", ost->file_index, ost->index,
                   ost->enc ? ost->enc->name : "?");
            continue;
        }
        if (ost->source_index < 0)
            continue;
        InputStream* ist = e.input_streams[ost->source_index].get();
        av_log(nullptr, AV_LOG_INFO, "  Stream #%d:%d -> #%d:%d", ist->file_index, ist->st->index,
               ost->file_index, ost->index);
        if (ost->sync_ist && ost->sync_ist != ist)
            av_log(nullptr, AV_LOG_INFO, " [sync #%d:%d]", ost->sync_ist->file_index,
                   ost->sync_ist->st->index);
        if (ost->stream_copy) {
            av_log(nullptr, AV_LOG_INFO, " (copy)");
        } else {
            const AVCodec* in_codec = ist->dec;
            const AVCodec* out_codec = ost->enc;
            const char* decoder_name = "?";
            const char* in_codec_name = "?";
            const char* encoder_name = "?";
            const char* out_codec_name = "?";
            if (in_codec) {
                decoder_name = in_codec->name;
                const AVCodecDescriptor* desc = avcodec_descriptor_get(in_codec->id);
                in_codec_name = desc ? desc->name : "?";
                if (!strcmp(decoder_name, in_codec_name))
                    decoder_name = "native";
            }
            if (out_codec) {
                encoder_name = out_codec->name;
                const AVCodecDescriptor* desc = avcodec_descriptor_get(out_codec->id);
                out_codec_name = desc ? desc->name : "?";
                if (!strcmp(encoder_name, out_codec_name))
                    encoder_name = "native";
            }
            av_log(nullptr, AV_LOG_INFO, " (%s (%s) -> %s (%s))", in_codec_name, decoder_name, out_codec_name,
                   encoder_name);
        }
        av_log(nullptr, AV_LOG_INFO, "\n");
    }
}

static int transcode_init() {
    Engine& e = engine();
    std::string error;
    int ret = 0;

    // A complex graph with one input has that input's stream as the source of its outputs.
    for (auto& fg : e.filtergraphs) {
        for (OutputFilter* ofilter : fg->outputs) {
            if (!ofilter->ost || ofilter->ost->source_index >= 0)
                continue;
            if (fg->inputs.size() != 1)
                continue;
            for (int k = (int)e.input_streams.size() - 1; k >= 0; k--) {
                if (fg->inputs[0]->ist == e.input_streams[k].get()) {
                    ofilter->ost->source_index = k;
                    break;
                }
            }
        }
    }

    for (auto& f : e.input_files) {
        if (f->rate_emu) {
            for (int j = 0; j < f->nb_streams; j++)
                e.input_streams[f->ist_index + j]->start = av_gettime_relative();
        }
    }

    for (auto& ist : e.input_streams) {
        if ((ret = init_input_stream(ist.get(), &error)) < 0) {
            for (auto& ost : e.output_streams)
                avcodec_close(ost->enc_ctx);
            goto dump_format;
        }
    }

    // Streams fed by a filter graph are opened at their first frame.
    for (auto& ost : e.output_streams) {
        if (ost->filter)
            continue;
        if ((ret = init_output_stream_wrapper(ost.get(), nullptr, 0)) < 0)
            goto dump_format;
    }

    for (auto& ifile : e.input_files) {
        for (unsigned j = 0; j < ifile->ctx->nb_programs; j++) {
            AVProgram* p = ifile->ctx->programs[j];
            AVDiscard discard = AVDISCARD_ALL;
            for (unsigned k = 0; k < p->nb_stream_indexes; k++) {
                if (!e.input_streams[ifile->ist_index + p->stream_index[k]]->discard) {
                    discard = AVDISCARD_DEFAULT;
                    break;
                }
            }
            p->discard = discard;
        }
    }

    for (size_t i = 0; i < e.output_files.size(); i++) {
        AVFormatContext* oc = e.output_files[i]->ctx;
        if ((oc->oformat->flags & AVFMT_NOSTREAMS) && oc->nb_streams == 0) {
            if ((ret = check_init_output_file(e.output_files[i].get(), (int)i)) < 0)
                goto dump_format;
        }
    }

dump_format:
    print_stream_mapping();
    if (ret) {
        av_log(nullptr, AV_LOG_ERROR, "%s\n", error.c_str());
        return ret;
    }
    e.transcode_init_done = 1;
    return 0;
}

static int run_transcode() {
    Engine& e = engine();
    int ret = transcode_init();
    if (ret < 0)
        goto fail;
    if (e.stdin_interaction)
        av_log(nullptr, AV_LOG_INFO, "Press [q] to stop, [?] for help\n");
    e.timer_start = av_gettime_relative();
    if ((ret = init_input_threads()) < 0)
        goto fail;

    while (!e.received_sigterm) {
        if (app_exit_requested.load() || app_force_stop_requested.load()) {
            av_log(nullptr, AV_LOG_INFO, "ffmpeg got exit code from app, break transcode\n");
            break;
        }
        int64_t cur_time = av_gettime_relative();
        if (e.stdin_interaction && check_keyboard_interaction(cur_time) < 0)
            break;
        if (!need_output()) {
            av_log(nullptr, AV_LOG_VERBOSE, "No more output streams to write to, finishing.\n");
            break;
        }
        ret = transcode_step();
        if (ret < 0 && ret != AVERROR_EOF) {
            if (app_exit_requested.load())
                continue;  // a fatal error: the check above ends the loop
            av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(ret));
            mark_run_failed();
            break;
        }
        print_report(0, e.timer_start, cur_time);
    }

    free_input_threads();

    // Flush what the decoders still hold.
    for (auto& ist : e.input_streams) {
        if (!e.input_files[ist->file_index]->eof_reached)
            process_input_packet(ist.get(), nullptr, 0);
    }
    flush_encoders();
    av_log(nullptr, AV_LOG_QUIET, "%s", "");

    for (size_t i = 0; i < e.output_files.size(); i++) {
        OutputFile* of = e.output_files[i].get();
        AVFormatContext* os = of->ctx;
        if (!of->header_written) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Nothing was written into output file %d (%s), because at least one of its streams "
                   "received no "
                   "packets.\n",
                   (int)i, os->url);
            continue;
        }
        if ((ret = av_write_trailer(os)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error writing trailer of %s: %s\n", os->url, av_err(ret));
            mark_run_failed();
            if (e.exit_on_error)
                return 0;
        }
    }

    print_report(1, e.timer_start, av_gettime_relative());

    {
        uint64_t total_packets_written = 0;
        for (auto& ost : e.output_streams) {
            if (ost->encoding_needed)
                av_freep(&ost->enc_ctx->stats_in);
            total_packets_written += ost->packets_written;
            if (!ost->packets_written && (e.abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT_STREAM)) {
                av_log(nullptr, AV_LOG_FATAL, "Empty output on stream %d.\n", ost->index);
                mark_run_failed();
                return 0;
            }
        }
        if (!total_packets_written && (e.abort_on_flags & ABORT_ON_FLAG_EMPTY_OUTPUT)) {
            av_log(nullptr, AV_LOG_FATAL, "Empty output\n");
            mark_run_failed();
            return 0;
        }
    }

    for (auto& ist : e.input_streams) {
        if (ist->decoding_needed)
            avcodec_close(ist->dec_ctx);
    }
    hw_device_free_all();
    ret = 0;

fail:
    free_input_threads();
    for (auto& ost : e.output_streams) {
        if (ost->logfile) {
            if (fclose(ost->logfile))
                av_log(nullptr, AV_LOG_ERROR, "Error closing logfile, loss of information possible: %s\n",
                       av_err(AVERROR(errno)));
            ost->logfile = nullptr;
        }
        ost->forced_kf_pts.clear();
        av_dict_free(&ost->encoder_opts);
        av_dict_free(&ost->sws_dict);
        av_dict_free(&ost->swr_opts);
    }
    return ret;
}

// ---- entry and cleanup ----------------------------------------------------------------------------------

void engine_cleanup(int ret) {
    Engine& e = engine();
    if (e.do_benchmark) {
        struct rusage ru;
        getrusage(RUSAGE_SELF, &ru);
        av_log(nullptr, AV_LOG_INFO, "bench: maxrss=%ikB\n", (int)ru.ru_maxrss);
    }
    e.filtergraphs.clear();
    // Output files close their I/O before the streams (and encoders) go.
    for (auto& of : e.output_files) {
        if (!of)
            continue;
        AVFormatContext* s = of->ctx;
        if (s && s->oformat && !(s->oformat->flags & AVFMT_NOFILE))
            avio_closep(&s->pb);
    }
    e.output_files.clear();
    e.output_streams.clear();
    free_input_threads();
    e.input_files.clear();
    e.input_streams.clear();
    if (e.vstats_file) {
        if (fclose(e.vstats_file))
            av_log(nullptr, AV_LOG_ERROR, "Error closing vstats file, loss of information possible: %s\n",
                   av_err(AVERROR(errno)));
        e.vstats_file = nullptr;
    }
    free_option_dicts();

    if (e.received_sigterm)
        av_log(nullptr, AV_LOG_INFO, "Exiting normally, received signal %d.\n", e.received_sigterm.load());
    else if (ret && e.transcode_init_done)
        av_log(nullptr, AV_LOG_INFO, "Conversion failed!\n");
    av_log(nullptr, AV_LOG_QUIET, "%s", "");
    e.engine_exited = 1;
    // A process runs the engine many times: hand the run's freed heap back instead of letting it pile up.
    malloc_trim(0);
}

int ffmpeg_main(int argc, char** argv) {
    Engine& e = engine();
    // Per-run reset; everything else carries over or was released by the previous cleanup.
    e.filtergraphs.clear();
    e.output_files.clear();
    e.output_streams.clear();
    e.input_files.clear();
    e.input_streams.clear();
    e.drop_frames = 0;
    e.dup_frames = 0;
    e.dup_warning = 1000;
    e.received_nb_signals = 0;
    e.received_sigterm = 0;
    e.run_failed = 0;
    e.info_option_ran = 0;

    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_log_options(argc, argv, engine_options);

    int ret = parse_engine_options(argc, argv);
    if (ret < 0) {
        mark_run_failed();
        engine_cleanup(0);
        return 0;
    }
    if (e.output_files.empty() && e.input_files.empty()) {
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "ffmpeg");
        if (!e.info_option_ran)
            mark_run_failed();
        engine_cleanup(0);
        return 0;
    }
    if (e.output_files.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "At least one output file must be specified\n");
        mark_run_failed();
        engine_cleanup(0);
        return 0;
    }
    for (auto& of : e.output_files) {
        if (strcmp(of->ctx->oformat->name, "rtp"))
            e.want_sdp = 0;
    }
    ret = run_transcode();
    if (ret < 0)
        mark_run_failed();
    engine_cleanup(ret);
    return ret;
}
