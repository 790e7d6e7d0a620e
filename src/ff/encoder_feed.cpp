// SPDX-License-Identifier: GPL-3.0-or-later
// Feeding the encoders: frames the filter graphs have ready go to their streams' encoders, and at the end
// of the run every encoder is drained (a stream that never got a frame is still opened, so that its file
// gets a header).
#include <algorithm>
#include <ranges>

extern "C" {
#include <libavfilter/buffersink.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_log.h"
#include "ff/output_stages.h"

using outlog::say;

namespace {

enum class Unfed { Open, PassBy, Stop };

// One output stream as the feeding sees it.
class Feeder {
public:
    Feeder(Engine& e, OutputTrack& o) : o_(o), file_(e.mux_outputs[o.file_no].get()) {}

    // Everything the stream's sink holds now, without asking its graph for more. Frames arriving after
    // the stream finished (or once the run is told to stop) are let go.
    int take_ready(bool at_end) {
        AVFilterContext* const sink = o_.graph_output->sink;
        const AVMediaType type = av_buffersink_get_type(sink);
        // An audio encoder is opened before its first frame, so that the sink cuts frames to its size.
        if (type == AVMEDIA_TYPE_AUDIO && ensure_track_ready(&o_, nullptr, 1) < 0)
            return 0;
        if (o_.out.filtered == nullptr)
            o_.out.filtered.reset(av_frame_alloc());
        AVFrame* const f = o_.out.filtered.get();
        if (f == nullptr)
            return AVERROR(ENOMEM);
        int code = 0;
        while ((code = av_buffersink_get_frame_flags(sink, f, AV_BUFFERSINK_FLAG_NO_REQUEST)) >= 0) {
            if (o_.ended == 0 && !app_exit_requested.load())
                hand_on(type, f);
            av_frame_unref(f);
        }
        if (code == AVERROR_EOF && at_end && type == AVMEDIA_TYPE_VIDEO)
            encode_video_frame(file_, &o_, nullptr);  // the rate conversion's last copies
        if (code != AVERROR_EOF && code != AVERROR(EAGAIN))
            say(AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n", av_err(code));
        return 0;
    }

    // A stream that got no frame at all is still opened where it can be, so that its file gets a header.
    Unfed open_unfed() {
        say(AV_LOG_WARNING, "Finishing stream %d:%d without any data written to it.\n", o_.file_no,
            o_.stream->index);
        FilterNetwork* const g = o_.graph_output ? o_.graph_output->network : nullptr;
        const Unfed built = (g && !g->built && !g->build_error) ? build_idle(*g) : Unfed::Open;
        if (built != Unfed::Open)
            return built;
        const bool sinkless = o_.graph_output && !o_.graph_output->sink;
        return (sinkless || ensure_track_ready(&o_, nullptr, 1) < 0) ? Unfed::PassBy : Unfed::Open;
    }

    int drain() {
        const AVMediaType t = o_.coder.ctx->codec_type;
        return (t == AVMEDIA_TYPE_AUDIO || t == AVMEDIA_TYPE_VIDEO) ? drain_encoder(file_, &o_) : 0;
    }

private:
    void hand_on(AVMediaType type, AVFrame* f) {
        AVCodecContext& enc = *o_.coder.ctx;
        if (type == AVMEDIA_TYPE_VIDEO) {
            // a filtered picture keeps its sample aspect unless the user set the output's
            if (o_.opt.aspect.num == 0)
                enc.sample_aspect_ratio = f->sample_aspect_ratio;
            encode_video_frame(file_, &o_, f);
            return;
        }
        if (type != AVMEDIA_TYPE_AUDIO)
            return;
        // audio whose layout drifted from the encoder's is refused unless the encoder takes such changes
        const bool takes_changes = enc.codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE;
        if (takes_changes || enc.ch_layout.nb_channels == f->ch_layout.nb_channels)
            encode_audio_frame(file_, &o_, f);
        else
            say(AV_LOG_ERROR,
                "Audio filter graph output is not normalized and encoder does not support parameter "
                "changes\n");
    }

    // A graph that never saw a frame is built from its inputs' stream parameters, when all are known.
    Unfed build_idle(FilterNetwork& g) {
        std::ranges::for_each(g.inputs, [](const auto& in) {
            if (in->known.format < 0)
                graph_input_from_codecpar(in.get(), in->feeder->stream->codecpar);
        });
        if (!graph_inputs_known(&g))
            return Unfed::PassBy;
        if (rebuild_graph(&g) < 0) {
            say(AV_LOG_ERROR, "Error configuring filter graph\n");
            fatal();
            return Unfed::Stop;
        }
        finish_track(&o_);
        return Unfed::Open;
    }

    OutputTrack& o_;
    MuxOutput* file_;
};

}  // namespace

int drain_graph_outputs(int flush) {
    Engine& e = engine();
    int rc = 0;
    for (auto it = e.output_tracks.begin(); rc >= 0 && it != e.output_tracks.end(); ++it) {
        OutputTrack& o = **it;
        const bool live = o.graph_output && o.graph_output->network->built && o.graph_output->sink;
        rc = live ? Feeder(e, o).take_ready(flush != 0) : 0;
    }
    return std::min(rc, 0);
}

void drain_all_encoders() {
    Engine& e = engine();
    auto needing = e.output_tracks | std::views::filter([](const auto& o) { return o->encodes != 0; });
    for (const auto& owned : needing) {
        Feeder f(e, *owned);
        const Unfed state = owned->ready ? Unfed::Open : f.open_unfed();
        if (state == Unfed::Stop || (state == Unfed::Open && f.drain() < 0))
            return;
    }
}
