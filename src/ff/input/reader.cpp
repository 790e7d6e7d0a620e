// SPDX-License-Identifier: GPL-3.0-or-later
// Reading one input file for the run (see reader.h), and the run's entry points for reading inputs.
#include "ff/input/reader.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <optional>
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
        text_.append(" ").append(name).append(":").append(ts_text(t));
        text_.append(" ").append(name).append("_time:").append(ts_time_text(t, &tb));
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

// Visits the file's streams with their index in the run's table until visit returns true; whether it did.
template <typename Visit>
bool any_stream_of(const SourceFile& file, Visit visit) {
    auto& streams = engine().source_streams;
    for (int i = file.first_stream; i < file.first_stream + file.stream_count; ++i)
        if (visit(i, *streams[i]))
            return true;
    return false;
}

}  // namespace

FileReader::FileReader(SourceFile& file, int file_index, int loops, const std::vector<double>& stream_scales)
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
    if (file_.queue_size < 0)
        file_.queue_size = e.source_files.size() > 1 ? 8 : 0;
    if (file_.queue_size == 0)
        return 0;
    // Live sources (no seekable file behind them, except lavfi's generated input) must not hold the loop.
    AVFormatContext* ctx = file_.demuxer.get();
    if (ctx->pb ? !ctx->pb->seekable : std::strcmp(ctx->iformat->name, "lavfi") != 0)
        poll_ = true;
    queue_ = std::make_unique<PacketQueue>(static_cast<size_t>(file_.queue_size));
    file_.stop_reading = 0;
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
    file_.stop_reading = 1;  // also ends a blocking read through the interrupt callback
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
        const int got = av_read_frame(file_.demuxer.get(), into);
        if (got != AVERROR(EAGAIN))
            return got;
        if (file_.stop_reading)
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
        av_log(file_.demuxer.get(), AV_LOG_WARNING,
               "Thread message queue blocking; consider raising the thread_queue_size option (current value: "
               "%d)\n",
               file_.queue_size);
    }
    if (status < 0 && status != AVERROR_EOF)
        av_log(file_.demuxer.get(), AV_LOG_ERROR, "Unable to send packet to main thread: %s\n",
               av_err(status));
    return status;
}

// ---- reading ------------------------------------------------------------------------------------------

// -readrate: a file waits while any of its streams is ahead of the wall clock scaled by the rate.
bool FileReader::held_back_by_rate() const {
    Engine& e = engine();
    const int64_t now = av_gettime_relative();
    for (int i = 0; i < file_.stream_count; ++i) {
        const SourceStream& ist = *e.source_streams[file_.first_stream + i];
        const auto allowed =
            static_cast<int64_t>((now - ist.read_start) * static_cast<double>(file_.read_rate));
        if (ist.clock.dts > allowed)
            return true;
    }
    return false;
}

int FileReader::read(AVPacket* into) {
    if (file_.read_rate > 0 && held_back_by_rate())
        return AVERROR(EAGAIN);
    if (queue_)
        return queue_->take(into, !poll_);
    return av_read_frame(file_.demuxer.get(), into);
}

// -stream_loop: the decoders give what they hold, the file goes back to its start, and the next pass's
// time stamps follow on after the longest stream of this one.
int FileReader::rewind() {
    Engine& e = engine();
    AVFormatContext* ctx = file_.demuxer.get();
    const int sought = avformat_seek_file(ctx, -1, INT64_MIN, ctx->start_time, ctx->start_time, 0);
    if (sought < 0)
        return sought;
    std::vector<LoopStream> streams;
    streams.reserve(repairs_.size());
    for (int i = 0; i < file_.stream_count; ++i) {
        const SourceStream& ist = *e.source_streams[file_.first_stream + i];
        const StreamRepairs& rs = repairs_[i];
        streams.push_back(
            LoopStream{ist.stream->time_base, ist.decoding.ctx()->codec_type == AVMEDIA_TYPE_AUDIO,
                       ist.last_frame_samples, ist.decoding.ctx()->sample_rate, ist.settings.forced_rate,
                       ist.stream->avg_frame_rate, rs.min_pts, rs.max_pts});
    }
    loop_ = loop_span(streams, loop_);
    if (loops_left_ > 0)
        --loops_left_;
    return sought;
}

