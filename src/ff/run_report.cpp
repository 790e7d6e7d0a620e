// SPDX-License-Identifier: GPL-3.0-or-later
// Gathers the run's figures from its files and streams and shows them; the texts come from report_format.
#include "ff/run_report.h"

#include <cmath>
#include <cstdio>

#include "ff/ffmpeg.h"
#include "ff/report_format.h"

namespace {

using ffreport::Psnr;

// Size of the first output file as the line shows it: its length, or its write position while the
// length is unknown; negative for an output without a file.
int64_t first_output_bytes(const Engine& e) {
    // Only the first output file is measured. report_progress returns before gathering when there
    // are no output files, so index 0 exists here.
    AVIOContext* pb = e.mux_outputs[0]->muxer->pb;
    if (!pb)
        return -1;
    // avio_size gives a negative error when the length cannot be learned, as on a pipe, and zero
    // for an empty file; both fall back to the write position.
    int64_t n = avio_size(pb);
    return n > 0 ? n : avio_tell(pb);
}

// PSNR in dB from a squared error and the squared peak it is measured against. An error of a
// thousandth of the scale gives -10 * log10(0.001) = 30 dB; a zero error gives log10(0) =
// -infinity, so +infinity.
double decibels(double error, double scale) {
    return -10.0 * std::log10(error / scale);
}

// The encoder reports squared errors per plane: of the last frame while running, summed over every frame
// at the end. Chroma planes are a quarter of the luma's size.
Psnr stream_psnr(const OutputTrack& ost, bool last) {
    const AVCodecContext* enc = ost.coder.ctx.get();
    // The scale is pixels times 255 squared per frame. At the end it is multiplied by the frames
    // sent, because the error then covers them all: 640x480 after 100 frames gives 640 * 480 *
    // 65025 * 100.
    const double plane = enc->width * enc->height * 255.0 * 255.0 * (last ? ost.coder.frames_sent : 1);
    double err[3], scale[3];
    for (int i = 0; i < 3; i++) {
        err[i] = static_cast<double>(last ? enc->error[i] : ost.totals.sse[i]);
        scale[i] = i ? plane / 4 : plane;
    }
    Psnr p;
    p.y = decibels(err[0], scale[0]);
    p.u = decibels(err[1], scale[1]);
    p.v = decibels(err[2], scale[2]);
    // The overall figure pools the three planes' errors against their pooled scales, 1.5 times the
    // luma scale, so it is not the mean of y, u and v.
    p.all = decibels(err[0] + err[1] + err[2], scale[0] + scale[1] + scale[2]);
    return p;
}

// -qphist: counts how often each quantiser was the first video stream's at a report, shown as one hex
// digit per quantiser (log2 of the count).
std::string qp_histogram_text(std::array<int, 52>& counts, float q) {
    // The quantiser is rounded and counted only when it is 0 to 51. A stream copy's -1 adds
    // nothing, though the digits are still built.
    long qp = lrintf(q);
    if (qp >= 0 && qp < static_cast<long>(counts.size()))
        counts[qp]++;
    std::string s;
    char digit[16];
    // Only quantisers 0 to 31 are shown. Each digit is log2(count + 1) rounded: no reports gives
    // 0, 3 gives 2, 1000 gives A.
    for (int i = 0; i < 32; i++) {
        snprintf(digit, sizeof(digit), "%X", static_cast<unsigned>(lrintf(std::log2(counts[i] + 1))));
        s += digit;
    }
    return s;
}

// Latest end time over the output streams, in microseconds, or kNoTime when none has one yet.
int64_t output_end_time(const Engine& e) {
    // INT64_MIN + 1 marks that no stream has an end yet. Each end is rescaled from its stream's
    // own time base to microseconds before the comparison.
    int64_t end = INT64_MIN + 1;
    for (const auto& ost : e.output_tracks) {
        int64_t pts = av_stream_get_end_pts(ost->stream);
        if (pts != AV_NOPTS_VALUE)
            end = std::max(end, av_rescale_q(pts, ost->stream->time_base, AV_TIME_BASE_Q));
    }
    // No stream has a time yet (a run that failed before its first frame): the line says N/A.
    return end == INT64_MIN + 1 ? ffreport::kNoTime : end;
}

ffreport::ProgressFigures gather(const Engine& e, ProgressMemory& memory, bool last, double elapsed) {
    ffreport::ProgressFigures f;
    f.last = last;
    f.elapsed = elapsed;
    f.bytes = first_output_bytes(e);
    // The last report adds each stream's previous_unsent() to the engine-wide drops. This happens
    // before the video-only skip below, so every kind of stream counts.
    int64_t drop = static_cast<int64_t>(e.frames_dropped);
    for (const auto& ost : e.output_tracks) {
        if (last)
            drop += ost->out.rate.previous_unsent();
        if (ost->coder.ctx->codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        ffreport::VideoFigures v;
        v.file = ost->file_no;
        v.index = ost->track_no;
        // Quality is in lambda units; dividing by FF_QP2LAMBDA gives the quantiser. Stream copies
        // show -1.
        v.q = ost->copies ? -1.0f : ost->totals.quality / static_cast<float>(FF_QP2LAMBDA);
        // Frame count, histogram and PSNR come only from the first video stream; later video
        // streams add just their file, index and quantiser.
        if (f.videos.empty()) {
            v.frames = ost->coder.frames_sent;
            if (e.qp_hist_on)
                f.qp_histogram = qp_histogram_text(memory.qp_counts, v.q);
            if ((ost->coder.ctx->flags & AV_CODEC_FLAG_PSNR) &&
                (ost->totals.picture_type != AV_PICTURE_TYPE_NONE || last))
                v.psnr = stream_psnr(*ost, last);
        }
        f.videos.push_back(v);
    }

    int64_t out_time = output_end_time(e);
    // The first output time above 1 becomes the origin. It is kept in memory, so every later
    // report is shown relative to it.
    if (e.keep_timestamps) {
        if (memory.copyts_origin == AV_NOPTS_VALUE && out_time > 1)
            memory.copyts_origin = out_time;
        if (memory.copyts_origin != AV_NOPTS_VALUE)
            out_time -= memory.copyts_origin;
    }
    f.out_time = out_time;
    f.dup = static_cast<int>(e.frames_duplicated);
    f.drop = static_cast<int>(drop);
    return f;
}

// Periodic lines end in a carriage return so the next one overwrites them in place; the four
// spaces cover the tail of a longer previous line.
void show_line(const Engine& e, const std::string& line, bool last) {
    const char end = last ? '\n' : '\r';
    // "-stats" given explicitly below the info level still shows the line, straight on standard error.
    if (e.show_stats == 1 && av_log_get_level() < AV_LOG_INFO)
        fprintf(stderr, "%s    %c", line.c_str(), end);
    else
        av_log(nullptr, AV_LOG_INFO, "%s    %c", line.c_str(), end);
    fflush(stderr);
}

// Each key block is flushed so a reader of -progress sees it at once. The last report closes the
// output; avio_closep also nulls the pointer, so later calls skip it.
void write_progress_keys(Engine& e, const std::string& keys, bool last) {
    avio_write(e.progress_io, reinterpret_cast<const unsigned char*>(keys.data()),
               static_cast<int>(keys.size()));
    avio_flush(e.progress_io);
    if (!last)
        return;
    int ret = avio_closep(&e.progress_io);
    if (ret < 0)
        av_log(nullptr, AV_LOG_ERROR, "Error closing progress log, loss of information possible: %s\n",
               av_err(ret));
}

// first_pass_only stays true only while every encoder has PASS1 without PASS2. A second pass, both
// passes or neither clears it; with no output streams it stays true.
void show_totals(const Engine& e, int64_t total_bytes) {
    ffreport::PayloadTotals totals;
    totals.first_pass_only = true;
    for (const auto& ost : e.output_tracks) {
        const AVCodecContext* enc = ost->coder.ctx.get();
        switch (enc->codec_type) {
            case AVMEDIA_TYPE_VIDEO:
                totals.video += ost->totals.bytes;
                break;
            case AVMEDIA_TYPE_AUDIO:
                totals.audio += ost->totals.bytes;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                totals.subtitle += ost->totals.bytes;
                break;
            default:
                totals.other += ost->totals.bytes;
                break;
        }
        totals.headers += enc->extradata_size;
        if ((enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) != AV_CODEC_FLAG_PASS1)
            totals.first_pass_only = false;
    }
    av_log(nullptr, AV_LOG_INFO, "%s", ffreport::format_payload_summary(totals, total_bytes).c_str());

    // Per-stream counts are logged at verbose level only. A file's streams sit in the shared
    // source_streams list from first_stream on, so stream j of file i is entry first_stream + j.
    for (size_t i = 0; i < e.source_files.size(); i++) {
        const SourceFile& file = *e.source_files[i];
        av_log(nullptr, AV_LOG_VERBOSE, "%s",
               ffreport::format_file_heading(false, (int)i, file.demuxer->url).c_str());
        uint64_t packets = 0, bytes = 0;
        for (int j = 0; j < file.stream_count; j++) {
            const SourceStream& ist = *e.source_streams[file.first_stream + j];
            const AVMediaType type = ist.decoding.ctx()->codec_type;
            ffreport::StreamCounts c{(int)i,
                                     j,
                                     av_get_media_type_string(type),
                                     ist.decoding.wanted_by != 0,
                                     type == AVMEDIA_TYPE_AUDIO,
                                     ist.tally.packets,
                                     ist.tally.bytes,
                                     ist.tally.frames,
                                     ist.tally.samples};
            packets += c.packets;
            bytes += c.bytes;
            av_log(nullptr, AV_LOG_VERBOSE, "%s", ffreport::format_input_stream_counts(c).c_str());
        }
        av_log(nullptr, AV_LOG_VERBOSE, "%s", ffreport::format_file_total(false, packets, bytes).c_str());
    }

    for (size_t i = 0; i < e.mux_outputs.size(); i++) {
        const MuxOutput& file = *e.mux_outputs[i];
        av_log(nullptr, AV_LOG_VERBOSE, "%s",
               ffreport::format_file_heading(true, (int)i, file.muxer->url).c_str());
        uint64_t packets = 0, bytes = 0;
        for (unsigned j = 0; j < file.muxer->nb_streams; j++) {
            const OutputTrack& ost = *e.output_tracks[file.first_track + j];
            const AVMediaType type = ost.coder.ctx->codec_type;
            ffreport::StreamCounts c{(int)i,
                                     (int)j,
                                     av_get_media_type_string(type),
                                     ost.encodes != 0,
                                     type == AVMEDIA_TYPE_AUDIO,
                                     ost.totals.packets,
                                     ost.totals.bytes,
                                     ost.totals.frames,
                                     ost.totals.samples};
            packets += c.packets;
            bytes += c.bytes;
            av_log(nullptr, AV_LOG_VERBOSE, "%s", ffreport::format_output_stream_counts(c).c_str());
        }
        av_log(nullptr, AV_LOG_VERBOSE, "%s", ffreport::format_file_total(true, packets, bytes).c_str());
    }

    std::string empty = ffreport::format_empty_output_warning(totals);
    if (!empty.empty())
        av_log(nullptr, AV_LOG_WARNING, "%s", empty.c_str());
}

}  // namespace

void report_progress(ProgressMemory& memory, bool last, int64_t timer_start, int64_t now) {
    Engine& e = engine();
    // Without -stats or -progress, periodic calls do nothing; the last call still shows the line
    // and the totals.
    if (!last && !e.show_stats && !e.progress_io)
        return;
    if (!last) {
        // The first call only starts the clock; after that a line at most every -stats_period.
        if (memory.last_shown == -1) {
            memory.last_shown = now;
            return;
        }
        // Times are in microseconds. With an interval of 500000, a call 300000 after the last line
        // returns; one 600000 after shows a line and becomes the new mark.
        if (now - memory.last_shown < e.stats_interval)
            return;
        memory.last_shown = now;
    }
    if (e.mux_outputs.empty())
        return;

    ffreport::ProgressFigures figures = gather(e, memory, last, (now - timer_start) / 1000000.0);
    ffreport::ProgressText text = ffreport::format_progress(figures);
    if (e.show_stats || last)
        show_line(e, text.line, last);
    if (e.progress_io)
        write_progress_keys(e, text.keys, last);
    // The totals reuse the line's byte count, which is -1 when the first output has no I/O
    // context.
    if (last)
        show_totals(e, figures.bytes);
}
