// SPDX-License-Identifier: GPL-3.0-or-later
// The output side of a run: an output stream becomes ready (encoder opened or copy parameters set,
// bitstream filters started), its file's header is written once all of its streams are ready, and packets
// go through the bitstream filters and the time-stamp repair into the muxer.
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_log.h"
#include "ff/output_stages.h"
#include "ff/publish_control.h"

using outlog::Line;
using outlog::say;

namespace {

AVMediaType media_of(const OutputTrack& o) {
    return o.stream->codecpar->codec_type;
}

std::span<std::unique_ptr<OutputTrack>> streams_of(Engine& e, const MuxOutput& of) {
    return std::span(e.output_tracks).subspan((size_t)of.first_track, of.muxer->nb_streams);
}

// The quality figures an encoder attaches to a video packet (shown by the progress line and -vstats):
// quality as le32, picture type, the number of error sums, two reserved bytes, then le64 sums.
void take_quality(OutputTrack& o, const AVPacket& p) {
    size_t n = 0;
    const uint8_t* q = av_packet_get_side_data(&p, AV_PKT_DATA_QUALITY_STATS, &n);
    o.totals.quality = q ? (int)AV_RL32(q) : -1;
    o.totals.picture_type = q ? (int)q[4] : (int)AV_PICTURE_TYPE_NONE;
    const int sums = q ? q[5] : 0;
    for (int i = 0; i < 4; ++i)
        o.totals.sse[i] = i < sums ? (int64_t)AV_RL64(q + 8 + 8 * i) : -1;
}

// The repair's words, in the muxer's context. False when -xerror makes a fallen DTS fatal.
bool tell_repair(const MuxOutput& of, const OutputTrack& o, const MuxDtsRepair::Step& r, bool strict) {
    const int fi = o.file_no, si = o.stream->index;
    if (r.guessed)
        Line()
            .put("Invalid DTS: %" PRId64 " PTS: %" PRId64, r.given_dts, r.given_pts)
            .put(" in output stream %d:%d, replacing by guess\n", fi, si)
            .log(AV_LOG_WARNING, of.muxer);
    if (!r.raised)
        return true;
    const int level = strict ? AV_LOG_ERROR : (r.loud ? AV_LOG_WARNING : AV_LOG_DEBUG);
    Line()
        .put("Non-monotonous DTS in output stream %d:%d; ", fi, si)
        .put("previous: %" PRId64 ", current: %" PRId64 "; ", r.previous, r.fell_to)
        .log(level, of.muxer);
    if (strict) {
        say(AV_LOG_FATAL, "aborting.\n");
        fatal();
        return false;
    }
    Line()
        .put("changing to %" PRId64 ". This may result in incorrect timestamps in the output file.\n", r.dts)
        .log(level, of.muxer);
    return true;
}

// A write error leaves nothing for any stream to do: the loop then ends by itself.
void write_failed(Engine& e, int code) {
    say(AV_LOG_ERROR, "%s: %s\n", "av_interleaved_write_frame()", av_err(code));
    mark_run_failed();
    for (auto& o : e.output_tracks)
        o->ended |= kTrackEncoderDone | kTrackMuxerDone;
}

// One packet, stamps in the stream's muxing time base, into a file whose header is written.
void into_muxer(MuxOutput& of, OutputTrack& o, AVPacket* p) {
    Engine& e = engine();
    const AVMediaType type = media_of(o);
    const bool stampless = type == AVMEDIA_TYPE_VIDEO   ? o.opt.fps_mode == kFpsModeDrop
                           : type == AVMEDIA_TYPE_AUDIO ? e.audio_sync_mode < 0
                                                        : false;
    if (stampless)
        p->pts = p->dts = AV_NOPTS_VALUE;
    if (type == AVMEDIA_TYPE_VIDEO) {
        take_quality(o, *p);
        const bool fixed_rate = o.constant_rate && o.opt.frame_rate.num;
        if (fixed_rate && p->duration > 0)
            say(AV_LOG_WARNING, "Overriding packet duration by frame rate, this should not happen\n");
        if (fixed_rate)
            p->duration = av_rescale_q(1, av_inv_q(o.opt.frame_rate), o.mux_time_base);
    }
    av_packet_rescale_ts(p, o.mux_time_base, o.stream->time_base);
    const MuxDtsRepair::Step fixed = o.out.dts_repair.apply(p->pts, p->dts);
    if (tell_repair(of, o, fixed, e.stop_on_error)) {
        p->pts = fixed.pts;
        p->dts = o.last_mux_dts = fixed.dts;
        o.totals.bytes += p->size;
        o.totals.packets += 1;
        p->stream_index = o.track_no;
        if (e.trace_timestamps)
            Line()
                .put("muxer <- type:%s ", av_get_media_type_string(type))
                .packet(*p, o.stream->time_base)
                .put(" size:%d\n", p->size)
                .log(AV_LOG_INFO);
        publish_note_packet(of.muxer, p, o.stream->time_base.num, o.stream->time_base.den);
        if (const int rc = av_interleaved_write_frame(of.muxer, p); rc < 0)
            write_failed(e, rc);
    }
    av_packet_unref(p);
}

// A packet out of the bitstream filters (or straight from the encoder or the copy): counted against the
// frame limit, then written, or held while the header waits for the file's other streams. Encoded video
// is limited before its encoder (its packets come out reordered).
void accept(MuxOutput& of, OutputTrack& o, AVPacket* p) {
    const bool counted_here = !o.encodes || media_of(o) != AVMEDIA_TYPE_VIDEO;
    if (counted_here && o.coder.frames_sent >= o.opt.max_frames)
        return av_packet_unref(p);
    if (counted_here)
        o.coder.frames_sent++;
    if (of.header_written)
        return into_muxer(of, o, p);
    MuxHoldQueue& q = o.out.held;
    q.set_limits((size_t)std::max(o.opt.max_held_packets, 0), o.opt.held_bytes_threshold);
    const int held = q.hold(p);
    if (held == MuxHoldQueue::kFull) {
        outlog::about_stream(AV_LOG_ERROR, "Too many packets buffered for output stream ", o.file_no,
                             o.stream->index);
        fatal();
    } else if (held < 0) {
        fatal(held);
    }
    av_packet_unref(p);
}

// Without any -disposition in the file, the first of several streams of a kind is made the default one
// when none of them is.
void default_dispositions(Engine& e, MuxOutput& of) {
    auto streams = streams_of(e, of);
    if (std::ranges::any_of(streams, [](const auto& o) { return !o->opt.disposition.empty(); }))
        return;
    const std::span<AVStream*> all(of.muxer->streams, of.muxer->nb_streams);
    for (AVMediaType kind : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
        auto same = [kind](const AVStream* s) { return s->codecpar->codec_type == kind; };
        const auto count = std::ranges::count_if(all, same);
        const bool has_default = std::ranges::any_of(
            all, [&](const AVStream* s) { return same(s) && (s->disposition & AV_DISPOSITION_DEFAULT); });
        if (count > 1 && !has_default)
            (*std::ranges::find_if(all, same))->disposition |= AV_DISPOSITION_DEFAULT;
    }
}

// An SDP for a run whose outputs are all RTP, once every header is out: on standard output, or in the
// -sdp_file file.
void sdp_if_wanted(Engine& e) {
    if (!e.sdp_pending && e.sdp_path.empty())
        return;
    std::vector<AVFormatContext*> rtp;
    for (const auto& f : e.mux_outputs) {
        const bool ready_rtp = f->header_written && std::string_view(f->muxer->oformat->name) == "rtp";
        if (!ready_rtp)
            return;
        rtp.push_back(f->muxer);
    }
    std::array<char, 16384> text{};
    av_sdp_create(rtp.data(), (int)rtp.size(), text.data(), (int)text.size());
    if (e.sdp_path.empty()) {
        printf("SDP:\n%s\n", text.data());
        fflush(stdout);
        return;
    }
    AVIOContext* to = nullptr;
    if (avio_open2(&to, e.sdp_path.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr) >= 0) {
        avio_write(to, reinterpret_cast<const unsigned char*>(text.data()), (int)strlen(text.data()));
        avio_closep(&to);
        return;
    }
    say(AV_LOG_ERROR, "Failed to open sdp file '%s'\n", e.sdp_path.c_str());
}

MuxDtsRules repair_rules(const MuxOutput& of, const OutputTrack& o) {
    const int fmt = of.muxer->oformat->flags;
    const AVMediaType t = media_of(o);
    MuxDtsRules r;
    r.format_has_timestamps = (fmt & AVFMT_NOTIMESTAMPS) == 0;
    r.equal_dts_allowed = (fmt & AVFMT_TS_NONSTRICT) != 0;
    r.ordered_media = t == AVMEDIA_TYPE_VIDEO || t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_SUBTITLE;
    r.video = t == AVMEDIA_TYPE_VIDEO;
    return r;
}

// The -disposition text: "0", or flag names each optionally led by '+' (set) or '-' (clear). Returns the
// flags, or a negative error for an unknown name.
int disposition_flags(std::string_view text) {
    if (text == "0")
        return 0;
    int flags = 0;
    while (!text.empty()) {
        const bool clear = text.front() == '-';
        if (clear || text.front() == '+')
            text.remove_prefix(1);
        const std::string name(text.substr(0, text.find_first_of("+-")));
        text.remove_prefix(name.size());
        const int bit = av_disposition_from_string(name.c_str());
        if (bit < 0)
            return bit;
        flags = clear ? flags & ~bit : flags | bit;
    }
    return flags;
}

// Steps that make one output stream ready for its file's header.
int parameters(OutputTrack& o, AVFrame* first, std::string* why) {
    if (o.encodes)
        return open_stream_encoder(&o, first, why);
    if (o.copies && o.source_no >= 0)
        return set_up_stream_copy(&o);
    return 0;  // an attachment carries its data in the stream parameters already
}

int disposition(OutputTrack& o, AVFrame*, std::string*) {
    if (o.opt.disposition.empty())
        return 0;
    const int flags = disposition_flags(o.opt.disposition);
    if (flags < 0)
        say(AV_LOG_ERROR, "Invalid disposition '%s'.\n", o.opt.disposition.c_str());
    else
        o.stream->disposition = flags;
    return std::min(flags, 0);
}

// The stream's bitstream filters take its parameters and time base and give the muxer theirs.
int bitstream_filters(OutputTrack& o, AVFrame*, std::string*) {
    AVBSFContext* const f = o.bitstream_filters.get();
    if (f == nullptr)
        return 0;
    if (const int rc = avcodec_parameters_copy(f->par_in, o.stream->codecpar); rc < 0)
        return rc;
    f->time_base_in = o.stream->time_base;
    if (const int rc = av_bsf_init(f); rc < 0) {
        say(AV_LOG_ERROR, "Error initializing bitstream filter: %s\n", f->filter->name);
        return rc;
    }
    if (const int rc = avcodec_parameters_copy(o.stream->codecpar, f->par_out); rc < 0)
        return rc;
    o.stream->time_base = f->time_base_out;
    return 0;
}

using ReadyStep = int (*)(OutputTrack&, AVFrame*, std::string*);
constexpr ReadyStep kReady[] = {parameters, disposition, bitstream_filters};

}  // namespace