// -stream_loop: once every decoder has given what it held, the file goes back to its start and the first
// packet of the next pass is read. Returns the step's result when the step ends here; otherwise `status`
// says why the next pass could not begin.
std::optional<int> FileReader::loop_back(int& status) {
    const bool draining = any_stream_of(file_, [](int, SourceStream& ist) {
        if (!ist.decoding.wanted_by)
            return false;
        if (handle_input_packet(&ist, nullptr, 1) > 0)
            return true;  // one drain call per step
        avcodec_flush_buffers(ist.decoding.ctx());
        return false;
    });
    if (draining)
        return 0;
    stop_thread();
    status = rewind();
    if (const int started = start_thread(); started < 0)
        return started;
    if (status < 0)
        av_log(nullptr, AV_LOG_WARNING, "Seek to start failed.\n");
    else
        status = read(packet_.get());
    if (status >= 0)
        return 1;  // a packet of the next pass is in hand
    if (status == AVERROR(EAGAIN)) {
        file_.waiting = 1;
        return status;
    }
    return std::nullopt;
}

// The input is done (`status` says how): its decoders are drained, one call per step, and the streams
// that no graph feeds end with it.
int FileReader::finish_streams(int status) {
    Engine& e = engine();
    if (status != AVERROR_EOF) {
        av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", file_.demuxer->url, av_err(status));
        if (e.stop_on_error)
            return fatal(status);
    }
    const bool draining = any_stream_of(file_, [&e](int index, SourceStream& ist) {
        if (ist.decoding.wanted_by && handle_input_packet(&ist, nullptr, 0) > 0)
            return true;
        for (auto& ost : e.output_tracks) {
            const bool direct = ost->copies || (ost->coder.codec && ost->coder.codec->type == AVMEDIA_TYPE_SUBTITLE);
            if (direct && ost->source_no == index)
                finish_track(ost.get());
        }
        return false;
    });
    if (draining)
        return 0;
    file_.ended = 1;
    return AVERROR(EAGAIN);
}

int FileReader::at_end(int status) {
    if (loops_left_ != 0) {
        if (const std::optional<int> result = loop_back(status))
            return *result;
    }
    return finish_streams(status);
}

int FileReader::step() {
    AVPacket* pkt = packet_.get();
    int status = read(pkt);
    if (status == AVERROR(EAGAIN)) {
        file_.waiting = 1;
        return status;
    }
    if (status < 0 && (status = at_end(status)) != 1)
        return status;
    clear_input_waits();
    // whatever becomes of the packet, the reader's own packet is empty again for the next read
    struct Emptied {
        AVPacket* held;
        ~Emptied() { av_packet_unref(held); }
    } const emptied{pkt};
    return dispatch(*pkt);
}

// A stream that appeared after the file was opened is not used; it is reported once.
void FileReader::note_late_stream(const AVPacket& pkt) {
    const int found = pkt.stream_index;
    if (found < warned_streams_)
        return;
    AVFormatContext* ctx = file_.demuxer.get();
    const AVStream* late = ctx->streams[found];
    av_log(ctx, AV_LOG_WARNING, "New %s stream %d:%d at pos:%" PRId64 " and DTS:%ss\n",
           av_get_media_type_string(late->codecpar->codec_type), index_, found, pkt.pos,
           ts_time_text(pkt.dts, &late->time_base));
    warned_streams_ = found + 1;
}

