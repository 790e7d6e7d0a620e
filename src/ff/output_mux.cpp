// The output side of a run: an output stream becomes ready (encoder opened or copy parameters set,
// bitstream filters started), its file's header is written once all of its streams are ready, and packets
// go through the bitstream filters and the time-stamp repair into the muxer.
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

bool is_video(const OutputStream* ost) {
    return ost->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
}

// A write error leaves nothing for any stream to do: the loop then ends by itself.
void stop_every_output_stream() {
    for (auto& ost : engine().output_streams)
        ost->finished |= ENCODER_FINISHED | MUXER_FINISHED;
}

// The quality figures an encoder attaches to a video packet, shown by the progress line and -vstats.
void note_encoder_quality(OutputStream* ost, const AVPacket* pkt) {
    size_t len = 0;
    const uint8_t* stats = av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &len);
    if (!stats) {
        ost->quality = -1;
        ost->pict_type = AV_PICTURE_TYPE_NONE;
        for (int64_t& err : ost->error)
            err = -1;
        return;
    }
    // Layout: quality (le32), picture type (u8), number of error sums (u8), 2 reserved, then le64 sums.
    ost->quality = (int)AV_RL32(stats);
    ost->pict_type = stats[4];
    const int sums = stats[5];
    for (int k = 0; k < 4; k++)
        ost->error[k] = k < sums ? (int64_t)AV_RL64(stats + 8 + 8 * k) : -1;
}

void trace_to_muxer(const OutputStream* ost, const AVPacket* pkt) {
    const AVRational* tb = &ost->st->time_base;
    av_log(nullptr, AV_LOG_INFO,
           "muxer <- type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s "
           "duration_time:%s size:%d\n",
           av_get_media_type_string(ost->st->codecpar->codec_type), ts2str(pkt->pts),
           ts2timestr(pkt->pts, tb), ts2str(pkt->dts), ts2timestr(pkt->dts, tb), ts2str(pkt->duration),
           ts2timestr(pkt->duration, tb), pkt->size);
}

// Logs what the repair did, in the muxer's context. Returns false when -xerror makes a fallen DTS fatal.
bool report_repair(const OutputFile* of, const OutputStream* ost, const MuxDtsRepair::Step& step) {
    Engine& e = engine();
    if (step.guessed)
        av_log(of->ctx, AV_LOG_WARNING,
               "Invalid DTS: %" PRId64 " PTS: %" PRId64 " in output stream %d:%d, replacing by guess\n",
               step.given_dts, step.given_pts, ost->file_index, ost->st->index);
    if (!step.raised)
        return true;
    int level = e.exit_on_error ? AV_LOG_ERROR : step.loud ? AV_LOG_WARNING : AV_LOG_DEBUG;
    av_log(of->ctx, level,
           "Non-monotonous DTS in output stream %d:%d; previous: %" PRId64 ", current: %" PRId64 "; ",
           ost->file_index, ost->st->index, step.previous, step.fell_to);
    if (e.exit_on_error) {
        av_log(nullptr, AV_LOG_FATAL, "aborting.\n");
        fatal();
        return false;
    }
    av_log(of->ctx, level,
           "changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n",
           step.dts);
    return true;
}

// Writes one packet, time stamps in the stream's muxing time base, to a file whose header is written.
void write_to_muxer(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    Engine& e = engine();
    const bool drop_stamps =
        is_video(ost) ? ost->vsync_method == VSYNC_DROP
                      : ost->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && e.audio_sync_method < 0;
    if (drop_stamps)
        pkt->pts = pkt->dts = AV_NOPTS_VALUE;

    if (is_video(ost)) {
        note_encoder_quality(ost, pkt);
        if (ost->is_cfr && ost->frame_rate.num) {
            if (pkt->duration > 0)
                av_log(nullptr, AV_LOG_WARNING,
                       "Overriding packet duration by frame rate, this should not happen\n");
            pkt->duration = av_rescale_q(1, av_inv_q(ost->frame_rate), ost->mux_timebase);
        }
    }

    av_packet_rescale_ts(pkt, ost->mux_timebase, ost->st->time_base);
    MuxDtsRepair::Step step = ost->out.dts_repair.apply(pkt->pts, pkt->dts);
    if (!report_repair(of, ost, step)) {
        av_packet_unref(pkt);
        return;
    }
    pkt->pts = step.pts;
    pkt->dts = step.dts;
    ost->last_mux_dts = step.dts;
    ost->data_size += pkt->size;
    ost->packets_written++;
    pkt->stream_index = ost->index;
    if (e.debug_ts)
        trace_to_muxer(ost, pkt);

    int ret = av_interleaved_write_frame(of->ctx, pkt);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", av_err(ret));
        mark_run_failed();
        stop_every_output_stream();
    }
    av_packet_unref(pkt);
}

