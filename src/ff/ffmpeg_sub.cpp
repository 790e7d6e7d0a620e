// SPDX-License-Identifier: GPL-3.0-or-later
// Subtitles: decoding, -fix_sub_duration, re-encoding (text to text, bitmap to bitmap) and the canvas
// that turns a subtitle stream into video frames for a filter graph.
#include <cinttypes>
#include <cstring>

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/imgutils.h>
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

// ---- copies of decoded subtitles ----------------------------------------------------------------------

// A deep copy: the decoder's subtitle is freed after use, the copy lives in a queue or as the held one.
static int copy_subtitle(AVSubtitle* dst, const AVSubtitle* src) {
    *dst = *src;
    dst->num_rects = 0;
    dst->rects = nullptr;
    if (!src->num_rects)
        return 0;
    dst->rects = static_cast<AVSubtitleRect**>(av_calloc(src->num_rects, sizeof(*dst->rects)));
    if (!dst->rects)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < src->num_rects; i++) {
        const AVSubtitleRect* s = src->rects[i];
        AVSubtitleRect* d = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(*d)));
        if (!d)
            return AVERROR(ENOMEM);
        dst->rects[dst->num_rects++] = d;
        *d = *s;
        memset(d->data, 0, sizeof(d->data));
        d->text = s->text ? av_strdup(s->text) : nullptr;
        d->ass = s->ass ? av_strdup(s->ass) : nullptr;
        if ((s->text && !d->text) || (s->ass && !d->ass))
            return AVERROR(ENOMEM);
        if (s->type == SUBTITLE_BITMAP) {
            if (s->data[0]) {
                size_t size = (size_t)s->linesize[0] * s->h;
                d->data[0] = static_cast<uint8_t*>(av_memdup(s->data[0], size));
                if (!d->data[0])
                    return AVERROR(ENOMEM);
            }
            if (s->data[1]) {
                d->data[1] = static_cast<uint8_t*>(av_memdup(s->data[1], AVPALETTE_SIZE));
                if (!d->data[1])
                    return AVERROR(ENOMEM);
            }
        }
    }
    return 0;
}

SubtitleCanvas::~SubtitleCanvas() {
    for (AVSubtitle& s : early)
        avsubtitle_free(&s);
}

// ---- the canvas ---------------------------------------------------------------------------------------

// Sends the canvas to every graph input the stream feeds, as a frame at pts.
static void canvas_push(SourceStream* ist, int64_t pts) {
    SubtitleCanvas& c = ist->canvas;
    c.picture->pts = pts;
    c.sent_pts = pts;
    for (GraphInput* ifilter : ist->graph_inputs) {
        if (!ifilter->source)
            continue;
        int ret = av_buffersrc_add_frame_flags(ifilter->source, c.picture.get(),
                                               AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (ret != AVERROR_EOF && ret < 0)
            av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n", av_err(ret));
    }
}

static void canvas_draw_rect(AVFrame* frame, const AVSubtitleRect* r) {
    if (r->type != SUBTITLE_BITMAP) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    if (r->x < 0 || r->x + r->w > frame->width || r->y < 0 || r->y + r->h > frame->height) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", r->x, r->y,
               r->w, r->h, frame->width, frame->height);
        return;
    }
    const uint32_t* palette = reinterpret_cast<const uint32_t*>(r->data[1]);
    for (int y = 0; y < r->h; y++) {
        const uint8_t* src = r->data[0] + (size_t)y * r->linesize[0];
        uint32_t* dst =
            reinterpret_cast<uint32_t*>(frame->data[0] + (size_t)(r->y + y) * frame->linesize[0]) + r->x;
        for (int x = 0; x < r->w; x++)
            dst[x] = palette[src[x]];
    }
}

