// Feeding the encoders: frames the filter graphs have ready go to their streams' encoders, and at the end
// of the run every encoder is drained (a stream that never got a frame is still opened, so that its file
// gets a header).
extern "C" {
#include <libavfilter/buffersink.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/output_stages.h"

namespace {

// Takes what the stream's sink holds, without asking the graph for more.
int take_filtered_frames(OutputFile* of, OutputStream* ost, bool flushing) {
    AVFilterContext* sink = ost->filter->filter;
    const AVMediaType kind = av_buffersink_get_type(sink);
    // An audio encoder is opened before its first frame, so that the sink cuts frames to its size.
    if (kind == AVMEDIA_TYPE_AUDIO && init_output_stream_wrapper(ost, nullptr, 1) < 0)
        return 0;
    if (!ost->out.filtered) {
        ost->out.filtered.reset(av_frame_alloc());
        if (!ost->out.filtered)
            return AVERROR(ENOMEM);
    }
    AVFrame* frame = ost->out.filtered.get();
    for (;;) {
        int ret = av_buffersink_get_frame_flags(sink, frame, AV_BUFFERSINK_FLAG_NO_REQUEST);
        if (ret == AVERROR_EOF) {
            if (flushing && kind == AVMEDIA_TYPE_VIDEO)
                encode_video_frame(of, ost, nullptr);
            return 0;
        }
        if (ret == AVERROR(EAGAIN))
            return 0;
        if (ret < 0) {
            av_log(nullptr, AV_LOG_WARNING, "Error in av_buffersink_get_frame_flags(): %s\n", av_err(ret));
            return 0;
        }
        const bool wanted = !ost->finished && !app_exit_requested.load();
        if (wanted && kind == AVMEDIA_TYPE_VIDEO) {
            if (!ost->frame_aspect_ratio.num)
                ost->enc_ctx->sample_aspect_ratio = frame->sample_aspect_ratio;
            encode_video_frame(of, ost, frame);
        } else if (wanted && kind == AVMEDIA_TYPE_AUDIO) {
            const bool adapts = ost->enc_ctx->codec->capabilities & AV_CODEC_CAP_PARAM_CHANGE;
            if (!adapts && ost->enc_ctx->ch_layout.nb_channels != frame->ch_layout.nb_channels)
                av_log(nullptr, AV_LOG_ERROR,
                       "Audio filter graph output is not normalized and encoder does not support parameter "
                       "changes\n");
            else
                encode_audio_frame(of, ost, frame);
        }
        av_frame_unref(frame);
    }
}

// A stream that got no frame at all: its graph is set up from the input's parameters if it can be, so
// that the encoder can be opened.
enum class Unfed { Opened, LeftAlone, StopFlushing };

Unfed open_unfed_stream(OutputStream* ost) {
    av_log(nullptr, AV_LOG_WARNING, "Finishing stream %d:%d without any data written to it.\n",
           ost->file_index, ost->st->index);
    FilterGraph* graph = ost->filter ? ost->filter->graph : nullptr;
    if (graph && !graph->graph && !graph->config_error) {
        for (InputFilter* input : graph->inputs)
            if (input->format < 0)
                ifilter_parameters_from_codecpar(input, input->ist->st->codecpar);
        if (!ifilter_has_all_input_formats(graph))
            return Unfed::LeftAlone;
        if (configure_filtergraph(graph) < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error configuring filter graph\n");
            fatal();
            return Unfed::StopFlushing;
        }
        finish_output_stream(ost);
    }
    if (ost->filter && !ost->filter->filter)
        return Unfed::LeftAlone;
    return init_output_stream_wrapper(ost, nullptr, 1) < 0 ? Unfed::LeftAlone : Unfed::Opened;
}

}  // namespace

int reap_filters(int flush) {
    Engine& e = engine();
    for (auto& stream : e.output_streams) {
        OutputStream* ost = stream.get();
        if (!ost->filter || !ost->filter->graph->graph || !ost->filter->filter)
            continue;
        int ret = take_filtered_frames(e.output_files[ost->file_index].get(), ost, flush != 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void flush_encoders() {
    Engine& e = engine();
    for (auto& stream : e.output_streams) {
        OutputStream* ost = stream.get();
        if (!ost->encoding_needed)
            continue;
        if (!ost->initialized) {
            Unfed outcome = open_unfed_stream(ost);
            if (outcome == Unfed::StopFlushing)
                return;
            if (outcome == Unfed::LeftAlone)
                continue;
        }
        const AVMediaType kind = ost->enc_ctx->codec_type;
        if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO)
            continue;
        if (drain_encoder(e.output_files[ost->file_index].get(), ost) < 0)
            return;
    }
}