// A packet out of the bitstream filters (or straight from the encoder or the copy): counted against the
// frame limit, then written, or held while the header waits for the file's other streams.
void deliver(OutputFile* of, OutputStream* ost, AVPacket* pkt) {
    // Encoded video is limited before its encoder (packets come out reordered); everything else here.
    if (!(is_video(ost) && ost->encoding_needed)) {
        if (ost->frame_number >= ost->max_frames) {
            av_packet_unref(pkt);
            return;
        }
        ost->frame_number++;
    }
    if (of->header_written) {
        write_to_muxer(of, ost, pkt);
        return;
    }
    ost->out.held.set_limits((size_t)std::max(ost->max_muxing_queue_size, 0),
                             ost->muxing_queue_data_threshold);
    int ret = ost->out.held.hold(pkt);
    if (ret == MuxHoldQueue::kFull) {
        av_log(nullptr, AV_LOG_ERROR, "Too many packets buffered for output stream %d:%d.\n", ost->file_index,
               ost->st->index);
        fatal();
    } else if (ret < 0) {
        fatal(ret);
    }
    av_packet_unref(pkt);
}

// Without any -disposition in the file, the first of several streams of a kind is made the default one
// when none of them is.
void mark_default_streams(OutputFile* of) {
    Engine& e = engine();
    AVFormatContext* oc = of->ctx;
    for (unsigned k = 0; k < oc->nb_streams; k++)
        if (!e.output_streams[of->ost_index + k]->disposition.empty())
            return;
    for (AVMediaType kind : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
        std::vector<AVStream*> same;
        for (unsigned k = 0; k < oc->nb_streams; k++)
            if (oc->streams[k]->codecpar->codec_type == kind)
                same.push_back(oc->streams[k]);
        if (same.size() < 2)
            continue;
        bool any_default = false;
        for (AVStream* st : same)
            any_default = any_default || (st->disposition & AV_DISPOSITION_DEFAULT);
        if (!any_default)
            same.front()->disposition |= AV_DISPOSITION_DEFAULT;
    }
}

// An SDP for a run whose outputs are all RTP, once every header is out: on standard output, or in the
// -sdp_file file.
void announce_sdp() {
    Engine& e = engine();
    if (e.sdp_filename.empty() && !e.want_sdp)
        return;
    std::vector<AVFormatContext*> files;
    for (auto& f : e.output_files) {
        if (!f->header_written || strcmp(f->ctx->oformat->name, "rtp") != 0)
            return;
        files.push_back(f->ctx);
    }
    std::vector<char> sdp(16384);
    av_sdp_create(files.data(), (int)files.size(), sdp.data(), (int)sdp.size());
    if (e.sdp_filename.empty()) {
        printf("SDP:\n%s\n", sdp.data());
        fflush(stdout);
        return;
    }
    AVIOContext* io = nullptr;
    if (avio_open2(&io, e.sdp_filename.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open sdp file '%s'\n", e.sdp_filename.c_str());
        return;
    }
    avio_write(io, reinterpret_cast<const unsigned char*>(sdp.data()), (int)strlen(sdp.data()));
    avio_closep(&io);
}

MuxDtsRules dts_rules_for(const OutputFile* of, const OutputStream* ost) {
    const int fmt_flags = of->ctx->oformat->flags;
    const AVMediaType kind = ost->st->codecpar->codec_type;
    MuxDtsRules rules;
    rules.format_has_timestamps = !(fmt_flags & AVFMT_NOTIMESTAMPS);
    rules.equal_dts_allowed = (fmt_flags & AVFMT_TS_NONSTRICT) != 0;
    rules.ordered_media =
        kind == AVMEDIA_TYPE_AUDIO || kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_SUBTITLE;
    rules.video = kind == AVMEDIA_TYPE_VIDEO;
    return rules;
}

// The -disposition text: "0", or flag names each optionally led by '+' (set) or '-' (clear).
int parse_disposition(const std::string& text, int* flags_out) {
    int flags = 0;
    if (text != "0") {
        size_t at = 0;
        while (at < text.size()) {
            bool clear = false;
            if (text[at] == '+' || text[at] == '-') {
                clear = text[at] == '-';
                at++;
            }
            size_t stop = text.find_first_of("+-", at);
            if (stop == std::string::npos)
                stop = text.size();
            int bit = av_disposition_from_string(text.substr(at, stop - at).c_str());
            if (bit < 0)
                return bit;
            flags = clear ? (flags & ~bit) : (flags | bit);
            at = stop;
        }
    }
    *flags_out = flags;
    return 0;
}

int start_bitstream_filters(OutputStream* ost) {
    AVBSFContext* bsf = ost->bsf_ctx;
    if (!bsf)
        return 0;
    int ret = avcodec_parameters_copy(bsf->par_in, ost->st->codecpar);
    if (ret < 0)
        return ret;
    bsf->time_base_in = ost->st->time_base;
    ret = av_bsf_init(bsf);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", bsf->filter->name);
        return ret;
    }
    ret = avcodec_parameters_copy(ost->st->codecpar, bsf->par_out);
    if (ret < 0)
        return ret;
    ost->st->time_base = bsf->time_base_out;
    return 0;
}