int FileReader::dispatch(AVPacket& pkt) {
    const Engine& e = engine();
    if (e.dump_packets)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, &pkt, e.dump_payload, file_.demuxer->streams[pkt.stream_index]);
    if (pkt.stream_index >= file_.stream_count) {
        note_late_stream(pkt);
        return 0;
    }
    SourceStream& ist = *e.source_streams[file_.first_stream + pkt.stream_index];
    ist.tally.packets += 1;
    ist.tally.bytes += pkt.size;
    if (ist.unused)
        return 0;
    if ((pkt.flags & AV_PKT_FLAG_CORRUPT) != 0) {
        av_log(nullptr, e.stop_on_error ? AV_LOG_FATAL : AV_LOG_WARNING,
               "%s: corrupt input packet in stream %d\n", file_.demuxer->url, pkt.stream_index);
        if (e.stop_on_error)
            return fatal();
    }
    const int repaired = repair(ist, repairs_[pkt.stream_index], &pkt);
    if (repaired < 0)
        return repaired;
    tick_canvases(file_, ist, pkt.pts);
    handle_input_packet(&ist, &pkt, 0);
    return 0;
}

// ---- time-stamp repairs -------------------------------------------------------------------------------

void FileReader::correct_wrap(SourceStream& ist, StreamRepairs& rs, AVPacket* pkt) {
    AVFormatContext* ctx = file_.demuxer.get();
    const AVStream* st = ist.stream;
    // Before the first packet of a format with discontinuities, the file's start is taken from the
    // streams in use when they all begin later.
    if (ist.clock.next_dts == AV_NOPTS_VALUE && file_.window.shift == -ctx->start_time &&
        (ctx->iformat->flags & AVFMT_TS_DISCONT)) {
        int64_t earliest = INT64_MAX;
        for (unsigned i = 0; i < ctx->nb_streams; ++i) {
            const AVStream* other = ctx->streams[i];
            if (other->discard != AVDISCARD_ALL && other->start_time != AV_NOPTS_VALUE)
                earliest = std::min(earliest, av_rescale_q(other->start_time, other->time_base, kMicro));
        }
        if (earliest > ctx->start_time) {
            av_log(ctx, AV_LOG_VERBOSE, "Correcting start time by %" PRId64 "\n", earliest - ctx->start_time);
            file_.window.shift = -earliest;
        }
    }
    rs.wrap.apply(av_rescale_q(ctx->start_time, kMicro, st->time_base), st->pts_wrap_bits, &pkt->dts,
                  &pkt->pts);
}