// Draws a subtitle on a clear canvas and sends it; without a subtitle the canvas is cleared, from the
// heartbeat's time when it starts, else from where the shown subtitle ends, and shown until the next one.
static int canvas_update(SourceStream* ist, int64_t heartbeat_pts, const AVSubtitle* sub) {
    SubtitleCanvas& c = ist->canvas;
    AVFrame* frame = c.picture.get();
    av_frame_unref(frame);
    frame->format = AV_PIX_FMT_RGB32;
    frame->width = ist->decoding.ctx()->width ? ist->decoding.ctx()->width : c.width;
    frame->height = ist->decoding.ctx()->height ? ist->decoding.ctx()->height : c.height;
    int ret = av_frame_get_buffer(frame, 0);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return ret;
    }
    memset(frame->data[0], 0, (size_t)frame->height * frame->linesize[0]);

    int64_t pts, end_pts;
    if (sub) {
        pts =
            av_rescale_q(sub->pts + sub->start_display_time * 1000LL, AV_TIME_BASE_Q, ist->stream->time_base);
        end_pts =
            av_rescale_q(sub->pts + sub->end_display_time * 1000LL, AV_TIME_BASE_Q, ist->stream->time_base);
        for (unsigned i = 0; i < sub->num_rects; i++)
            canvas_draw_rect(frame, sub->rects[i]);
    } else {
        pts = c.blank ? heartbeat_pts : c.until_pts;
        end_pts = INT64_MAX;
    }
    canvas_push(ist, pts);
    c.until_pts = end_pts;
    c.blank = 0;
    return 0;
}

int canvas_prepare(SourceStream* ist, GraphInput* ifilter) {
    Engine& e = engine();
    SubtitleCanvas& c = ist->canvas;
    if (!(c.width && c.height)) {
        // the largest picture of the stream's own file, or the PAL frame size
        SourceFile* f = e.source_files[ist->file].get();
        int w = 0, h = 0;
        for (unsigned i = 0; i < f->demuxer->nb_streams; i++) {
            AVCodecParameters* par = f->demuxer->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
                w = FFMAX(w, par->width);
                h = FFMAX(h, par->height);
            }
        }
        if (!(w && h)) {
            w = 720;
            h = 576;
        }
        av_log(f->demuxer.get(), AV_LOG_INFO, "sub2video: using %dx%d canvas\n", w, h);
        c.width = w;
        c.height = h;
    }
    ifilter->known.width = ist->decoding.ctx()->width ? ist->decoding.ctx()->width : c.width;
    ifilter->known.height = ist->decoding.ctx()->height ? ist->decoding.ctx()->height : c.height;
    ifilter->known.format = AV_PIX_FMT_RGB32;
    if (!c.picture) {
        c.picture.reset(av_frame_alloc());
        if (!c.picture)
            return AVERROR(ENOMEM);
        c.sent_pts = c.until_pts = INT64_MIN;
        c.blank = 1;
    }
    return 0;
}

int canvas_replay_queued(SourceStream* ist) {
    SubtitleCanvas& c = ist->canvas;
    while (c.picture && !c.early.empty()) {
        AVSubtitle sub = c.early.front();
        c.early.pop_front();
        int ret = canvas_update(ist, INT64_MIN, &sub);
        avsubtitle_free(&sub);
        if (ret < 0)
            return ret;
    }
    return 0;
}

// Another packet of the canvas's file arrived at pts: a canvas whose subtitle has ended is cleared, and a
// graph waiting for the canvas gets it again just before that time, so that it never waits for the next
// subtitle.
void canvas_heartbeat(SourceFile* f, const SourceStream* ist, int64_t pts) {
    Engine& e = engine();
    if (pts == AV_NOPTS_VALUE)
        return;
    for (int i = 0; i < f->stream_count; i++) {
        SourceStream* other = e.source_streams[f->first_stream + i].get();
        SubtitleCanvas& c = other->canvas;
        if (!c.picture)
            continue;
        int64_t pts2 = av_rescale_q(pts, ist->stream->time_base, other->stream->time_base) - 1;
        if (pts2 <= c.sent_pts)
            continue;
        if (pts2 >= c.until_pts || c.blank)
            canvas_update(other, pts2 + 1, nullptr);
        unsigned waiting = 0;
        for (GraphInput* ifilter : other->graph_inputs) {
            if (ifilter->source)
                waiting += av_buffersrc_get_nb_failed_requests(ifilter->source);
        }
        if (waiting)
            canvas_push(other, pts2);
    }
}

