// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one input file for the run (see reader.h), and the run's entry points for reading inputs.
#include "ff/input/reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>
#include <system_error>

extern "C" {
#include <libavutil/mathematics.h>
#include <libavutil/time.h>
}

#include "ff/ffmpeg.h"

namespace castora::input {

namespace {

constexpr AVRational kMicro{1, AV_TIME_BASE};
constexpr auto kNearest = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);

// -debug_ts: one line of "name:value name_time:seconds" pairs after its head.
class TraceLine {
public:
    explicit TraceLine(std::string head) : text_(std::move(head)) {}
    TraceLine& time(const char* name, int64_t t, AVRational tb) {
        text_.append(" ").append(name).append(":").append(ts2str(t));
        text_.append(" ").append(name).append("_time:").append(ts2timestr(t, &tb));
        return *this;
    }
    void print() const { av_log(nullptr, AV_LOG_INFO, "%s\n", text_.c_str()); }

private:
    std::string text_;
};

// Moves the packet's known times by `by` (stream time base).
void move_times(AVPacket* pkt, int64_t by) {
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += by;
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += by;
}

}  // namespace

FileReader::FileReader(InputFile& file, int file_index, int loops, const std::vector<double>& stream_scales)
    : file_(file),
      index_(file_index),
      repairs_(stream_scales.size()),
      packet_(av_packet_alloc()),
      loops_left_(loops) {
    for (size_t i = 0; i < repairs_.size(); ++i)
        repairs_[i].scale = stream_scales[i];
}

FileReader::~FileReader() {
    stop_thread();
}

// ---- the reader thread --------------------------------------------------------------------------------

int FileReader::start_thread() {
    Engine& e = engine();
    if (file_.thread_queue_size < 0)
        file_.thread_queue_size = e.input_files.size() > 1 ? 8 : 0;
    if (file_.thread_queue_size == 0)
        return 0;
    // Live sources (no seekable file behind them, except lavfi's generated input) must not hold the loop.
    AVFormatContext* ctx = file_.ctx;
    if (ctx->pb ? !ctx->pb->seekable : std::strcmp(ctx->iformat->name, "lavfi") != 0)
        poll_ = true;
    queue_ = std::make_unique<PacketQueue>(static_cast<size_t>(file_.thread_queue_size));
    file_.thread_stop = 0;
    try {
        thread_ = std::thread(&FileReader::reader_thread, this);
    } catch (const std::system_error& failure) {
        av_log(nullptr, AV_LOG_ERROR,
               "pthread_create failed: %s. Try to increase `ulimit -v` or decrease `ulimit -s`.\n",
               failure.what());
        queue_.reset();
        return AVERROR(failure.code().value());
    }
    return 0;
}

void FileReader::stop_thread() {
    if (!queue_)
        return;
    file_.thread_stop = 1;  // also ends a blocking read through the interrupt callback
    queue_->cancel();
    if (thread_.joinable())
        thread_.join();
    queue_.reset();
}

void FileReader::reader_thread() {
    bool wait_for_room = !poll_;
    int status = 0;
    while (status >= 0) {
        PacketPtr item(av_packet_alloc());
        status = item ? read_one(item.get()) : AVERROR(ENOMEM);
        if (status >= 0)
            status = hand_over(item, &wait_for_room);
    }
    queue_->finish(status);
}

// A source that has nothing to give yet is asked again every 10 ms; it still notices the end of the run.
int FileReader::read_one(AVPacket* into) {
    for (;;) {
        const int got = av_read_frame(file_.ctx, into);
        if (got != AVERROR(EAGAIN))
            return got;
        if (file_.thread_stop)
            return AVERROR_EOF;
        av_usleep(10000);
    }
}

// Into the queue. A live source whose consumer fell behind makes the reader wait from then on, and the
// user is told once.
int FileReader::hand_over(PacketPtr& item, bool* wait_for_room) {
    int status = queue_->put(item, *wait_for_room);
    if (status == AVERROR(EAGAIN)) {
        *wait_for_room = true;
        status = queue_->put(item, true);
        av_log(file_.ctx, AV_LOG_WARNING,
               "Thread message queue blocking; consider raising the thread_queue_size option (current value: "
               "%d)\n",
               file_.thread_queue_size);
    }
    if (status < 0 && status != AVERROR_EOF)
        av_log(file_.ctx, AV_LOG_ERROR, "Unable to send packet to main thread: %s\n", av_err(status));
    return status;
}

