// The engine entry and the transcode loop: per-run reset, exit path, signals and keyboard, the run table
// objects, choosing the next output, progress report, start and end of the transcode, cleanup.
#include "ff/engine.h"

#include <malloc.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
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

const char* av_err(int err) {
    static thread_local char buf[AV_ERROR_MAX_STRING_SIZE];
    return av_make_error_string(buf, sizeof(buf), err);
}

// Timestamp texts for trace lines; a few may be used in one call.
const char* ts2str(int64_t ts) {
    static thread_local char bufs[8][AV_TS_MAX_STRING_SIZE];
    static thread_local unsigned next;
    return av_ts_make_string(bufs[next++ & 7], ts);
}

const char* ts2timestr(int64_t ts, const AVRational* tb) {
    static thread_local char bufs[8][AV_TS_MAX_STRING_SIZE];
    static thread_local unsigned next;
    AVRational copy = *tb;
    return av_ts_make_time_string(bufs[next++ & 7], ts, &copy);
}

int fatal(int err) {
    engine_exit(1);
    return err;
}

void update_benchmark(const char* fmt, ...) {
    Engine& e = engine();
    if (!e.do_benchmark_all)
        return;
    struct rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    int64_t user = ru.ru_utime.tv_sec * 1000000LL + ru.ru_utime.tv_usec;
    int64_t sys = ru.ru_stime.tv_sec * 1000000LL + ru.ru_stime.tv_usec;
    int64_t real = av_gettime_relative();
    if (fmt) {
        char task[256];
        va_list va;
        va_start(va, fmt);
        vsnprintf(task, sizeof(task), fmt, va);
        va_end(va);
        av_log(nullptr, AV_LOG_INFO, "bench: %8" PRIu64 " user %8" PRIu64 " sys %8" PRIu64 " real %s \n",
               (uint64_t)(user - e.bench_user), (uint64_t)(sys - e.bench_sys),
               (uint64_t)(real - e.bench_real), task);
    }
    e.bench_user = user;
    e.bench_sys = sys;
    e.bench_real = real;
}

void mark_run_failed() {
    engine().run_failed = 1;
}

void engine_exit(int ret) {
    // The process is never ended: the run stops at the next loop check.
    if (ret) {
        mark_run_failed();
        engine().fatal_errors++;
    } else
        engine().info_option_ran = 1;
    app_exit_requested = 1;
}

