// SPDX-License-Identifier: GPL-3.0-or-later
// Decoding of one input stream: the decoder opened for the run, packets turned into frames with their
// times, frames handed to the stream's filter-graph inputs, packets handed on to the stream copies.
#include <cinttypes>
#include <string>

extern "C" {
#include <libavutil/hwcontext.h>
#include <libavutil/mathematics.h>
}

#include "ff/ffmpeg.h"
#include "ff/input/av_ptr.h"
#include "ff/input/stream_times.h"

namespace castora::input {

namespace {

constexpr AVRational kMicro{1, AV_TIME_BASE};

int64_t to_micro(int64_t t, AVRational tb) {
    return av_rescale_q(t, tb, kMicro);
}

// "#file:stream", as the messages name a stream.
std::string stream_tag(const SourceStream& ist) {
    return "#" + std::to_string(ist.file) + ":" + std::to_string(ist.stream->index);
}

// -hwaccel for one decoded video stream. A named device type must be available (it is opened, and stays
// for the run's filters). Decoding stays in software: a decoder that would decode on that device is
// refused rather than silently decoding elsewhere; a decoder that cannot use it decodes in software as
// the stock command does. "auto" probes the decoder's device types and decodes in software.
int prepare_hwaccel(const SourceStream& ist, std::string* error) {
    const std::string& wanted = ist.decoding.hwaccel;
    if (wanted.empty() || wanted == "none" || ist.stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        return 0;
    const char* device_path =
        ist.decoding.hwaccel_device.empty() ? nullptr : ist.decoding.hwaccel_device.c_str();
    auto device_kinds = [&](auto&& visit) {
        for (int i = 0;; ++i) {
            const AVCodecHWConfig* config = avcodec_get_hw_config(ist.decoding.codec, i);
            if (!config)
                return false;
            if ((config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX) && visit(config->device_type))
                return true;
        }
    };
    if (wanted == "auto") {
        const bool opened = device_kinds([&](AVHWDeviceType kind) {
            AVBufferRef* raw = nullptr;
            const int status = av_hwdevice_ctx_create(&raw, kind, device_path, nullptr, 0);
            BufferPtr device(raw);
            if (status < 0)
                av_log(nullptr, AV_LOG_ERROR, "Device creation failed: %d.\n", status);
            return status >= 0;
        });
        av_log(
            ist.decoding.ctx(), AV_LOG_VERBOSE,
            opened ? "Auto hwaccel: decoding in software.\n" : "Auto hwaccel disabled: no device found.\n");
        return 0;
    }
    const AVHWDeviceType kind = av_hwdevice_find_type_by_name(wanted.c_str());
    const int status = engine().hw_devices.add_for_decoder(kind, ist.decoding.hwaccel_device);
    if (status < 0) {
        *error =
            "Device setup failed for decoder on input stream " + stream_tag(ist) + " : " + av_err(status);
        return status;
    }
    if (!device_kinds([&](AVHWDeviceType k) { return k == kind; }))
        return 0;
    *error = "Hardware decoding (-hwaccel " + wanted + ") is not available in this engine for input stream " +
             stream_tag(ist) + "; use -hwaccel none or auto";
    return AVERROR(ENOSYS);
}

}  // namespace

// What one call into the decoder gave.
struct Round {
    int status = 0;                // negative AVERROR; AVERROR_EOF once the decoder has nothing more
    bool frame = false;            // a frame came out
    bool decoder_failed = false;   // the error is the decoder's own, not of what came after it
    int64_t frame_time = kNoTime;  // video: the frame's time in microseconds
    int64_t frame_span = kNoTime;  // video: the frame's own duration, microseconds
};

class StreamDecoder {
public:
    explicit StreamDecoder(SourceStream& ist)
        : ist_(ist),
          tag_(stream_tag(ist)),
          video_times_(ist.settings.forced_rate.num != 0),
          frame_(av_frame_alloc()),
          spare_(av_frame_alloc()),
          held_(av_packet_alloc()) {
        const char* kind = av_get_media_type_string(ist.decoding.ctx()->codec_type);
        bench_task_ = std::string(kind ? kind : "(null)") + " " + std::to_string(ist.file) + "." +
                      std::to_string(ist.stream->index);
    }