// End of the subtitle stream: the last subtitle is cleared where it ends, then the graph inputs end.
void canvas_flush(SourceStream* ist) {
    SubtitleCanvas& c = ist->canvas;
    if (!c.picture || c.closed)
        return;
    if (c.until_pts < INT64_MAX)
        canvas_update(ist, INT64_MAX, nullptr);
    for (GraphInput* ifilter : ist->graph_inputs) {
        int ret = ifilter->source ? av_buffersrc_add_frame(ifilter->source, nullptr) : 0;
        if (ret < 0 && ret != AVERROR_EOF)
            av_log(nullptr, AV_LOG_WARNING, "Error while ending buffer source(%s).\n", av_err(ret));
    }
    c.closed = 1;
}

// ---- encoding -----------------------------------------------------------------------------------------

int check_subtitle_conversion(OutputTrack* ost, std::string* error) {
    SourceStream* ist = source_stream_of(ost);
    if (!ist || !ist->decoding.ctx() || !ost->coder.codec)
        return 0;
    const AVCodecDescriptor* in = avcodec_descriptor_get(ist->decoding.ctx()->codec_id);
    const AVCodecDescriptor* out = avcodec_descriptor_get(ost->coder.codec->id);
    const int kinds = AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB;
    int in_kind = in ? in->props & kinds : 0;
    int out_kind = out ? out->props & kinds : 0;
    if (in_kind && out_kind && !(in_kind & out_kind)) {
        *error = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";
        return AVERROR_INVALIDDATA;
    }
    return 0;
}

static void encode_subtitle(MuxOutput* of, OutputTrack* ost, AVSubtitle* sub) {
    Engine& e = engine();
    if (sub->pts == AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        if (e.stop_on_error)
            fatal();
        return;
    }
    AVCodecContext* enc = ost->coder.ctx.get();
    // A DVB subtitle is taken off the screen by a second, empty one at the end of its display time.
    const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
    const int64_t pts = sub->pts - (of->start == AV_NOPTS_VALUE ? 0 : of->start);
    const size_t kMaxSize = 1024 * 1024;
    if (ost->coder.subtitle_buffer.size() < kMaxSize)
        ost->coder.subtitle_buffer.resize(kMaxSize);
    AVPacket* pkt = ost->coder.packet.get();
    for (int i = 0; i < (dvb ? 2 : 1); i++) {
        ost->coder.next_pts = av_rescale_q(pts, AV_TIME_BASE_Q, enc->time_base);
        if (!track_under_time_limit(ost))
            return;
        sub->pts = pts + av_rescale_q(sub->start_display_time, AVRational{1, 1000}, AV_TIME_BASE_Q);
        sub->end_display_time -= sub->start_display_time;
        sub->start_display_time = 0;
        unsigned num_rects = sub->num_rects;
        if (i == 1)
            sub->num_rects = 0;
        ost->totals.frames++;
        int size = avcodec_encode_subtitle(enc, ost->coder.subtitle_buffer.data(), (int)kMaxSize, sub);
        sub->num_rects = num_rects;
        if (size < 0) {
            av_log(nullptr, AV_LOG_FATAL, "Subtitle encoding failed\n");
            fatal();
            return;
        }
        av_packet_unref(pkt);
        if (av_new_packet(pkt, size) < 0) {
            fatal(AVERROR(ENOMEM));
            return;
        }
        memcpy(pkt->data, ost->coder.subtitle_buffer.data(), size);
        pkt->pts = av_rescale_q(sub->pts, AV_TIME_BASE_Q, ost->mux_time_base);
        pkt->duration = av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->mux_time_base);
        if (dvb)
            pkt->pts += av_rescale_q(i ? sub->end_display_time : sub->start_display_time, AVRational{1, 1000},
                                     ost->mux_time_base);
        pkt->dts = pkt->pts;
        mux_track_packet(of, pkt, ost, 0);
    }
}