// ---- reading ------------------------------------------------------------------------------------------

// -readrate: a file waits while any of its streams is ahead of the wall clock scaled by the rate.
bool FileReader::held_back_by_rate() const {
    Engine& e = engine();
    const int64_t now = av_gettime_relative();
    for (int i = 0; i < file_.nb_streams; ++i) {
        const InputStream& ist = *e.input_streams[file_.ist_index + i];
        const auto allowed = static_cast<int64_t>((now - ist.start) * static_cast<double>(file_.readrate));
        if (ist.dts > allowed)
            return true;
    }
    return false;
}

int FileReader::read(AVPacket* into) {
    if (file_.readrate > 0 && held_back_by_rate())
        return AVERROR(EAGAIN);
    if (queue_)
        return queue_->take(into, !poll_);
    return av_read_frame(file_.ctx, into);
}

// -stream_loop: the decoders give what they hold, the file goes back to its start, and the next pass's
// time stamps follow on after the longest stream of this one.
int FileReader::rewind() {
    Engine& e = engine();
    AVFormatContext* ctx = file_.ctx;
    const int sought = avformat_seek_file(ctx, -1, INT64_MIN, ctx->start_time, ctx->start_time, 0);
    if (sought < 0)
        return sought;
    std::vector<LoopStream> streams;
    streams.reserve(repairs_.size());
    for (int i = 0; i < file_.nb_streams; ++i) {
        const InputStream& ist = *e.input_streams[file_.ist_index + i];
        const StreamRepairs& rs = repairs_[i];
        streams.push_back(LoopStream{ist.st->time_base, ist.dec_ctx->codec_type == AVMEDIA_TYPE_AUDIO,
                                     ist.nb_samples, ist.dec_ctx->sample_rate, ist.framerate,
                                     ist.st->avg_frame_rate, rs.min_pts, rs.max_pts});
    }
    loop_ = loop_span(streams, loop_);
    if (loops_left_ > 0)
        --loops_left_;
    return sought;
}

// The input gave no packet (`status`): loop, or end every stream of the file.
int FileReader::at_end(int status) {
    Engine& e = engine();
    auto each_stream = [&](auto&& visit) {
        for (int i = 0; i < file_.nb_streams; ++i)
            if (visit(file_.ist_index + i, *e.input_streams[file_.ist_index + i]))
                return true;
        return false;
    };
    if (loops_left_) {
        // a decoder that still gives frames is drained first, one call per step
        const bool draining = each_stream([](int, InputStream& ist) {
            if (!ist.decoding_needed)
                return false;
            if (process_input_packet(&ist, nullptr, 1) > 0)
                return true;
            avcodec_flush_buffers(ist.dec_ctx);
            return false;
        });
        if (draining)
            return 0;
        stop_thread();
        status = rewind();
        if (int started = start_thread(); started < 0)
            return started;
        if (status < 0)
            av_log(nullptr, AV_LOG_WARNING, "Seek to start failed.\n");
        else
            status = read(packet_.get());
        if (status >= 0)
            return 1;  // a packet of the next pass is in hand
        if (status == AVERROR(EAGAIN)) {
            file_.eagain = 1;
            return status;
        }
    }
    if (status != AVERROR_EOF) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", file_.ctx->url, av_err(status));
        if (e.exit_on_error)
            return fatal(status);
    }
    const bool draining = each_stream([&](int index, InputStream& ist) {
        if (ist.decoding_needed && process_input_packet(&ist, nullptr, 0) > 0)
            return true;
        // streams that no graph feeds end with their input
        for (auto& ost : e.output_tracks) {
            const bool direct =
                ost->copies || (ost->coder.codec && ost->coder.codec->type == AVMEDIA_TYPE_SUBTITLE);
            if (ost->source_no == index && direct)
                finish_track(ost.get());
        }
        return false;
    });
    if (draining)
        return 0;
    file_.eof_reached = 1;
    return AVERROR(EAGAIN);
}

