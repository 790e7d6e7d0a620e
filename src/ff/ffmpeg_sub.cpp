// SPDX-License-Identifier: GPL-3.0-or-later
// Subtitle streams in a run: decoding (with -fix_sub_duration), the canvas that shows them to filter
// graphs, and encoding them again (text to text, bitmap to bitmap).
#include <algorithm>
#include <cstring>
#include <optional>

extern "C" {
#include <libavutil/mathematics.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"

using castora::input::CanvasOutlet;
using castora::input::OwnedSubtitle;

namespace {

constexpr AVRational kMilliseconds{1, 1000};
// Room for one encoded subtitle; the encoders write at most this much.
constexpr size_t kEncodedSubtitleRoom = 1024 * 1024;

CanvasOutlet outlet_of(const SourceStream& ist) {
    const AVCodecContext& decoder = *ist.decoding.ctx();
    return CanvasOutlet{ist.graph_inputs, ist.stream->time_base, decoder.width, decoder.height};
}

// One packet of an encoded subtitle. `sub` is already relative to its own start.
bool write_subtitle_packet(MuxOutput& of, OutputTrack& ost, const AVSubtitle& sub, bool clearing) {
    AVCodecContext& encoder = *ost.coder.ctx;
    std::vector<uint8_t>& room = ost.coder.subtitle_buffer;
    AVSubtitle sent = sub;
    if (clearing)
        sent.num_rects = 0;  // a DVB subtitle leaves the screen with an empty one
    ost.totals.frames++;
    const int size = avcodec_encode_subtitle(&encoder, room.data(), static_cast<int>(room.size()), &sent);
    if (size < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Subtitle encoding failed\n");
        fatal();
        return false;
    }
    AVPacket& packet = *ost.coder.packet;
    av_packet_unref(&packet);
    if (av_new_packet(&packet, size) < 0) {
        fatal(AVERROR(ENOMEM));
        return false;
    }
    std::memcpy(packet.data, room.data(), size);
    const AVRational tb = ost.mux_time_base;
    packet.pts = av_rescale_q(sub.pts, AV_TIME_BASE_Q, tb);
    packet.duration = av_rescale_q(sub.end_display_time, kMilliseconds, tb);
    if (encoder.codec_id == AV_CODEC_ID_DVB_SUBTITLE)
        packet.pts +=
            av_rescale_q(clearing ? sub.end_display_time : sub.start_display_time, kMilliseconds, tb);
    packet.dts = packet.pts;
    mux_track_packet(&of, &packet, &ost, 0);
    return true;
}

// The subtitle is made relative to its own start (the encoders want a start of 0) as it is encoded; a
// further track then sees it so.
void encode_subtitle(MuxOutput& of, OutputTrack& ost, AVSubtitle& sub) {
    if (sub.pts == AV_NOPTS_VALUE) {
        av_log(nullptr, AV_LOG_ERROR, "Subtitle packets must have a pts\n");
        if (engine().stop_on_error)
            fatal();
        return;
    }
    const int64_t at = sub.pts - (of.start == AV_NOPTS_VALUE ? 0 : of.start);
    if (ost.coder.subtitle_buffer.size() < kEncodedSubtitleRoom)
        ost.coder.subtitle_buffer.resize(kEncodedSubtitleRoom);
    const int packets = ost.coder.ctx->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
    for (int n = 0; n < packets; ++n) {
        ost.coder.next_pts = av_rescale_q(at, AV_TIME_BASE_Q, ost.coder.ctx->time_base);
        if (!track_under_time_limit(&ost))
            return;
        sub.pts = at + av_rescale_q(sub.start_display_time, kMilliseconds, AV_TIME_BASE_Q);
        sub.end_display_time -= sub.start_display_time;
        sub.start_display_time = 0;
        if (!write_subtitle_packet(of, ost, sub, n == 1))
            return;
    }
}

bool encodes_subtitles_of(OutputTrack& ost, SourceStream& ist) {
    return ost.encodes && ost.coder.codec && ost.coder.codec->type == AVMEDIA_TYPE_SUBTITLE &&
           track_wants_packet(&ist, &ost);
}

// A decoded subtitle goes to the canvas (kept back while no graph is built on it), then, when it shows
// something, to each subtitle encoder the stream feeds.
int deliver(SourceStream& ist, AVSubtitle& sub) {
    int status = 0;
    if (ist.canvas.started())
        status = ist.canvas.show(outlet_of(ist), sub);
    else if (!ist.graph_inputs.empty())
        status = ist.canvas.keep_for_later(sub);
    if (status < 0 || sub.num_rects == 0)
        return status;
    Engine& e = engine();
    for (auto& ost : e.output_tracks) {
        if (encodes_subtitles_of(*ost, ist))
            encode_subtitle(*e.mux_outputs[ost->file_no], *ost, sub);
    }
    return 0;
}

// The decoder has nothing more: what -fix_sub_duration still holds goes out, then the canvas closes.
int finish_stream(SourceStream& ist) {
    if (std::optional<OwnedSubtitle> last = ist.sub_duration_fix.release()) {
        if (const int status = deliver(ist, last->get()); status < 0)
            return status;
    }
    close_canvas(ist);
    return 0;
}

}  // namespace

int attach_canvas(SourceStream& ist, GraphInput& input) {
    castora::input::SubtitleCanvas& canvas = ist.canvas;
    canvas.settle_size(*engine().source_files[ist.file]->demuxer);
    const CanvasOutlet out = outlet_of(ist);
    input.known.width = canvas.width_for(out);
    input.known.height = canvas.height_for(out);
    input.known.format = AV_PIX_FMT_RGB32;
    return canvas.start();
}

int show_kept_subtitles(SourceStream& ist) {
    return ist.canvas.show_kept(outlet_of(ist));
}

void close_canvas(SourceStream& ist) {
    ist.canvas.close(outlet_of(ist));
}

void tick_canvases(const SourceFile& file, const SourceStream& from, int64_t pts) {
    if (pts == AV_NOPTS_VALUE)
        return;
    Engine& e = engine();
    for (int i = 0; i < file.stream_count; ++i) {
        SourceStream& ist = *e.source_streams[file.first_stream + i];
        if (ist.canvas.started())
            ist.canvas.tick(outlet_of(ist), av_rescale_q(pts, from.stream->time_base, ist.stream->time_base));
    }
}

int check_subtitle_conversion(OutputTrack* ost, std::string* error) {
    const SourceStream* ist = source_stream_of(ost);
    if (!ist || !ist->decoding.ctx() || !ost->coder.codec)
        return 0;
    auto kind_of = [](AVCodecID id) {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(id);
        return desc ? desc->props & (AV_CODEC_PROP_TEXT_SUB | AV_CODEC_PROP_BITMAP_SUB) : 0;
    };
    const int from = kind_of(ist->decoding.ctx()->codec_id);
    const int to = kind_of(ost->coder.codec->id);
    if (from == 0 || to == 0 || (from & to) != 0)
        return 0;
    *error = "Subtitle encoding currently only possible from text to text or bitmap to bitmap";
    return AVERROR_INVALIDDATA;
}

int decode_subtitle(SourceStream* ist, const AVPacket* pkt, int* got_output, int* decode_failed) {
    // At the end of the input an empty packet asks decoders with a delay for what they still hold.
    castora::input::PacketPtr drain(pkt ? nullptr : av_packet_alloc());
    if (!pkt && !drain)
        return AVERROR(ENOMEM);
    OwnedSubtitle sub;
    const int status = avcodec_decode_subtitle2(ist->decoding.ctx(), &sub.get(), got_output,
                                                drain ? drain.get() : const_cast<AVPacket*>(pkt));
    if (status < 0) {
        *decode_failed = 1;
        *got_output = 0;
        return status;
    }
    if (!*got_output)
        return drain ? finish_stream(*ist) : 0;
    ist->tally.frames++;
    std::optional<OwnedSubtitle> now(std::move(sub));
    if (ist->settings.fix_sub_duration)
        now = ist->sub_duration_fix.pass(std::move(*now), ist->decoding.ctx());
    const int delivered = now ? deliver(*ist, now->get()) : 0;
    return std::min(delivered, 0);
}