int engine_exit_status() {
    Engine& e = engine();
    if (e.received_sigterm)
        return 255;
    if (e.run_failed)
        return 1;
    return e.error_rate_exceeded ? kExitDecodingErrors : 0;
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

// Reads one line typed after 'c' or 'C', waiting for it (the run pauses while the user types).
static std::string read_command_line() {
    std::string line;
    for (;;) {
        int k = read_key();
        if (k == 0 || k == '\n' || k == '\r')
            break;
        if (k < 0) {
            if (engine().received_nb_signals)
                break;
            struct pollfd p = {0, POLLIN, 0};
            if (poll(&p, 1, 100) > 0 && (p.revents & (POLLHUP | POLLERR)) && !(p.revents & POLLIN))
                break;  // standard input closed
            continue;
        }
        if (line.size() < 4095)
            line += (char)k;
    }
    return line;
}

// 'c': the command goes to the first filter of each graph that supports it; 'C': to every matching
// filter, or queued for a time stamp.
static void filter_command(int key) {
    Engine& e = engine();
    fprintf(stderr, "\nEnter command: <target>|all <time>|-1 <command>[ <argument>]\n");
    std::string line = read_command_line();
    fprintf(stderr, "\n");
    char target[64], command[256], arg[256] = {0};
    double time = 0;
    int n = sscanf(line.c_str(), "%63[^ ] %lf %255[^ ] %255[^\n]", target, &time, command, arg);
    if (n < 3) {
        av_log(nullptr, AV_LOG_ERROR,
               "Parse error, at least 3 arguments were expected, only %d given in string '%s'\n",
               n < 0 ? 0 : n, line.c_str());
        return;
    }
    av_log(nullptr, AV_LOG_DEBUG, "Processing command target:%s time:%f command:%s arg:%s", target, time,
           command, arg);
    for (size_t i = 0; i < e.filtergraphs.size(); i++) {
        AVFilterGraph* graph = e.filtergraphs[i]->graph;
        if (!graph)
            continue;
        if (time < 0) {
            char reply[4096] = {0};
            int ret = avfilter_graph_send_command(graph, target, command, arg, reply, sizeof(reply),
                                                  key == 'c' ? AVFILTER_CMD_FLAG_ONE : 0);
            fprintf(stderr, "Command reply for stream %d: ret:%d res:\n%s", (int)i, ret, reply);
        } else if (key == 'c') {
            fprintf(stderr,
                    "Queuing commands only on filters supporting the specific command is unsupported\n");
        } else {
            int ret = avfilter_graph_queue_command(graph, target, command, arg, 0, time);
            if (ret < 0)
                fprintf(stderr, "Queuing command failed with error %s\n", av_err(ret));
        }
    }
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
    if (key == 's')
        e.qp_hist ^= 1;
    if (key == 'h') {
        // off -> packet dumps -> packet and payload dumps -> off, with the debug messages on
        if (e.do_hex_dump) {
            e.do_hex_dump = e.do_pkt_dump = 0;
        } else if (e.do_pkt_dump) {
            e.do_hex_dump = 1;
        } else {
            e.do_pkt_dump = 1;
        }
        av_log_set_level(AV_LOG_DEBUG);
    }
    if (key == 'c' || key == 'C')
        filter_command(key);
    if (key == 'D') {
        // the next debug mode of the decoders and encoders: 1, 2, 4 ... then off again
        int debug = 0;
        if (!e.input_streams.empty() && e.input_streams[0]->dec_ctx)
            debug = e.input_streams[0]->dec_ctx->debug << 1;
        if (!debug)
            debug = 1;
        if (debug > FF_DEBUG_NOMC)
            debug = 0;
        for (auto& ist : e.input_streams)
            if (ist->dec_ctx)
                ist->dec_ctx->debug = debug;
        for (auto& ost : e.output_streams)
            if (ost->enc_ctx)
                ost->enc_ctx->debug = debug;
        fprintf(stderr, "debug=%d\n", debug);
        av_log_set_level(AV_LOG_DEBUG);
    }
    if (key == '?') {
        fprintf(stderr,
                "key    function\n"
                "?      show this help\n"
                "+      increase verbosity\n"
                "-      decrease verbosity\n"
                "c      Send command to first matching filter supporting it\n"
                "C      Send/Queue command to all matching filters\n"
                "D      cycle through available debug modes\n"
                "h      dump packets/hex press to cycle through the 3 states\n"
                "q      quit\n"
                "s      Show QP histogram\n");
    }
    return 0;
}

// ---- run table objects --------------------------------------------------------------------------------

InputStream::~InputStream() {
    av_dict_free(&decoder_opts);
    avcodec_free_context(&dec_ctx);
}

InputFile::~InputFile() {
    avformat_close_input(&ctx);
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
    if (enc_ctx)
        av_freep(&enc_ctx->stats_in);  // the second pass's log, ours to free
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

int check_avoptions(AVDictionary* m) {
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

InputStream* get_input_stream(OutputStream* ost) {
    if (ost->source_index >= 0)
        return engine().input_streams[ost->source_index].get();
    return nullptr;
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
        if (!ost->initialized && !ost->inputs_done && !ost->finished)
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

// Peak signal-to-noise ratio of a mean squared error given relative to the peak (255 squared).
static double psnr(double d) {
    return -10.0 * log10(d);
}

// "PSNR=Y:.. U:.. V:.. *:.. " of a video encoder asked for its errors (-psnr): the last packet's errors
// while running, the encoder's totals over every frame in the last report.
static void print_psnr(AVBPrint* buf, AVBPrint* buf_script, OutputStream* ost, int is_last_report) {
    AVCodecContext* enc = ost->enc_ctx;
    static const char type[] = "YUV";
    double error_sum = 0, scale_sum = 0;
    av_bprintf(buf, "PSNR=");
    for (int j = 0; j < 3; j++) {
        double error, scale;
        if (is_last_report) {
            error = (double)enc->error[j];
            scale = enc->width * enc->height * 255.0 * 255.0 * ost->frame_number;
        } else {
            error = (double)ost->error[j];
            scale = enc->width * enc->height * 255.0 * 255.0;
        }
        if (j)
            scale /= 4;
        error_sum += error;
        scale_sum += scale;
        double p = psnr(error / scale);
        av_bprintf(buf, "%c:%2.2f ", type[j], p);
        av_bprintf(buf_script, "stream_%d_%d_psnr_%c=%2.2f\n", ost->file_index, ost->index, tolower(type[j]),
                   p);
    }
    double p = psnr(error_sum / scale_sum);
    av_bprintf(buf, "*:%2.2f ", p);
    av_bprintf(buf_script, "stream_%d_%d_psnr_all=%2.2f\n", ost->file_index, ost->index, p);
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
            if (e.qp_hist) {
                int qp = lrintf(q);
                if (qp >= 0 && qp < (int)FF_ARRAY_ELEMS(e.qp_histogram))
                    e.qp_histogram[qp]++;
                for (int j = 0; j < 32; j++)
                    av_bprintf(&buf, "%X", (int)lrintf(log2(e.qp_histogram[j] + 1)));
            }
            if ((enc->flags & AV_CODEC_FLAG_PSNR) &&
                (ost->pict_type != AV_PICTURE_TYPE_NONE || is_last_report))
                print_psnr(&buf, &buf_script, ost.get(), is_last_report);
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
        if (f->readrate > 0) {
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
    hw_device_free_all();  // devices belong to one run, also one that failed before transcoding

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
    std::fill(std::begin(e.qp_histogram), std::end(e.qp_histogram), 0);
    e.received_nb_signals = 0;
    e.received_sigterm = 0;
    e.run_failed = 0;
    e.fatal_errors = 0;
    e.info_option_ran = 0;
    e.decode_error_stat[0] = e.decode_error_stat[1] = 0;
    e.error_rate_exceeded = 0;

    setvbuf(stderr, nullptr, _IONBF, 0);
    av_log_set_flags(AV_LOG_SKIP_REPEATED);
    prescan_log_options(argc, argv, engine_options);

    int ret = parse_engine_options(argc, argv);
    if (ret < 0) {
        mark_run_failed();
        engine_cleanup(0);
        return 0;
    }
    if (e.output_files.empty() && e.info_option_ran) {
        // the informational option has printed what was asked: the run is over, successfully
        engine_cleanup(0);
        return 0;
    }
    if (e.output_files.empty() && e.input_files.empty()) {
        av_log(nullptr, AV_LOG_WARNING, "Use -h to get full help or, even better, run 'man %s'\n", "ffmpeg");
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
    // A run that decoded with too many errors has written its files but does not count as a success.
    uint64_t decoded = e.decode_error_stat[0], failed = e.decode_error_stat[1];
    if (ret >= 0 && !e.run_failed)
        av_log(nullptr, AV_LOG_DEBUG,
               "%" PRIu64 " frames successfully decoded, %" PRIu64 " decoding errors\n", decoded, failed);
    if (ret >= 0 && failed > e.max_error_rate * (double)(decoded + failed)) {
        e.error_rate_exceeded = 1;
        ret = kExitDecodingErrors;
    }
    engine_cleanup(ret);
    return ret;
}