int FileReader::step() {
    Engine& e = engine();
    AVFormatContext* ctx = file_.ctx;
    AVPacket* pkt = packet_.get();
    int status = read(pkt);
    if (status == AVERROR(EAGAIN)) {
        file_.eagain = 1;
        return status;
    }
    if (status < 0) {
        status = at_end(status);
        if (status != 1)
            return status;
    }
    reset_eagain();
    if (e.do_pkt_dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, e.do_hex_dump, ctx->streams[pkt->stream_index]);

    if (pkt->stream_index >= file_.nb_streams) {
        // a stream that appeared after the open is not used
        const int found = pkt->stream_index;
        if (found >= warned_streams_) {
            const AVStream* late = ctx->streams[found];
            const char* kind = av_get_media_type_string(late->codecpar->codec_type);
            const char* when = ts2timestr(pkt->dts, &late->time_base);
            av_log(ctx, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n", kind, index_,
                   found, pkt->pos, when);
            warned_streams_ = found + 1;
        }
        av_packet_unref(pkt);
        return 0;
    }

    InputStream& ist = *e.input_streams[file_.ist_index + pkt->stream_index];
    ++ist.nb_packets;
    ist.data_size += pkt->size;
    if (ist.discard) {
        av_packet_unref(pkt);
        return 0;
    }
    if (pkt->flags & AV_PKT_FLAG_CORRUPT) {
        const int level = e.exit_on_error ? AV_LOG_FATAL : AV_LOG_WARNING;
        av_log(nullptr, level, "%s: corrupt input packet in stream %d\n", ctx->url, pkt->stream_index);
        if (e.exit_on_error) {
            av_packet_unref(pkt);
            return fatal();
        }
    }
    if (int failed = repair(ist, repairs_[pkt->stream_index], pkt); failed < 0) {
        av_packet_unref(pkt);
        return failed;
    }
    canvas_heartbeat(&file_, &ist, pkt->pts);
    process_input_packet(&ist, pkt, 0);
    av_packet_unref(pkt);
    return 0;
}

// ---- time-stamp repairs -------------------------------------------------------------------------------

void FileReader::correct_wrap(InputStream& ist, StreamRepairs& rs, AVPacket* pkt) {
    AVFormatContext* ctx = file_.ctx;
    const AVStream* st = ist.st;
    // Before the first packet of a format with discontinuities, the file's start is taken from the
    // streams in use when they all begin later.
    if (ist.next_dts == AV_NOPTS_VALUE && file_.ts_offset == -ctx->start_time &&
        (ctx->iformat->flags & AVFMT_TS_DISCONT)) {
        int64_t earliest = INT64_MAX;
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream* other = ctx->streams[i];
            if (other->discard != AVDISCARD_ALL && other->start_time != AV_NOPTS_VALUE)
                earliest = std::min(earliest, av_rescale_q(other->start_time, other->time_base, kMicro));
        }
        if (earliest > ctx->start_time) {
            av_log(ctx, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n", earliest - ctx->start_time);
            file_.ts_offset = -earliest;
        }
    }
    rs.wrap.apply(av_rescale_q(ctx->start_time, kMicro, st->time_base), st->pts_wrap_bits, &pkt->dts,
                  &pkt->pts);
}