// ---- decoding -----------------------------------------------------------------------------------------

// Hands one decoded subtitle on: to the canvas (or its queue while the graph is not configured), then,
// when it has rectangles, to every subtitle encoder the stream feeds.
static int deliver_subtitle(SourceStream* ist, AVSubtitle* sub) {
    Engine& e = engine();
    if (ist->canvas.picture) {
        int ret = canvas_update(ist, INT64_MIN, sub);
        if (ret < 0)
            return ret;
    } else if (!ist->graph_inputs.empty()) {
        AVSubtitle copy;
        int ret = copy_subtitle(&copy, sub);
        if (ret < 0) {
            avsubtitle_free(&copy);
            return ret;
        }
        ist->canvas.early.push_back(copy);
    }
    if (!sub->num_rects)
        return 0;
    for (auto& ost : e.output_tracks) {
        if (!ost->encodes || !ost->coder.codec || ost->coder.codec->type != AVMEDIA_TYPE_SUBTITLE ||
            !track_wants_packet(ist, ost.get()))
            continue;
        encode_subtitle(e.mux_outputs[ost->file_no].get(), ost.get(), sub);
    }
    return 0;
}

// With -fix_sub_duration a subtitle is held until the next one: the held one then ends no later than the
// next one starts, and is dropped when that leaves it no time. Returns the subtitle to deliver now, if any.
static bool hold_for_duration_fix(SourceStream* ist, AVSubtitle* sub) {
    HeldSubtitle& held = ist->held_subtitle;
    bool deliver = false;
    if (held.present) {
        int end = (int)av_rescale(sub->pts - held.sub.pts, 1, 1000);
        if (end < (int64_t)held.sub.end_display_time) {
            av_log(ist->decoding.ctx(), AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
                   held.sub.end_display_time, end, end <= 0 ? ", dropping it" : "");
            held.sub.end_display_time = end;
        }
        deliver = end > 0;
    }
    std::swap(held.sub, *sub);  // the new one is held, the old one is delivered when it has time left
    held.present = true;
    return deliver;
}

int decode_subtitle(SourceStream* ist, const AVPacket* pkt, int* got_output, int* decode_failed) {
    AVSubtitle sub;
    AVPacket* flush = nullptr;
    const bool at_end = !pkt;
    if (!pkt) {
        // end of input: decoders with a delay give what they still hold
        if (!(flush = av_packet_alloc()))
            return AVERROR(ENOMEM);
        pkt = flush;
    }
    int ret = avcodec_decode_subtitle2(ist->decoding.ctx(), &sub, got_output, const_cast<AVPacket*>(pkt));
    av_packet_free(&flush);
    if (ret < 0) {
        *decode_failed = 1;
        *got_output = 0;
        return ret;
    }
    if (!*got_output) {
        if (at_end) {
            // the last held subtitle keeps its own duration
            if (ist->held_subtitle.present) {
                ist->held_subtitle.present = false;
                ret = deliver_subtitle(ist, &ist->held_subtitle.sub);
                avsubtitle_free(&ist->held_subtitle.sub);
                if (ret < 0)
                    return ret;
            }
            canvas_flush(ist);
        }
        return 0;
    }
    ist->tally.frames++;
    bool deliver = true;
    if (ist->settings.fix_sub_duration)
        deliver = hold_for_duration_fix(ist, &sub);
    if (deliver)
        ret = deliver_subtitle(ist, &sub);
    avsubtitle_free(&sub);
    return ret < 0 ? ret : 0;
}