int write_header_when_ready(MuxOutput* of, int file_index) {
    Engine& e = engine();
    auto streams = streams_of(e, *of);
    if (!std::ranges::all_of(streams, [](const auto& o) { return o->ready != 0; }))
        return 0;
    default_dispositions(e, *of);
    of->muxer->interrupt_callback = AVIOInterruptCB{io_interrupt_check, nullptr};
    if (const int rc = avformat_write_header(of->muxer, &of->muxer_options); rc < 0) {
        say(AV_LOG_ERROR, "Could not write header for output file #%d (incorrect codec parameters ?): %s\n",
            file_index, av_err(rc));
        return rc;
    }
    of->header_written = 1;
    av_dump_format(of->muxer, file_index, of->muxer->url, 1);
    sdp_if_wanted(e);
    for (auto& owned : streams) {
        OutputTrack& o = *owned;
        o.out.dts_repair.set_rules(repair_rules(*of, o));
        // With nothing held, later packets can be made in the muxer's own time base from the start.
        if (o.out.held.empty())
            o.mux_time_base = o.stream->time_base;
        for (PacketPtr p = o.out.held.take(); p; p = o.out.held.take())
            into_muxer(*of, o, p.get());
    }
    return 0;
}

void mux_track_packet(MuxOutput* of, AVPacket* pkt, OutputTrack* ost, int eof) {
    AVBSFContext* const f = ost->bitstream_filters.get();
    if (f == nullptr) {
        if (eof == 0)
            accept(*of, *ost, pkt);
        return;
    }
    // The end is announced once, whichever of the input's end and the final flush comes first.
    if (eof != 0 && std::exchange(ost->out.filters_drained, true))
        return;
    int rc = av_bsf_send_packet(f, eof != 0 ? nullptr : pkt);
    while (rc >= 0)
        if ((rc = av_bsf_receive_packet(f, pkt)) >= 0)
            accept(*of, *ost, pkt);
    if (rc == AVERROR_EOF || rc == AVERROR(EAGAIN))
        return;
    outlog::about_stream(AV_LOG_ERROR, "Error applying bitstream filters to an output packet for stream #",
                         ost->file_no, ost->track_no);
    if (engine().stop_on_error)
        fatal();
}

int ensure_track_ready(OutputTrack* ost, AVFrame* frame, unsigned fatal_flag) {
    // A stream that failed once stays failed: the flush at the end does not try it again.
    if (ost->ready || ost->setup_error)
        return ost->ready ? 0 : ost->setup_error;
    Engine& e = engine();
    const int fatal_count = e.fatal_tally;
    std::string why;
    int rc = 0;
    for (ReadyStep step : kReady)
        if ((rc = step(*ost, frame, &why)) < 0)
            break;
    if (rc >= 0) {
        ost->ready = 1;
        rc = write_header_when_ready(e.mux_outputs[ost->file_no].get(), ost->file_no);
        if (rc >= 0)
            return rc;
    }
    ost->setup_error = rc;
    if (e.fatal_tally == fatal_count) {  // otherwise already said, and the run is ending
        outlog::about_stream(AV_LOG_ERROR, "Error initializing output stream ", ost->file_no, ost->track_no,
                             (" -- " + why + "\n").c_str());
        if (fatal_flag)
            fatal(rc);
    }
    return rc;
}