int FileReader::repair(SourceStream& ist, StreamRepairs& rs, AVPacket* pkt) {
    Engine& e = engine();
    AVFormatContext* ctx = file_.demuxer.get();
    const AVRational tb = ist.stream->time_base;
    const AVMediaType kind = ist.decoding.ctx()->codec_type;
    const char* kind_name = av_get_media_type_string(kind);
    const bool timed = kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO;
    const bool discontinuous = ctx->iformat->flags & AVFMT_TS_DISCONT;
    const JumpLimits limits{e.ts_jump_limit, e.ts_error_limit};

    // -debug_ts only: the lines' common part is not built for every packet otherwise
    const auto who = [&] {
        return " -> ist_index:" + std::to_string(file_.first_stream + pkt->stream_index) +
               " type:" + (kind_name ? kind_name : "(null)");
    };
    if (e.trace_timestamps)
        TraceLine("demuxer" + who())
            .time("next_dts", ist.clock.next_dts, kMicro)
            .time("next_pts", ist.clock.next_pts, kMicro)
            .time("pkt_pts", pkt->pts, tb)
            .time("pkt_dts", pkt->dts, tb)
            .time("duration", pkt->duration, tb)
            .time("off", file_.window.shift, kMicro)
            .print();

    if (!rs.wrap.settled() && ctx->start_time != AV_NOPTS_VALUE && ist.stream->pts_wrap_bits < 64)
        correct_wrap(ist, rs, pkt);

    // the stream's side data goes out with its first packet, unless the packet has its own
    if (ist.tally.packets == 1) {
        for (int i = 0; i < ist.stream->nb_side_data; ++i) {
            const AVPacketSideData& sd = ist.stream->side_data[i];
            if (sd.type == AV_PKT_DATA_DISPLAYMATRIX || av_packet_get_side_data(pkt, sd.type, nullptr))
                continue;
            uint8_t* copy = av_packet_new_side_data(pkt, sd.type, sd.size);
            if (!copy)
                return fatal(AVERROR(ENOMEM));
            std::memcpy(copy, sd.data, sd.size);
        }
    }

    // the file's offset (-itsoffset, -ss, the start), then -itsscale
    move_times(pkt, av_rescale_q(file_.window.shift, kMicro, tb));
    for (int64_t* t : {&pkt->pts, &pkt->dts})
        if (*t != AV_NOPTS_VALUE)
            *t = static_cast<int64_t>(*t * rs.scale);

    int64_t dts_us = av_rescale_q_rnd(pkt->dts, tb, kMicro, kNearest);
    if (timed && dts_us != AV_NOPTS_VALUE && ist.clock.next_dts == AV_NOPTS_VALUE && !e.keep_timestamps &&
        discontinuous && last_dts_ != AV_NOPTS_VALUE) {
        const JumpOutcome jump = check_first_packet(dts_us, last_dts_, limits);
        if (jump.shift) {
            file_.window.shift -= jump.delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "Inter stream timestamp discontinuity %" PRId64 ", new offset= %" PRId64 "\n", jump.delta,
                   file_.window.shift);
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
    if (timed && dts_us != AV_NOPTS_VALUE && ist.clock.next_dts != AV_NOPTS_VALUE && !e.keep_timestamps) {
        const int64_t pts_us =
            pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : av_rescale_q(pkt->pts, tb, kMicro);
        const JumpOutcome jump =
            check_next_packet(dts_us, pts_us, ist.clock.next_dts, std::max(ist.clock.pts, ist.clock.dts),
                              discontinuous, limits);
        if (jump.shift) {
            file_.window.shift -= jump.delta;
            av_log(nullptr, AV_LOG_DEBUG,
                   "timestamp discontinuity for stream #%d:%d (id=%d, type=%s): %" PRId64
                   ", new offset= %" PRId64 "\n",
                   ist.file, ist.stream->index, ist.stream->id, kind_name, jump.delta, file_.window.shift);
            move_times(pkt, -av_rescale_q(jump.delta, kMicro, tb));
        }
        // a time too far from the one expected is dropped
        const struct {
            bool drop;
            int64_t* time;
            const char* text;
        } dropped[] = {
            {jump.drop_dts, &pkt->dts, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n"},
            {jump.drop_pts, &pkt->pts, "PTS %" PRId64 ", next:%" PRId64 " invalid dropping st:%d\n"}};
        for (const auto& d : dropped) {
            if (!d.drop)
                continue;
            av_log(nullptr, AV_LOG_WARNING, d.text, *d.time, ist.clock.next_dts, pkt->stream_index);
            *d.time = AV_NOPTS_VALUE;
        }
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        last_dts_ = av_rescale_q(pkt->dts, tb, kMicro);

    if (e.trace_timestamps)
        TraceLine("demuxer+ffmpeg" + who())
            .time("pkt_pts", pkt->pts, tb)
            .time("pkt_dts", pkt->dts, tb)
            .time("duration", pkt->duration, tb)
            .time("off", file_.window.shift, kMicro)
            .print();
    return 0;
}

}  // namespace castora::input

// ---- the run's entry points ---------------------------------------------------------------------------

void FileReaderRelease::operator()(castora::input::FileReader* reader) const {
    delete reader;
}

int start_readers() {
    for (auto& f : engine().source_files) {
        if (int status = f->reader->start_thread(); status < 0)
            return status;
    }
    return 0;
}

void stop_readers() {
    for (auto& f : engine().source_files)
        if (f->reader)
            f->reader->stop_thread();
}

int step_input_file(int file_index) {
    return engine().source_files[file_index]->reader->step();
}

int any_input_waiting() {
    const auto& outputs = engine().output_tracks;
    return std::any_of(outputs.begin(), outputs.end(), [](const auto& ost) { return ost->unavailable != 0; });
}

void clear_input_waits() {
    Engine& e = engine();
    for (auto& f : e.source_files)
        f->waiting = 0;
    for (auto& ost : e.output_tracks)
        ost->unavailable = 0;
}