int make_stream_ready(OutputStream* ost, AVFrame* frame, std::string* error) {
    int ret = 0;
    if (ost->encoding_needed)
        ret = open_stream_encoder(ost, frame, error);
    else if (ost->stream_copy && ost->source_index >= 0)
        ret = set_up_stream_copy(ost);
    // an attachment carries its data in the stream parameters already
    if (ret < 0)
        return ret;

    if (!ost->disposition.empty()) {
        int flags = 0;
        if ((ret = parse_disposition(ost->disposition, &flags)) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Invalid disposition '%s'.\n", ost->disposition.c_str());
            return ret;
        }
        ost->st->disposition = flags;
    }
    if ((ret = start_bitstream_filters(ost)) < 0)
        return ret;
    ost->initialized = 1;
    return check_init_output_file(engine().output_files[ost->file_index].get(), ost->file_index);
}

}  // namespace

int check_init_output_file(OutputFile* of, int file_index) {
    Engine& e = engine();
    const unsigned count = of->ctx->nb_streams;
    for (unsigned k = 0; k < count; k++)
        if (!e.output_streams[of->ost_index + k]->initialized)
            return 0;

    mark_default_streams(of);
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
    announce_sdp();

    for (unsigned k = 0; k < count; k++) {
        OutputStream* ost = e.output_streams[of->ost_index + k].get();
        ost->out.dts_repair.set_rules(dts_rules_for(of, ost));
        // With nothing held, later packets can be made in the muxer's own time base from the start.
        if (ost->out.held.empty())
            ost->mux_timebase = ost->st->time_base;
        while (PacketPtr pkt = ost->out.held.take())
            write_to_muxer(of, ost, pkt.get());
    }
    return 0;
}

void output_packet(OutputFile* of, AVPacket* pkt, OutputStream* ost, int eof) {
    AVBSFContext* bsf = ost->bsf_ctx;
    if (!bsf) {
        if (!eof)
            deliver(of, ost, pkt);
        return;
    }
    if (eof) {
        // The end is announced once, whichever of the input's end and the final flush comes first.
        if (ost->out.filters_drained)
            return;
        ost->out.filters_drained = true;
    }
    int ret = av_bsf_send_packet(bsf, eof ? nullptr : pkt);
    while (ret >= 0) {
        ret = av_bsf_receive_packet(bsf, pkt);
        if (ret >= 0)
            deliver(of, ost, pkt);
    }
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
        return;
    av_log(nullptr, AV_LOG_ERROR, "Error applying bitstream filters to an output packet for stream #%d:%d.\n",
           ost->file_index, ost->index);
    if (engine().exit_on_error)
        fatal();
}

int init_output_stream_wrapper(OutputStream* ost, AVFrame* frame, unsigned fatal_flag) {
    if (ost->initialized)
        return 0;
    // A stream that failed once stays failed: the flush at the end does not try it again.
    if (ost->init_error)
        return ost->init_error;
    Engine& e = engine();
    const int fatal_before = e.fatal_errors;
    std::string why;
    int ret = make_stream_ready(ost, frame, &why);
    if (ret >= 0)
        return ret;
    ost->init_error = ret;
    if (e.fatal_errors != fatal_before)  // already said, and the run is ending
        return ret;
    av_log(nullptr, AV_LOG_ERROR, "Error initializing output stream %d:%d -- %s\n", ost->file_index,
           ost->index, why.c_str());
    if (fatal_flag)
        fatal(ret);
    return ret;
}