    int open(std::string* error);
    int take(const AVPacket* packet, bool looping);

private:
    int decode_all(const AVPacket* packet);
    Round audio_round(AVPacket* send);
    Round video_round(AVPacket* send, bool draining);
    Round subtitle_round(AVPacket* send);
    int exchange(AVPacket* send);
    void vet(int status, bool got);
    int to_graphs();
    void end_graphs();
    void pass_copied(const AVPacket& packet);
    int packet_ticks() const;
    void load();
    void publish();

    SourceStream& ist_;
    const std::string tag_;   // "#file:stream"
    std::string bench_task_;  // -benchmark_all: "kind file.stream"
    StreamClock clock_;
    VideoFrameTimes video_times_;
    FramePtr frame_;
    FramePtr spare_;  // a further reference for every graph input but the last
    PacketPtr held_;  // the packet being decoded, empty when the decoder is drained
};

void StreamDecoder::load() {
    clock_ = ist_.clock;
}

// The stream's clock is read by the demuxer's corrections and by the stream copies.
void StreamDecoder::publish() {
    ist_.clock = clock_;
}

int StreamDecoder::open(std::string* error) {
    clock_ = StreamClock{};
    publish();
    if (!frame_ || !spare_ || !held_)
        return AVERROR(ENOMEM);
    if (!ist_.decoding.wanted_by)
        return 0;
    AVCodecContext* ctx = ist_.decoding.ctx();
    if (!ist_.decoding.codec) {
        *error = std::string("Decoder (codec ") + avcodec_get_name(ctx->codec_id) +
                 ") not found for input stream " + stream_tag(ist_);
        return AVERROR(EINVAL);
    }
    if (int status = prepare_hwaccel(ist_, error); status < 0)
        return status;
    ctx->pkt_timebase = ist_.stream->time_base;

    AVDictionary** opts = &ist_.decoding.options;
    // A DVB subtitle that is encoded again ends where the next begins unless -compute_edt says otherwise.
    if (ist_.decoding.codec->id == AV_CODEC_ID_DVB_SUBTITLE &&
        (ist_.decoding.wanted_by & kDecodeForEncoder)) {
        av_dict_set(opts, "compute_edt", "1", AV_DICT_DONT_OVERWRITE);
        if (ist_.decoding.wanted_by & kDecodeForFilter)
            av_log(nullptr, AV_LOG_WARNING,
                   "Warning using DVB subtitles for filtering and output at the same time is not fully "
                   "supported, also see -compute_edt [0|1]\n");
    }
    // An attached picture is one frame: a threaded decoder would hold it back until the end of the file.
    if (ist_.stream->disposition & AV_DISPOSITION_ATTACHED_PIC)
        av_dict_set(opts, "threads", "1", 0);
    else
        av_dict_set(opts, "threads", "auto", AV_DICT_DONT_OVERWRITE);

    if (int status = avcodec_open2(ctx, ist_.decoding.codec, opts); status < 0) {
        *error = "Error while opening decoder for input stream " + stream_tag(ist_) + " : " + av_err(status);
        return status;
    }
    return reject_unused_options(*opts);
}

// Returns 1 while a drained decoder may still give frames (end of input), else 0; negative for a stream
// kind that has no decoding.
int StreamDecoder::take(const AVPacket* packet, bool looping) {
    const AVRational tb = ist_.stream->time_base;
    const bool decoding = ist_.decoding.wanted_by != 0;
    load();
    if (!clock_.started) {
        int64_t lead = 0;
        if (ist_.stream->avg_frame_rate.num)
            lead = static_cast<int64_t>(-static_cast<double>(ist_.decoding.ctx()->has_b_frames) *
                                        AV_TIME_BASE / av_q2d(ist_.stream->avg_frame_rate));
        int64_t copy_start = kNoTime;
        if (packet && !decoding && packet->pts != kNoTime)
            copy_start = to_micro(packet->pts, tb);
        clock_.start(lead, copy_start);
    }
    clock_.fill_unknown();
    if (packet) {
        av_packet_unref(held_.get());
        if (int status = av_packet_ref(held_.get(), packet); status < 0) {
            publish();
            return status;
        }
        if (packet->dts != kNoTime) {
            const bool pts_follows = !decoding || ist_.decoding.ctx()->codec_type != AVMEDIA_TYPE_VIDEO;
            clock_.take_packet_dts(to_micro(packet->dts, tb), pts_follows);
        }
    }

    int ended = 0;
    if (decoding) {
        ended = decode_all(packet);
        if (ended < 0) {
            publish();
            return ended;
        }
        if (ended && !packet && !looping)
            end_graphs();
    } else if (packet) {
        pass_copied(*packet);
    }
    publish();

    Engine& e = engine();
    for (auto& ost : e.output_tracks) {
        if (!ost->encodes && track_wants_packet(&ist_, ost.get()))
            copy_packet_to_track(&ist_, ost.get(), packet);
    }
    return ended ? 0 : 1;
}

// Feeds the held packet (or the end of input) to the decoder and takes frames out: all that the packet
// gives, or one frame per call while draining, so that a graph being configured again loses none.
// Returns 1 once the decoder is empty.
int StreamDecoder::decode_all(const AVPacket* packet) {
    Engine& e = engine();
    const AVMediaType kind = ist_.decoding.ctx()->codec_type;
    for (bool first = true;; first = false) {
        clock_.begin_round();
        publish();  // the subtitle path and the graphs' inputs read the stream's times while it decodes
        AVPacket* send = first ? held_.get() : nullptr;
        Round r;
        if (kind == AVMEDIA_TYPE_AUDIO) {
            r = audio_round(send);
        } else if (kind == AVMEDIA_TYPE_VIDEO) {
            r = video_round(send, !packet);
            if (first || r.frame) {
                int64_t span = 0;
                if (packet && packet->duration)
                    span = to_micro(packet->duration, ist_.stream->time_base);
                else
                    span = codec_packet_span(ist_.decoding.ctx()->framerate, packet_ticks(),
                                             ist_.decoding.ctx()->ticks_per_frame);
                clock_.advance_video(span, r.frame, r.frame_time, r.frame_span);
            }
        } else if (kind == AVMEDIA_TYPE_SUBTITLE) {
            if (!first)
                return 0;  // a packet holds one subtitle
            r = subtitle_round(packet ? send : nullptr);
            if (!packet && r.status >= 0 && !r.frame)
                r.status = AVERROR_EOF;
        } else {
            return AVERROR(EINVAL);
        }
        av_packet_unref(held_.get());

        if (r.status == AVERROR_EOF)
            return 1;
        if (r.decoder_failed)
            e.decode_tally[1]++;
        else if (r.frame)
            e.decode_tally[0]++;
        if (r.status < 0) {
            if (r.decoder_failed)
                av_log(nullptr, AV_LOG_ERROR, "Error while decoding stream %s: %s\n", tag_.c_str(),
                       av_err(r.status));
            else
                av_log(nullptr, AV_LOG_FATAL, "Error while processing the decoded data for stream %s\n",
                       tag_.c_str());
            if (!r.decoder_failed || e.stop_on_error)
                fatal();
            return 0;
        }
        if (!r.frame)
            return 0;
        ist_.decoding.produced = 1;
        if (!packet)
            return 0;
    }
}

// One send (when `send` is given; an empty packet is the end of input) and one receive. 1 when a frame
// came out, 0 when the decoder wants more, else the error.
int StreamDecoder::exchange(AVPacket* send) {
    AVCodecContext* ctx = ist_.decoding.ctx();
    if (send) {
        const bool end_of_input = !send->data && send->size == 0;
        bench_mark(nullptr);
        const int sent = avcodec_send_packet(ctx, end_of_input ? nullptr : send);
        bench_mark("decode_%s", bench_task_.c_str());
        if (sent < 0 && sent != AVERROR_EOF)
            return sent;
    }
    const int got = avcodec_receive_frame(ctx, frame_.get());
    if (got == AVERROR(EAGAIN))
        return 0;
    return got < 0 ? got : 1;
}

// -xerror turns a decoding error or a damaged frame into the end of the run.
void StreamDecoder::vet(int status, bool got) {
    Engine& e = engine();
    if (status < 0 && e.stop_on_error)
        fatal();
    if (!got || !(frame_->decode_error_flags || (frame_->flags & AV_FRAME_FLAG_CORRUPT)))
        return;
    const int level = e.stop_on_error ? AV_LOG_FATAL : AV_LOG_WARNING;
    const char* url = e.source_files[ist_.file]->demuxer->url;
    av_log(nullptr, level, "%s: corrupt decoded frame in stream %d\n", url, ist_.stream->index);
    if (e.stop_on_error)
        fatal();
}

Round StreamDecoder::audio_round(AVPacket* send) {
    AVCodecContext* ctx = ist_.decoding.ctx();
    const int got = exchange(send);
    Round r;
    r.decoder_failed = got < 0;
    r.frame = got > 0;
    r.status = got < 0 ? got : 0;
    if (r.status >= 0 && ctx->sample_rate <= 0) {
        av_log(ctx, AV_LOG_ERROR, "Sample rate %d invalid\n", ctx->sample_rate);
        r.status = AVERROR_INVALIDDATA;
    }
    if (r.status != AVERROR_EOF)
        vet(r.status, r.frame);
    if (!r.frame || r.status < 0)
        return r;

    AVFrame* f = frame_.get();
    ist_.tally.frames++;
    ist_.tally.samples += f->nb_samples;
    ist_.last_frame_samples = f->nb_samples;
    clock_.advance_audio(f->nb_samples, ctx->sample_rate);
    const AudioFrameIn in{f->pts,           send ? send->pts : kNoTime,
                          clock_.dts,       ist_.stream->time_base,
                          ctx->sample_rate, f->nb_samples};
    f->pts = audio_frame_time(in, &ist_.audio_carry);
    bench_mark("decode_%s", bench_task_.c_str());
    r.status = to_graphs();
    return r;
}

Round StreamDecoder::video_round(AVPacket* send, bool draining) {
    Engine& e = engine();
    AVCodecContext* ctx = ist_.decoding.ctx();
    AVCodecParameters* par = ist_.stream->codecpar;
    const AVRational tb = ist_.stream->time_base;
    Round r;
    // an empty packet before the end is no end of input: there is nothing to decode
    if (!draining && send && send->size == 0)
        return r;

    // the decoder sees the stream clock's decoding time, which also stands in for frames drained without one
    const int64_t dts = clock_.dts == kNoTime ? kNoTime : av_rescale_q(clock_.dts, kMicro, tb);
    if (send)
        send->dts = dts;
    if (draining)
        video_times_.note_drain_dts(dts);

    const int got = exchange(send);
    r.decoder_failed = got < 0;
    r.frame = got > 0;
    r.status = got < 0 ? got : 0;

    if (ctx->has_b_frames > par->video_delay) {
        if (ctx->codec_id == AV_CODEC_ID_H264)
            par->video_delay = ctx->has_b_frames;
        else
            av_log(
                ctx, AV_LOG_WARNING,
                "video_delay is larger in decoder than demuxer %d > %d.\nIf you want to help, upload a "
                "sample "
                "of this file to https://streams.videolan.org/upload/ and contact the ffmpeg-devel mailing "
                "list. (ffmpeg-devel@ffmpeg.org)\n",
                ctx->has_b_frames, par->video_delay);
    }
    if (r.status != AVERROR_EOF)
        vet(r.status, r.frame);
    if (!r.frame || r.status < 0)
        return r;

    AVFrame* f = frame_.get();
    if (f->width != ctx->width || f->height != ctx->height || f->format != ctx->pix_fmt)
        av_log(nullptr, AV_LOG_DEBUG, "Frame parameters mismatch context %d,%d,%d != %d,%d,%d\n", f->width,
               f->height, f->format, ctx->width, ctx->height, ctx->pix_fmt);
    if (ist_.settings.field_order >= 0)
        f->top_field_first = ist_.settings.field_order;
    ist_.tally.frames++;

    if (f->pkt_duration > 0)
        r.frame_span = to_micro(f->pkt_duration, tb);
    const int64_t when = video_times_.frame_time(f->best_effort_timestamp, draining);
    if (when != kNoTime) {
        f->pts = when;
        r.frame_time = to_micro(when, tb);
    }
    if (e.trace_timestamps)
        av_log(nullptr, AV_LOG_INFO,
               "decoder -> ist_index:%d type:video frame_pts:%s frame_pts_time:%s best_effort_ts:%" PRId64
               " best_effort_ts_time:%s keyframe:%d frame_type:%d time_base:%d/%d\n",
               ist_.stream->index, ts_text(f->pts), ts_time_text(f->pts, &tb), when, ts_time_text(when, &tb),
               f->key_frame, f->pict_type, tb.num, tb.den);
    if (ist_.stream->sample_aspect_ratio.num)
        f->sample_aspect_ratio = ist_.stream->sample_aspect_ratio;
    bench_mark("decode_%s", bench_task_.c_str());
    publish();
    r.status = to_graphs();
    return r;
}

Round StreamDecoder::subtitle_round(AVPacket* send) {
    int got = 0, failed = 0;
    Round r;
    r.status = decode_subtitle(&ist_, send, &got, &failed);
    r.frame = got != 0;
    r.decoder_failed = failed != 0;
    return r;
}

// Every graph input of the stream gets the frame; all but the last take a reference of their own.
int StreamDecoder::to_graphs() {
    const size_t inputs = ist_.graph_inputs.size();
    int status = 0;
    for (size_t i = 0; i < inputs && status >= 0; ++i) {
        AVFrame* given = frame_.get();
        if (i + 1 < inputs) {
            status = av_frame_ref(spare_.get(), frame_.get());
            if (status < 0)
                break;
            given = spare_.get();
        }
        status = feed_graph_frame(ist_.graph_inputs[i], given);
        if (status == AVERROR_EOF)
            status = 0;  // a graph that has ended takes no more
        if (status < 0)
            av_log(nullptr, AV_LOG_ERROR, "Failed to inject frame into filter network: %s\n", av_err(status));
    }
    av_frame_unref(spare_.get());
    av_frame_unref(frame_.get());
    return status;
}

void StreamDecoder::end_graphs() {
    const auto rounding = static_cast<AVRounding>(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX);
    const int64_t last = av_rescale_q_rnd(clock_.pts, kMicro, ist_.stream->time_base, rounding);
    for (GraphInput* input : ist_.graph_inputs) {
        if (feed_graph_eof(input, last) < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Error marking filters as finished\n");
            fatal();
            return;
        }
    }
}

int StreamDecoder::packet_ticks() const {
    const AVCodecParserContext* parser = av_stream_get_parser(ist_.stream);
    return parser ? parser->repeat_pict + 1 : ist_.decoding.ctx()->ticks_per_frame;
}

// A stream that is not decoded learns where the next packet starts from this one's length.
void StreamDecoder::pass_copied(const AVPacket& packet) {
    const AVCodecContext* ctx = ist_.decoding.ctx();
    int64_t following = clock_.next_dts;
    if (ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
        following += ctx->sample_rate ? int64_t{AV_TIME_BASE} * ctx->frame_size / ctx->sample_rate
                                      : to_micro(packet.duration, ist_.stream->time_base);
    } else if (ctx->codec_type == AVMEDIA_TYPE_VIDEO) {
        if (ist_.settings.forced_rate.num)
            following = next_forced_rate_tick(following, ist_.settings.forced_rate);
        else if (packet.duration)
            following += to_micro(packet.duration, ist_.stream->time_base);
        else
            following += codec_packet_span(ctx->framerate, packet_ticks(), ctx->ticks_per_frame);
    }
    clock_.pass_copied(following);
}

}  // namespace castora::input

void StreamDecoderRelease::operator()(castora::input::StreamDecoder* decoder) const {
    delete decoder;
}

static castora::input::StreamDecoder& decoder_of(SourceStream* ist) {
    if (!ist->decoding.worker)
        ist->decoding.worker.reset(new castora::input::StreamDecoder(*ist));
    return *ist->decoding.worker;
}

int open_stream_decoder(SourceStream* ist, std::string* error) {
    return decoder_of(ist).open(error);
}

int handle_input_packet(SourceStream* ist, const AVPacket* pkt, int no_eof) {
    return decoder_of(ist).take(pkt, no_eof != 0);
}