int FileReader::repair(InputStream& ist, StreamRepairs& rs, AVPacket* pkt) {
    Engine& e = engine();
    AVFormatContext* ctx = file_.ctx;
    const AVRational tb = ist.st->time_base;
    const AVMediaType kind = ist.dec_ctx->codec_type;
    const char* kind_name = av_get_media_type_string(kind);
    const bool timed = kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO;
    const bool discontinuous = ctx->iformat->flags & AVFMT_TS_DISCONT;
    const JumpLimits limits{e.dts_delta_threshold, e.dts_error_threshold};

    const std::string who = " -> ist_index:" + std::to_string(file_.ist_index + pkt->stream_index) +
                            " type:" + (kind_name ? kind_name : "(null)");
    if (e.debug_ts)
        TraceLine("demuxer" + who)
            .time("next_dts", ist.next_dts, kMicro)
            .time("next_pts", ist.next_pts, kMicro)
            .time("pkt_pts", pkt->pts, tb)
            .time("pkt_dts", pkt->dts, tb)
            .time("duration", pkt->duration, tb)
            .time("off", file_.ts_offset, kMicro)
            .print();

    if (!rs.wrap.settled() && ctx->start_time != AV_NOPTS_VALUE && ist.st->pts_wrap_bits < 64)
        correct_wrap(ist, rs, pkt);

    // the stream's side data goes out with its first packet, unless the packet has its own
    if (ist.nb_packets == 1) {
        for (int i = 0; i < ist.st->nb_side_data; ++i) {
            const AVPacketSideData& sd = ist.st->side_data[i];
            if (sd.type == AV_PKT_DATA_DISPLAYMATRIX || av_packet_get_side_data(pkt, sd.type, nullptr))
                continue;
            uint8_t* copy = av_packet_new_side_data(pkt, sd.type, sd.size);
            if (!copy)
                return fatal(AVERROR(ENOMEM));
            std::memcpy(copy, sd.data, sd.size);
        }
    }

    // the file's offset (-itsoffset, -ss, the start), then -itsscale
    move_times(pkt, av_rescale_q(file_.ts_offset, kMicro, tb));
    for (int64_t* t : {&pkt->pts, &pkt->dts})
        if (*t != AV_NOPTS_VALUE)
            *t = static_cast<int64_t>(*t * rs.scale);

    int64_t dts_us = av_rescale_q_rnd(pkt->dts, tb, kMicro, kNearest);
    if (timed && dts_us != AV_NOPTS_VALUE && ist.next_dts == AV_NOPTS_VALUE && !e.copy_ts && discontinuous &&
        last_dts_ != AV_NOPTS_VALUE) {
        const JumpOutcome jump = check_first_packet(dts_us, last_dts_, limits);
        if (jump.shift) {
            file_.ts_offset -= jump.delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", jump.delta,
                   file_.ts_offset);
            move_times(pkt, -av_rescale_q(jump.delta, kMicro, tb));
        }
    }

    // later passes of a looped input follow on after the earlier ones
    const int64_t passed = av_rescale_q(loop_.duration, loop_.tb, tb);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts += passed;
        rs.max_pts = std::max(rs.max_pts, pkt->pts);
        rs.min_pts = std::min(rs.min_pts, pkt->pts);
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += passed;

    dts_us = av_rescale_q_rnd(pkt->dts, tb, kMicro, kNearest);
    if (timed && dts_us != AV_NOPTS_VALUE && ist.next_dts != AV_NOPTS_VALUE && !e.copy_ts) {
        const int64_t pts_us =
            pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->pts, tb, kMicro);
        const JumpOutcome jump = check_next_packet(dts_us, pts_us, ist.next_dts, std::max(ist.pts, ist.dts),
                                                   discontinuous, limits);
        if (jump.shift) {
            file_.ts_offset -= jump.delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64
                   ", new offset= %" PRId64 "\n",
                   ist.file_index, ist.st->index, ist.st->id, kind_name, jump.delta, file_.ts_offset);
            move_times(pkt, -av_rescale_q(jump.delta, kMicro, tb));
        }
        const int64_t expected = ist.next_dts;
        const int which = pkt->stream_index;
        if (jump.drop_dts) {
            av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n",
                   pkt->dts, expected, which);
            pkt->dts = AV_NOPTS_VALUE;
        }
        if (jump.drop_pts) {
            av_log(nullptr, AV_LOG_WARNING, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n",
                   pkt->pts, expected, which);
            pkt->pts = AV_NOPTS_VALUE;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        last_dts_ = av_rescale_q(pkt->dts, tb, kMicro);

    if (e.debug_ts)
        TraceLine("demuxer+ffmpeg" + who)
            .time("pkt_pts", pkt->pts, tb)
            .time("pkt_dts", pkt->dts, tb)
            .time("duration", pkt->duration, tb)
            .time("off", file_.ts_offset, kMicro)
            .print();
    return 0;
}

}  // namespace castora::input

// ---- the run's entry points ---------------------------------------------------------------------------

void FileReaderRelease::operator()(castora::input::FileReader* reader) const {
    delete reader;
}

int init_input_threads() {
    for (auto& f : engine().input_files) {
        if (int status = f->reader->start_thread(); status < 0)
            return status;
    }
    return 0;
}

void free_input_threads() {
    for (auto& f : engine().input_files)
        if (f->reader)
            f->reader->stop_thread();
}

int process_input(int file_index) {
    return engine().input_files[file_index]->reader->step();
}

int got_eagain() {
    const auto& outputs = engine().output_tracks;
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& ost) { return ost->unavailable != 0; });
}

void reset_eagain() {
    Engine& e = engine();
    for (auto& f : e.input_files)
        f->eagain = 0;
    for (auto& ost : e.output_tracks)
        ost->unavailable = 0;
}
