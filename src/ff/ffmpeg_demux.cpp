// Demuxing: opening input files and their streams, the per-file demuxing threads, reading packets,
// -stream_loop seeking and timestamp correction before decoding.
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstring>
#include <ctime>

extern "C" {
#include <libavdevice/avdevice.h>
#include <libavcodec/version.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/avstring.h>
#include <libavutil/bprint.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mathematics.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/time.h>
#include <libavutil/timestamp.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- demuxing --------------------------------------------------------------------------------------------

static void free_queued_packet(void* msg) {
    av_packet_free(static_cast<AVPacket**>(msg));
}

// Per-file reader thread that runs until a read or send fails. It reads packets from the demuxer
// and moves each one into a newly allocated packet. That packet is sent through in_thread_queue to
// the main thread, which takes it in get_input_packet. At the end the final error code is handed
// to the receiving side, so the consumer gets EOF or the error instead of waiting on an empty
// queue.
static void input_thread(InputFile* f) {
    // On a non-blocking input the first sends are tried without waiting, so that a full queue can
    // be noticed and reported; once that happens flags becomes 0 and every later send blocks.
    unsigned flags = f->non_blocking ? AV_THREAD_MESSAGE_NONBLOCK : 0;
    AVPacket* pkt = av_packet_alloc();
    // If the reusable packet cannot be allocated, the loop is skipped and ENOMEM goes straight to
    // the receiving side.
    int ret = pkt ? 0 : AVERROR(ENOMEM);
    while (ret >= 0) {
        ret = av_read_frame(f->ctx, pkt);
        // open_input sets AVFMT_FLAG_NONBLOCK, so av_read_frame may return EAGAIN when no data is
        // ready; the thread then polls every 10 ms (av_usleep takes microseconds) instead of
        // ending.
        if (ret == AVERROR(EAGAIN)) {
            // An input with nothing to deliver still notices the end of the run here.
            if (f->thread_stop.load()) {
                ret = AVERROR_EOF;
                break;
            }
            av_usleep(10000);
            // Resetting ret keeps the while condition true for the retry.
            ret = 0;
            continue;
        }
        if (ret < 0)
            break;
        // The queue carries packet pointers, so each message needs its own packet; pkt itself is
        // emptied by the move and reused for the next read.
        AVPacket* msg = av_packet_alloc();
        if (!msg) {
            ret = AVERROR(ENOMEM);
            break;
        }
        av_packet_move_ref(msg, pkt);
        ret = av_thread_message_queue_send(f->in_thread_queue, &msg, flags);
        // Only the first EAGAIN on a non-blocking send leads here: the retry blocks, and since
        // flags stays 0 afterwards the warning appears once per thread.
        if (flags && ret == AVERROR(EAGAIN)) {
            flags = 0;
            ret = av_thread_message_queue_send(f->in_thread_queue, &msg, flags);
            av_log(f->ctx, AV_LOG_WARNING,
                   "Thread message queue blocking; consider raising the thread_queue_size option (current "
                   "value: %d)\n",
                   f->thread_queue_size);
        }
        // AVERROR_EOF here is the send error set by free_input_thread to stop the thread, so it is
        // not logged; the unsent packet is freed here and the negative ret ends the loop.
        if (ret < 0) {
            if (ret != AVERROR_EOF)
                av_log(f->ctx, AV_LOG_ERROR, "Unable to send packet to main thread: %s\n", av_err(ret));
            av_packet_free(&msg);
        }
    }
    // After the queue is drained, each later receive on the main thread returns this ret, for
    // example AVERROR_EOF at the end of the file.
    av_thread_message_queue_set_err_recv(f->in_thread_queue, ret);
    av_packet_free(&pkt);
}

// Stops one file's reader thread, joins it and destroys its queue. It returns at once when the
// file has no queue, which covers files read without a thread and a second call after an earlier
// stop.
static void free_input_thread(InputFile* f) {
    if (!f || !f->in_thread_queue)
        return;
    // thread_stop lets a thread that is polling on EAGAIN leave; the send error makes any blocked
    // or later send fail with EOF.
    f->thread_stop = 1;
    av_thread_message_queue_set_err_send(f->in_thread_queue, AVERROR_EOF);
    AVPacket* pkt = nullptr;
    // Draining frees the queued packets and wakes a sender blocked on a full queue, so the join
    // below does not wait on it.
    while (av_thread_message_queue_recv(f->in_thread_queue, &pkt, AV_THREAD_MESSAGE_NONBLOCK) >= 0)
        av_packet_free(&pkt);
    if (f->thread.joinable())
        f->thread.join();
    f->joined = 1;
    // No thread touches the queue after the join, so it is freed last; freeing nulls
    // in_thread_queue, which is what init_input_thread's callers and get_input_packet test.
    av_thread_message_queue_free(&f->in_thread_queue);
}

// Safe to call for every input file, because the call does nothing for files without a queue.
void free_input_threads() {
    for (auto& f : engine().input_files)
        free_input_thread(f.get());
}

// Decides whether a file gets a reader thread, and starts it if so. A negative thread_queue_size
// means unset: it becomes 8 packets when there is more than one input file, otherwise 0. A size of
// 0 means no thread, and get_input_packet then reads the demuxer directly.
static int init_input_thread(InputFile* f) {
    Engine& e = engine();
    if (f->thread_queue_size < 0)
        f->thread_queue_size = e.input_files.size() > 1 ? 8 : 0;
    if (!f->thread_queue_size)
        return 0;
    // Non-blocking receives are used for non-seekable byte streams, and for inputs without an
    // AVIOContext other than lavfi; seekable files and lavfi wait on the queue instead.
    if (f->ctx->pb ? !(f->ctx->pb->seekable) : strcmp(f->ctx->iformat->name, "lavfi") != 0)
        f->non_blocking = 1;
    // Each message is one AVPacket pointer, which is what input_thread sends and get_input_packet
    // receives.
    int ret = av_thread_message_queue_alloc(&f->in_thread_queue, f->thread_queue_size, sizeof(AVPacket*));
    if (ret < 0)
        return ret;
    av_thread_message_queue_set_free_func(f->in_thread_queue, free_queued_packet);
    // Cleared before the thread starts, because free_input_thread leaves thread_stop set and
    // process_input starts a new thread after each loop seek.
    f->thread_stop = 0;
    f->joined = 0;
    // std::thread reports a failed creation as std::system_error; the queue is freed again, so
    // in_thread_queue is null and the error is returned.
    try {
        f->thread = std::thread(input_thread, f);
    } catch (const std::system_error& err) {
        av_log(nullptr, AV_LOG_ERROR,
               "pthread_create failed: %s. Try to increase `ulimit -v` or decrease `ulimit -s`.\n",
               err.what());
        av_thread_message_queue_free(&f->in_thread_queue);
        // AVERROR negates the error value carried by the system_error code.
        return AVERROR(err.code().value());
    }
    return 0;
}

// Starts the threads file by file in order and returns the first failure; threads already started
// for earlier files keep running.
int init_input_threads() {
    for (auto& f : engine().input_files) {
        int ret = init_input_thread(f.get());
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Puts the next packet of a file into f->pkt, taken either from the reader thread's queue or
// straight from the demuxer. Returns EAGAIN when readrate throttling says it is too early, or when
// a non-blocking queue is empty.
static int get_input_packet(InputFile* f) {
    Engine& e = engine();
    // With -readrate or -re, each stream's dts in microseconds is compared with the wall time
    // since ist->start multiplied by the rate, and a single stream ahead of it holds back the
    // whole file. Example: at readrate 2 after 1.5 s, now is 3000000, so a stream at dts 3.2 s
    // returns EAGAIN.
    if (f->readrate > 0) {
        for (int i = 0; i < f->nb_streams; i++) {
            InputStream* ist = e.input_streams[f->ist_index + i].get();
            int64_t pts = av_rescale(ist->dts, 1000000, AV_TIME_BASE);
            int64_t now = (int64_t)((av_gettime_relative() - ist->start) * (double)f->readrate);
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
        // The packet data moves into the file's reusable packet, and the now empty message packet
        // is freed.
        av_packet_move_ref(f->pkt, msg);
        av_packet_free(&msg);
        return 0;
    }
    return av_read_frame(f->ctx, f->pkt);
}

// Returns 1 as soon as one output stream is flagged unavailable, otherwise 0.
int got_eagain() {
    for (auto& ost : engine().output_streams) {
        if (ost->unavailable)
            return 1;
    }
    return 0;
}

// Clears the per-file eagain flags and the per-output unavailable flags; process_input calls it
// each time a file delivers a packet.
void reset_eagain() {
    Engine& e = engine();
    for (auto& f : e.input_files)
        f->eagain = 0;
    for (auto& ost : e.output_streams)
        ost->unavailable = 0;
}

// Used by -stream_loop to seek a file back to its start and grow ifile->duration. process_input
// adds that duration to every timestamp, so each pass continues after the previous one. If any
// stream has decoded audio samples, only those audio streams measure the pass; otherwise every
// stream measures it by one frame. The stream's pts span is added to that measure.
static int seek_to_start(InputFile* ifile, AVFormatContext* is) {
    Engine& e = engine();
    // Seeks on all streams (-1) to the container start time; if this fails, the duration and the
    // loop count stay unchanged.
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
            // The audio length is ist->nb_samples converted from 1/sample_rate to the stream time
            // base. Example: 1024 samples at 48000 Hz in 1/90000 give 1920.
            if (avctx->codec_type == AVMEDIA_TYPE_AUDIO && ist->nb_samples) {
                AVRational sample_rate = {1, avctx->sample_rate};
                duration = av_rescale_q(ist->nb_samples, sample_rate, ist->st->time_base);
            } else {
                continue;
            }
        } else {
            // Without audio, each stream measures one frame: at the -r rate if set, else at the
            // average frame rate, else a single tick. Example: 25 fps in 1/90000 gives 3600.
            if (ist->framerate.num)
                duration = av_rescale_q(1, av_inv_q(ist->framerate), ist->st->time_base);
            else if (ist->st->avg_frame_rate.num)
                duration = av_rescale_q(1, av_inv_q(ist->st->avg_frame_rate), ist->st->time_base);
            else
                duration = 1;
        }
        // While ifile->duration is still 0, the time base is taken from this stream, so the
        // comparison below has a valid base for the current value.
        if (!ifile->duration)
            ifile->time_base = ist->st->time_base;
        // the duration of one loop is the longest stream span plus one frame
        duration += ist->max_pts - ist->min_pts;
        // Keeps the largest candidate, compared across the two time bases; duration and time_base
        // are updated together so they stay consistent. Example: pts spanning 0 to 9000 plus a
        // 3600 frame in 1/90000 gives 12600, that is 0.14 s.
        if (av_compare_ts(ifile->duration, ifile->time_base, duration, ist->st->time_base) < 0) {
            ifile->duration = duration;
            ifile->time_base = ist->st->time_base;
        }
        duration_tb = ist->st->time_base;
    }
    (void)duration_tb;
    // A positive count goes down by one for each pass; a negative count is never decremented and
    // never reaches zero, so process_input keeps looping on it.
    if (ifile->loop > 0)
        ifile->loop--;
    return ret;
}

// One main-thread step for one input file. It gets a packet, then handles EAGAIN, a loop restart
// or the end of the file. It then corrects the packet's timestamps and passes it to
// process_input_packet. Returns 0 when a packet or decoder output was handled. Returns EAGAIN when
// nothing is ready now or when the file has just ended, in which case eof_reached is set.
int process_input(int file_index) {
    Engine& e = engine();
    InputFile* ifile = e.input_files[file_index].get();
    AVFormatContext* is = ifile->ctx;
    int ret = get_input_packet(ifile);
    if (ret == AVERROR(EAGAIN)) {
        // The eagain flag marks a file that has nothing to deliver now; reset_eagain clears it
        // when any file delivers a packet.
        ifile->eagain = 1;
        return ret;
    }
    // When reading fails and loops remain, the decoders are drained before the seek so that no
    // frames from the pass just finished are lost.
    if (ret < 0 && ifile->loop) {
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream* ist = e.input_streams[ifile->ist_index + i].get();
            if (ist->decoding_needed) {
                // A null packet drains the decoder; a positive result means the decoder still
                // produced output, so the function returns and the drain goes on in a later call.
                ret = process_input_packet(ist, nullptr, 1);
                if (ret > 0)
                    return 0;
                // Once a decoder is drained its state is reset, so decoding can start again from
                // the packets after the seek.
                avcodec_flush_buffers(ist->dec_ctx);
            }
        }
        // The reader thread uses the same AVFormatContext, so it is stopped before the seek; a new
        // thread is started afterwards even when the seek failed.
        free_input_thread(ifile);
        ret = seek_to_start(ifile, is);
        int thread_ret = init_input_thread(ifile);
        if (thread_ret < 0)
            return thread_ret;
        // A failed seek leaves the seek error in ret, so the file drops into the end-of-file
        // handling below.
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
        // EOF is the normal end; any other error is logged, and with -xerror it ends the run.
        if (ret != AVERROR_EOF) {
            av_log(nullptr, AV_LOG_ERROR, "%s: %s\n", is->url, av_err(ret));
            if (e.exit_on_error)
                return fatal(ret);
        }
        for (int i = 0; i < ifile->nb_streams; i++) {
            InputStream* ist = e.input_streams[ifile->ist_index + i].get();
            if (ist->decoding_needed) {
                // Same decoder drain as for looping, but with 0 as the last argument; a positive
                // result again postpones the end of the file.
                ret = process_input_packet(ist, nullptr, 0);
                if (ret > 0)
                    return 0;
            }
            // outputs not fed through a filter graph end with their input
            for (auto& ost : e.output_streams) {
                // Stream copies and subtitle encodes tied to this input stream are finished here
                // directly.
                if (ost->source_index == ifile->ist_index + i &&
                    (ost->stream_copy || (ost->enc && ost->enc->type == AVMEDIA_TYPE_SUBTITLE)))
                    finish_output_stream(ost.get());
            }
        }
        // eof_reached records that the file is done, and EAGAIN tells the caller there is no
        // packet this time.
        ifile->eof_reached = 1;
        return AVERROR(EAGAIN);
    }

    // A packet arrived, so every file and every output gets another chance.
    reset_eagain();
    AVPacket* pkt = ifile->pkt;
    if (e.do_pkt_dump)
        av_pkt_dump_log2(nullptr, AV_LOG_INFO, pkt, e.do_hex_dump, is->streams[pkt->stream_index]);

    // Streams that appear after the file was opened are ignored.
    if (pkt->stream_index >= ifile->nb_streams) {
        // nb_streams_warn holds one past the highest stream index already warned about, so a new
        // stream is reported once. Example: with 2 streams, a packet on stream 3 warns and sets it
        // to 4, and later packets on stream 3 or 2 stay silent.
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
    // Counted before the discard check, so these statistics also include packets that are then
    // dropped.
    ist->data_size += pkt->size;
    ist->nb_packets++;
    // add_input_streams creates every stream with discard set; packets of streams still marked
    // that way are dropped here.
    if (ist->discard) {
        av_packet_unref(pkt);
        return 0;
    }
    // Without -xerror, a corrupt packet is only logged and is still processed.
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
               "pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s duration:%s duration_time:%s off:%s off_time:%s\n",
               ifile->ist_index + pkt->stream_index, av_get_media_type_string(ist->dec_ctx->codec_type),
               ts2str(ist->next_dts), ts2timestr(ist->next_dts, &time_base_q), ts2str(ist->next_pts),
               ts2timestr(ist->next_pts, &time_base_q), ts2str(pkt->pts),
               ts2timestr(pkt->pts, &ist->st->time_base), ts2str(pkt->dts),
               ts2timestr(pkt->dts, &ist->st->time_base), ts2str(pkt->duration),
               ts2timestr(pkt->duration, &ist->st->time_base), ts2str(ifile->ts_offset),
               ts2timestr(ifile->ts_offset, &time_base_q));

    // Wrap correction for streams whose timestamps wrap at pts_wrap_bits. It runs on a stream's
    // first packet and stays active after any packet that needed a correction.
    if (!ist->wrap_correction_done && is->start_time != AV_NOPTS_VALUE && ist->st->pts_wrap_bits < 64) {
        // The start time is corrected from the streams actually in use.
        if (ist->next_dts == AV_NOPTS_VALUE && ifile->ts_offset == -is->start_time &&
            (is->iformat->flags & AVFMT_TS_DISCONT)) {
            // The new start is the smallest start time in microseconds among streams not fully
            // discarded; when it is later than the container start, the file offset is moved so
            // that this start maps to zero.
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
        // stime2 is the start one full wrap period later; when that sum overflows, stime2 > stime
        // fails and no correction is made.
        int64_t stime = av_rescale_q(is->start_time, AV_TIME_BASE_Q, ist->st->time_base);
        int64_t stime2 = stime + (1ULL << ist->st->pts_wrap_bits);
        ist->wrap_correction_done = 1;
        // A timestamp more than half a wrap period after the start is taken as coming from before
        // the wrap, and one period is subtracted. Example: with 33 bits the period is 8589934592
        // and half is 4294967296; with stime 1000, dts 8589930000 becomes -4592.
        if (stime2 > stime && pkt->dts != AV_NOPTS_VALUE &&
            pkt->dts > stime + (1LL << (ist->st->pts_wrap_bits - 1))) {
            pkt->dts -= 1ULL << ist->st->pts_wrap_bits;
            // Keeps the correction active, so the following packets, which may also be near the
            // wrap, are checked too.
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
        // Runs on the first packet read from this stream, counting discarded ones. The stream's
        // side data is copied onto it, except the display matrix and any type the packet already
        // carries.
        for (int i = 0; i < ist->st->nb_side_data; i++) {
            const AVPacketSideData* src_sd = &ist->st->side_data[i];
            if (src_sd->type == AV_PKT_DATA_DISPLAYMATRIX)
                continue;
            if (av_packet_get_side_data(pkt, src_sd->type, nullptr))
                continue;
            uint8_t* dst = av_packet_new_side_data(pkt, src_sd->type, src_sd->size);
            // The partly filled packet is released before the fatal exit.
            if (!dst) {
                av_packet_unref(pkt);
                return fatal(AVERROR(ENOMEM));
            }
            memcpy(dst, src_sd->data, src_sd->size);
        }
    }

    // ts_offset is in microseconds and is converted to the stream time base, then applied before
    // -itsscale, so the scale also applies to the offset. Example: an offset of -2000000 in
    // 1/90000 subtracts 180000.
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += av_rescale_q(ifile->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts += av_rescale_q(ifile->ts_offset, AV_TIME_BASE_Q, ist->st->time_base);
    // The cast truncates the scaled value toward zero. Example: ts_scale 1.5 turns 3600 into 5400.
    if (pkt->pts != AV_NOPTS_VALUE)
        pkt->pts = (int64_t)(pkt->pts * ist->ts_scale);
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts = (int64_t)(pkt->dts * ist->ts_scale);

    // AV_ROUND_PASS_MINMAX lets AV_NOPTS_VALUE (INT64_MIN) pass the rescale unchanged, so the
    // NOPTS checks on pkt_dts below still work.
    const AVRounding rnd = (AVRounding)(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    int64_t pkt_dts = av_rescale_q_rnd(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q, rnd);
    AVMediaType type = ist->dec_ctx->codec_type;
    bool av_type = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    // Check between streams: on a stream's first packet in a discontinuous format without -copyts,
    // the dts is compared with the last dts seen on any stream of the file. A jump beyond
    // dts_delta_threshold seconds goes into ts_offset. Example: threshold 10, last_ts 5 s and a
    // packet at 60 s give a delta of 55 s, so the offset drops by 55 s and the packet lands at 5
    // s.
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

    // Adds the length of the passes completed so far, which stays 0 until seek_to_start has run;
    // min_pts and max_pts record the shifted pts and feed the next loop length.
    int64_t duration = av_rescale_q(ifile->duration, ifile->time_base, ist->st->time_base);
    if (pkt->pts != AV_NOPTS_VALUE) {
        pkt->pts += duration;
        ist->max_pts = FFMAX(pkt->pts, ist->max_pts);
        ist->min_pts = FFMIN(pkt->pts, ist->min_pts);
    }
    if (pkt->dts != AV_NOPTS_VALUE)
        pkt->dts += duration;

    pkt_dts = av_rescale_q_rnd(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q, rnd);
    // Check within a stream, once the stream has a predicted next_dts, for video and audio only
    // and never with -copyts.
    if (av_type && pkt_dts != AV_NOPTS_VALUE && ist->next_dts != AV_NOPTS_VALUE && !e.copy_ts) {
        int64_t delta = pkt_dts - ist->next_dts;
        if (is->iformat->flags & AVFMT_TS_DISCONT) {
            // For discontinuous formats, a jump beyond the threshold, or a dts more than 0.1 s
            // behind the stream's current pts or dts, goes into the file offset. This shifts this
            // packet and every later packet of the file.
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
            // For other formats nothing is shifted: a dts further than dts_error_threshold seconds
            // from next_dts is set to AV_NOPTS_VALUE, and the packet goes on without it.
            if (delta < -1LL * e.dts_error_threshold * AV_TIME_BASE ||
                delta > 1LL * e.dts_error_threshold * AV_TIME_BASE) {
                av_log(nullptr, AV_LOG_WARNING, "DTS %" PRId64 ", next:%" PRId64 " st:%d invalid dropping\n",
                       pkt->dts, ist->next_dts, pkt->stream_index);
                pkt->dts = AV_NOPTS_VALUE;
            }
            if (pkt->pts != AV_NOPTS_VALUE) {
                int64_t pkt_pts = av_rescale_q(pkt->pts, ist->st->time_base, AV_TIME_BASE_Q);
                // The pts is checked against next_dts, the predicted dts, with the same threshold.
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
    // last_ts feeds the check between streams on the next stream's first packet in this file.
    if (pkt->dts != AV_NOPTS_VALUE)
        ifile->last_ts = av_rescale_q(pkt->dts, ist->st->time_base, AV_TIME_BASE_Q);

    // the packet's time stamps once the file offset, scale and discontinuity corrections are applied
    if (e.debug_ts)
        av_log(nullptr, AV_LOG_INFO,
               "demuxer+ffmpeg -> ist_index:%d type:%s pkt_pts:%s pkt_pts_time:%s pkt_dts:%s pkt_dts_time:%s "
               "duration:%s duration_time:%s off:%s off_time:%s\n",
               ifile->ist_index + pkt->stream_index, av_get_media_type_string(ist->dec_ctx->codec_type),
               ts2str(pkt->pts), ts2timestr(pkt->pts, &ist->st->time_base), ts2str(pkt->dts),
               ts2timestr(pkt->dts, &ist->st->time_base), ts2str(pkt->duration),
               ts2timestr(pkt->duration, &ist->st->time_base), ts2str(ifile->ts_offset),
               ts2timestr(ifile->ts_offset, &time_base_q));

    canvas_heartbeat(ifile, ist, pkt->pts);
    process_input_packet(ist, pkt, 0);
    // f->pkt is reused for the next read, so its references are released once the packet has been
    // processed.
    av_packet_unref(pkt);
    return 0;
}

// ---- input files ----------------------------------------------------------------------------------------

// -dump_attachment: writes an attachment stream's data to the named file, or to its "filename" tag.
static int dump_attachment(AVStream* st, const std::string& name) {
    // The attachment data is the stream's extradata; a stream without any gets only a warning and
    // no file.
    if (!st->codecpar->extradata_size) {
        av_log(nullptr, AV_LOG_WARNING, "No extradata to dump in stream #%d:%d.\n", 0, st->index);
        return 0;
    }
    // A name given with the option wins; an empty name falls back to the stream's "filename"
    // metadata tag, and with neither the run ends.
    std::string filename = name;
    const AVDictionaryEntry* e = av_dict_get(st->metadata, "filename", nullptr, 0);
    if (filename.empty() && e)
        filename = e->value;
    if (filename.empty()) {
        av_log(nullptr, AV_LOG_FATAL, "No filename specified and no 'filename' tag in stream #%d:%d.\n", 0,
               st->index);
        return fatal();
    }
    int ret = assert_file_overwrite(filename.c_str());
    // If the overwrite check fails, its error is returned and nothing is written.
    if (ret < 0)
        return ret;
    AVIOContext* out = nullptr;
    AVIOInterruptCB cb = {io_interrupt_check, nullptr};
    if ((ret = avio_open2(&out, filename.c_str(), AVIO_FLAG_WRITE, &cb, nullptr)) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Could not open file %s for writing.\n", filename.c_str());
        return fatal(ret);
    }
    avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
    avio_flush(out);
    avio_close(out);
    return 0;
}

// Picks the decoder for a stream. A codec name matched for this stream through -c forces that
// decoder and overwrites codecpar's codec_id. Otherwise the default decoder for the existing
// codec_id is used, which may be null. MATCH_STR and find_codec errors are returned.
static int choose_decoder(OptionsContext* o, AVFormatContext* s, AVStream* st, const AVCodec** out) {
    std::string codec_name;
    int ret = MATCH_STR(codec_names, "c", s, st, &codec_name);
    if (ret < 0)
        return ret;
    if (!codec_name.empty()) {
        int err = 0;
        const AVCodec* codec = find_codec(codec_name.c_str(), st->codecpar->codec_type, 0, &err);
        if (!codec)
            return err;
        st->codecpar->codec_id = codec->id;
        // -recast_media: the stream takes the forced decoder's media type
        if (engine().recast_media && st->codecpar->codec_type != codec->type)
            st->codecpar->codec_type = codec->type;
        *out = codec;
        return 0;
    }
    *out = avcodec_find_decoder(st->codecpar->codec_id);
    return 0;
}

// Creates one InputStream for each demuxer stream, in order, and appends it to e.input_streams.
// Stream i of the file is therefore input_streams[ist_index + i]. Options are matched per stream
// through specifiers and applied to a decoder context, whose values are copied back into codecpar
// at the end. On error it returns early, and open_input trims the streams already added.
static int add_input_streams(OptionsContext* o, AVFormatContext* ic) {
    Engine& e = engine();
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        AVStream* st = ic->streams[i];
        AVCodecParameters* par = st->codecpar;
        auto ist = std::make_unique<InputStream>();
        ist->st = st;
        // The file index is the position the file takes when open_input appends it, which happens
        // after this function returns.
        ist->file_index = (int)e.input_files.size();
        // Each stream starts out discarded, both here and in the demuxer; AVDISCARD_ALL also keeps
        // it out of the start-time correction in process_input.
        ist->discard = 1;
        st->discard = AVDISCARD_ALL;
        // Inverted limits, so the first pts recorded in process_input sets both through FFMIN and
        // FFMAX.
        ist->min_pts = INT64_MAX;
        ist->max_pts = INT64_MIN;

        int ret;
        if ((ret = MATCH_DBL(ts_scale, "itsscale", ic, st, &ist->ts_scale)) < 0)
            return ret;
        if ((ret = MATCH_INT(autorotate, "autorotate", ic, st, &ist->autorotate)) < 0)
            return ret;

        std::string tag;
        if ((ret = MATCH_STR(codec_tags, "tag", ic, st, &tag)) < 0)
            return ret;
        // A -tag that parses fully as a number (base 0 allows hex and octal) is used as is;
        // otherwise it is cut or padded with spaces to four characters and read as a little-endian
        // code. Example: "avc" becomes "avc ".
        if (!tag.empty()) {
            char* next = nullptr;
            uint32_t t = (uint32_t)strtol(tag.c_str(), &next, 0);
            if (*next) {
                tag.resize(4, ' ');
                t = AV_RL32(tag.data());
            }
            st->codecpar->codec_tag = t;
        }

        if ((ret = choose_decoder(o, ic, st, &ist->dec)) < 0)
            return ret;
        if ((ret = select_codec_options(o->g->codec_opts, par->codec_id, ic, st, ist->dec,
                                        &ist->decoder_opts)) < 0)
            return ret;

        if ((ret = MATCH_INT(reinit_filters, "reinit_filter", ic, st, &ist->reinit_filters)) < 0)
            return ret;

        std::string discard_str;
        if ((ret = MATCH_STR(discard, "discard", ic, st, &discard_str)) < 0)
            return ret;
        // -vn, -an, -sn and -dn set AVDISCARD_ALL for their media type; an explicit -discard value
        // set for this stream overrides that.
        ist->user_set_discard = AVDISCARD_NONE;
        if ((o->video_disable && par->codec_type == AVMEDIA_TYPE_VIDEO) ||
            (o->audio_disable && par->codec_type == AVMEDIA_TYPE_AUDIO) ||
            (o->subtitle_disable && par->codec_type == AVMEDIA_TYPE_SUBTITLE) ||
            (o->data_disable && par->codec_type == AVMEDIA_TYPE_DATA))
            ist->user_set_discard = AVDISCARD_ALL;
        if (!discard_str.empty()) {
            static const struct {
                const char* name;
                int value;
            } discards[] = {{"none", AVDISCARD_NONE},        {"default", AVDISCARD_DEFAULT},
                            {"noref", AVDISCARD_NONREF},     {"bidir", AVDISCARD_BIDIR},
                            {"nointra", AVDISCARD_NONINTRA}, {"nokey", AVDISCARD_NONKEY},
                            {"all", AVDISCARD_ALL}};
            bool found = false;
            for (const auto& d : discards) {
                // Names must match exactly; a name not found in the table ends the run.
                if (discard_str == d.name) {
                    ist->user_set_discard = d.value;
                    found = true;
                }
            }
            if (!found) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing discard %s.\n", discard_str.c_str());
                return fatal();
            }
        }

        ist->filter_in_rescale_delta_last = AV_NOPTS_VALUE;
        // The decoder context is built for the chosen decoder, which may be null, and filled from
        // codecpar; the option handling below writes into it.
        ist->dec_ctx = avcodec_alloc_context3(ist->dec);
        if (!ist->dec_ctx) {
            av_log(nullptr, AV_LOG_ERROR, "Error allocating the decoder context.\n");
            return fatal(AVERROR(ENOMEM));
        }
        if (avcodec_parameters_to_context(ist->dec_ctx, par) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
            return fatal();
        }
        // With -bitexact, "+bitexact" is added to any flags already in the decoder options.
        if (o->bitexact)
            av_dict_set(&ist->decoder_opts, "flags", "+bitexact", AV_DICT_APPEND);

        switch (par->codec_type) {
            case AVMEDIA_TYPE_VIDEO: {
                // Looks up the default decoder again for video streams left without one.
                if (!ist->dec)
                    ist->dec = avcodec_find_decoder(par->codec_id);
                std::string framerate;
                if ((ret = MATCH_STR(frame_rates, "r", ic, st, &framerate)) < 0)
                    return ret;
                // The -r value goes into ist->framerate, which seek_to_start also uses as the
                // frame length of a loop pass.
                if (!framerate.empty() && av_parse_video_rate(&ist->framerate, framerate.c_str()) < 0) {
                    av_log(nullptr, AV_LOG_ERROR, "Error parsing framerate %s.\n", framerate.c_str());
                    return fatal();
                }
                if ((ret = MATCH_INT(top_field_first, "top", ic, st, &ist->top_field_first)) < 0)
                    return ret;
                std::string& hwaccel = ist->hwaccel;
                if ((ret = MATCH_STR(hwaccels, "hwaccel", ic, st, &hwaccel)) < 0)
                    return ret;
                // "none" and "auto" are accepted as they are; any other name must be a known
                // hardware device type.
                if (!hwaccel.empty() && hwaccel != "none" && hwaccel != "auto" &&
                    av_hwdevice_find_type_by_name(hwaccel.c_str()) == AV_HWDEVICE_TYPE_NONE) {
                    av_log(nullptr, AV_LOG_FATAL, "Unrecognized hwaccel: %s.\n", hwaccel.c_str());
                    return fatal();
                }
                if ((ret = MATCH_STR(hwaccel_devices, "hwaccel_device", ic, st, &ist->hwaccel_device)) < 0)
                    return ret;
                break;
            }
            case AVMEDIA_TYPE_AUDIO:
                if ((ret = MATCH_INT(guess_layout_max, "guess_layout_max", ic, st, &ist->guess_layout_max)) <
                    0)
                    return ret;
                guess_input_channel_layout(ist.get());
                break;
            case AVMEDIA_TYPE_DATA:
            case AVMEDIA_TYPE_SUBTITLE: {
                if ((ret = MATCH_INT(fix_sub_duration, "fix_sub_duration", ic, st, &ist->fix_sub_duration)) <
                    0)
                    return ret;
                std::string canvas;
                if ((ret = MATCH_STR(canvas_sizes, "canvas_size", ic, st, &canvas)) < 0)
                    return ret;
                // -canvas_size sets the decoder context's width and height, which reach codecpar
                // through the copy below.
                if (!canvas.empty() &&
                    av_parse_video_size(&ist->dec_ctx->width, &ist->dec_ctx->height, canvas.c_str()) < 0) {
                    av_log(nullptr, AV_LOG_FATAL, "Invalid canvas size: %s.\n", canvas.c_str());
                    return fatal();
                }
                break;
            }
            default:
                break;
        }
        // Copies the edited decoder context back into the stream's codecpar, so that changes such
        // as the canvas size show in the stream parameters.
        if (avcodec_parameters_from_context(par, ist->dec_ctx) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error initializing the decoder context.\n");
            return fatal();
        }
        e.input_streams.push_back(std::move(ist));
    }
    return 0;
}

// Opens one input file: checks the time options, sets demuxer options and forced codecs, opens and
// probes the file, seeks to -ss, creates its streams, dumps attachments and appends the InputFile.
// A failed open only marks the run as failed and returns 0, so the following inputs are still
// opened. Other errors close the context and drop this file's streams.
int open_input(OptionsContext* o, const char* filename) {
    Engine& e = engine();
    // -t wins over -to. A remaining -to becomes a duration counted from -ss. Example: -ss 10 -to
    // 25 gives a recording_time of 15 s.
    if (o->stop_time != INT64_MAX && o->recording_time != INT64_MAX) {
        o->stop_time = INT64_MAX;
        av_log(nullptr, AV_LOG_WARNING, "-t and -to cannot be used together; using -t.\n");
    }
    if (o->stop_time != INT64_MAX && o->recording_time == INT64_MAX) {
        int64_t start = o->start_time == AV_NOPTS_VALUE ? 0 : o->start_time;
        if (o->stop_time <= start) {
            av_log(nullptr, AV_LOG_ERROR, "-to value smaller than -ss; aborting.\n");
            return fatal();
        }
        o->recording_time = o->stop_time - start;
    }

    const AVInputFormat* file_iformat = nullptr;
    if (!o->format.empty()) {
        if (!(file_iformat = av_find_input_format(o->format.c_str()))) {
            av_log(nullptr, AV_LOG_FATAL, "Unknown input format: '%s'\n", o->format.c_str());
            return fatal();
        }
    }
    // "-" means standard input as a pipe; reading from stdin turns off the interactive keyboard.
    if (!strcmp(filename, "-"))
        filename = "pipe:";
    if (!strncmp(filename, "pipe:", 5) || !strcmp(filename, "/dev/stdin"))
        e.stdin_interaction = 0;

    AVFormatContext* ic = avformat_alloc_context();
    if (!ic)
        return fatal(AVERROR(ENOMEM));

    AVStream dummy{};
    (void)dummy;
    // The last -ar value always becomes a demuxer option; channels and framerate are only set when
    // the demuxer's private class has such an option, which is checked through a fake-object
    // search.
    if (!o->audio_sample_rate.empty())
        av_dict_set_int(&o->g->format_opts, "sample_rate", o->audio_sample_rate.back().i, 0);
    if (!o->audio_channels.empty() && file_iformat && file_iformat->priv_class &&
        av_opt_find((void*)&file_iformat->priv_class, "channels", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set_int(&o->g->format_opts, "channels", o->audio_channels.back().i, 0);
    if (!o->frame_rates.empty() && file_iformat && file_iformat->priv_class &&
        av_opt_find((void*)&file_iformat->priv_class, "framerate", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
        av_dict_set(&o->g->format_opts, "framerate", o->frame_rates.back().str.c_str(), 0);
    if (!o->frame_sizes.empty())
        av_dict_set(&o->g->format_opts, "video_size", o->frame_sizes.back().str.c_str(), 0);
    if (!o->frame_pix_fmts.empty())
        av_dict_set(&o->g->format_opts, "pixel_format", o->frame_pix_fmts.back().str.c_str(), 0);

    // Per-type forced codecs (-c:v, -c:a, -c:s, -c:d) are stored on the format context before
    // opening, so the demuxer uses them while probing.
    struct {
        const char* type;
        AVMediaType media;
    } forced[] = {{"v", AVMEDIA_TYPE_VIDEO},
                  {"a", AVMEDIA_TYPE_AUDIO},
                  {"s", AVMEDIA_TYPE_SUBTITLE},
                  {"d", AVMEDIA_TYPE_DATA}};
    for (const auto& f : forced) {
        std::string name = match_per_type(o->codec_names, f.type);
        if (name.empty())
            continue;
        int err = 0;
        const AVCodec* c = find_codec(name.c_str(), f.media, 0, &err);
        if (!c) {
            // The context has not been opened yet, so it is freed instead of closed.
            avformat_free_context(ic);
            return err;
        }
        switch (f.media) {
            case AVMEDIA_TYPE_VIDEO:
                ic->video_codec_id = c->id;
                ic->video_codec = c;
                break;
            case AVMEDIA_TYPE_AUDIO:
                ic->audio_codec_id = c->id;
                ic->audio_codec = c;
                break;
            case AVMEDIA_TYPE_SUBTITLE:
                ic->subtitle_codec_id = c->id;
                ic->subtitle_codec = c;
                break;
            default:
                ic->data_codec_id = c->id;
                ic->data_codec = c;
                break;
        }
    }

    // Non-blocking reads are what make av_read_frame return EAGAIN, which input_thread and
    // process_input handle.
    ic->flags |= AVFMT_FLAG_NONBLOCK;
    if (o->bitexact)
        ic->flags |= AVFMT_FLAG_BITEXACT;
    // The file record exists before the open so that its demuxing thread can later interrupt blocking reads.
    auto f = std::make_unique<InputFile>();
    // The interrupt callback gets the new file record as its argument.
    ic->interrupt_callback.callback = io_interrupt_check;
    ic->interrupt_callback.opaque = f.get();

    bool scan_all_pmts_set = false;
    // scan_all_pmts is only added when the user did not set it, and removed again after the open
    // so it is not reported below as unused.
    if (!av_dict_get(o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE)) {
        av_dict_set(&o->g->format_opts, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
        scan_all_pmts_set = true;
    }
    // On failure avformat_open_input frees the context itself, and the file record is destroyed on
    // return.
    int err = avformat_open_input(&ic, filename, file_iformat, &o->g->format_opts);
    if (err < 0) {
        print_error(filename, err);
        if (err == AVERROR_PROTOCOL_NOT_FOUND)
            av_log(nullptr, AV_LOG_ERROR, "Did you mean file:%s?\n", filename);
        // The input is skipped; the rest of the command line is still opened.
        mark_run_failed();
        return 0;
    }
    if (scan_all_pmts_set)
        av_dict_set(&o->g->format_opts, "scan_all_pmts", nullptr, AV_DICT_MATCH_CASE);
    // After the open, format_opts holds only the entries the demuxer did not use; once codec
    // options are removed, anything left is unknown.
    remove_avoptions(&o->g->format_opts, o->g->codec_opts);
    const AVDictionaryEntry* left = av_dict_get(o->g->format_opts, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (left) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", left->key);
        avformat_close_input(&ic);
        return fatal(AVERROR_OPTION_NOT_FOUND);
    }

    // Running choose_decoder on each stream applies forced codec ids to codecpar before probing;
    // the decoder found here is not kept.
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodec* c = nullptr;
        int ret = choose_decoder(o, ic, ic->streams[i], &c);
        if (ret < 0) {
            avformat_close_input(&ic);
            return ret;
        }
    }

    // Probing needs both the per-file and the global setting; a probe failure is only fatal when
    // no streams were found.
    if (o->find_stream_info && e.find_stream_info) {
        AVDictionary** opts = nullptr;
        int ret = setup_find_stream_info_opts(ic, o->g->codec_opts, &opts);
        if (ret < 0) {
            avformat_close_input(&ic);
            return ret;
        }
        // The options array has one entry for each stream present before probing, and probing may
        // add streams, so the count is saved first.
        int orig_nb_streams = (int)ic->nb_streams;
        ret = avformat_find_stream_info(ic, opts);
        free_stream_info_opts(opts, orig_nb_streams);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_FATAL, "%s: could not find codec parameters\n", filename);
            if (ic->nb_streams == 0) {
                avformat_close_input(&ic);
                return fatal(ret);
            }
        }
    }

    // -ss wins over -sseof. A negative -sseof is converted to a start time using the known
    // duration. Example: a 60 s file with -sseof -5 gets -ss 55 s.
    if (o->start_time != AV_NOPTS_VALUE && o->start_time_eof != AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_WARNING, "Cannot use -ss and -sseof both, using -ss for %s\n", filename);
        o->start_time_eof = AV_NOPTS_VALUE;
    }
    if (o->start_time_eof != AV_NOPTS_VALUE) {
        if (o->start_time_eof >= 0) {
            av_log(nullptr, AV_LOG_ERROR, "-sseof value must be negative; aborting\n");
            avformat_close_input(&ic);
            return fatal();
        }
        if (ic->duration > 0) {
            o->start_time = o->start_time_eof + ic->duration;
            if (o->start_time < 0) {
                av_log(nullptr, AV_LOG_WARNING, "-sseof value seeks to before start of file %s; ignored\n",
                       filename);
                o->start_time = AV_NOPTS_VALUE;
            }
        } else {
            av_log(nullptr, AV_LOG_WARNING, "Cannot use -sseof, duration of %s not known\n", filename);
        }
    }
    // The seek target in microseconds; without -seek_timestamp it counts from the container start.
    // Example: -ss 10 with a start time of 1.4 s gives 11.4 s.
    int64_t timestamp = (o->start_time == AV_NOPTS_VALUE) ? 0 : o->start_time;
    if (!o->seek_timestamp && ic->start_time != AV_NOPTS_VALUE)
        timestamp += ic->start_time;
    if (o->start_time != AV_NOPTS_VALUE) {
        int64_t seek_timestamp = timestamp;
        // For formats that do not seek by pts, the target moves back by 3*AV_TIME_BASE/23
        // microseconds when any stream has a video delay.
        if (!(ic->iformat->flags & AVFMT_SEEK_TO_PTS)) {
            for (unsigned i = 0; i < ic->nb_streams; i++) {
                if (ic->streams[i]->codecpar->video_delay) {
                    seek_timestamp -= 3 * AV_TIME_BASE / 23;
                    break;
                }
            }
        }
        // A failed seek is only logged.
        int ret = avformat_seek_file(ic, -1, INT64_MIN, seek_timestamp, seek_timestamp, 0);
        if (ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "%s: could not seek to position %0.3f\n", filename,
                   (double)timestamp / AV_TIME_BASE);
    }

    // Marks where this file's streams begin, so a failure below can trim e.input_streams back to
    // it.
    int first_stream = (int)e.input_streams.size();
    int ret = add_input_streams(o, ic);
    if (ret < 0) {
        e.input_streams.resize(first_stream);
        avformat_close_input(&ic);
        return ret;
    }
    av_dump_format(ic, (int)e.input_files.size(), filename, 0);

    // For each -dump_attachment specifier, every matching attachment stream is written out; a
    // specifier error or a failed dump drops this file's streams and closes it.
    for (const SpecifierOpt& so : o->dump_attachment) {
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            int m = match_stream_specifier(ic, ic->streams[j], so.specifier.c_str());
            if (m < 0 || (m > 0 && ic->streams[j]->codecpar->codec_type == AVMEDIA_TYPE_ATTACHMENT &&
                          (ret = dump_attachment(ic->streams[j], so.str)) < 0)) {
                e.input_streams.resize(first_stream);
                avformat_close_input(&ic);
                return m < 0 ? fatal(m) : ret;
            }
        }
    }

    f->ctx = ic;
    f->ist_index = first_stream;
    f->start_time = o->start_time;
    f->recording_time = o->recording_time;
    f->input_ts_offset = o->input_ts_offset;
    // The base offset in microseconds added to every packet. Without -copyts it is -itsoffset
    // minus the seek target, so output starts at zero from the seek point; with -copyts only
    // -start_at_zero takes off the container start. Example: -itsoffset 2 with a target of 11.4 s
    // gives -9.4 s.
    f->ts_offset =
        o->input_ts_offset -
        (e.copy_ts ? (e.start_at_zero && ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0) : timestamp);
    f->nb_streams = (int)ic->nb_streams;
    if (o->readrate < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Option -readrate for Input #%d is %0.3f; it must be non-negative.\n",
               (int)e.input_files.size() + 1, o->readrate);
        return fatal();
    }
    if (o->readrate && o->rate_emu)
        av_log(nullptr, AV_LOG_WARNING, "Both -readrate and -re set for Input #%d. Using -readrate %0.3f.\n",
               (int)e.input_files.size() + 1, o->readrate);
    // -readrate wins; -re alone means rate 1.0, which is real time; 0 turns throttling off in
    // get_input_packet.
    f->readrate = o->readrate ? o->readrate : (o->rate_emu ? 1.0f : 0.0f);
    f->accurate_seek = o->accurate_seek;
    f->loop = o->loop;
    // The loop offset starts at zero; seek_to_start sets the real duration and time base after the
    // first pass.
    f->duration = 0;
    f->time_base = AVRational{1, 1};
    f->thread_queue_size = o->thread_queue_size;
    // The reusable packet that get_input_packet fills and process_input releases after each
    // packet.
    f->pkt = av_packet_alloc();
    int file_index = (int)e.input_files.size();
    e.input_files.push_back(std::move(f));

    // Checks the codec options against the streams in [first_stream, end), which are the streams
    // of this file only.
    return check_unused_codec_options(o->g->codec_opts, first_stream, (int)e.input_streams.size(), false,
                                      file_index, filename);
}
