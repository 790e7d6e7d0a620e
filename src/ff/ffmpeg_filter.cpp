// SPDX-License-Identifier: GPL-3.0-or-later
// Building a run's filter graphs into libavfilter graphs once every input knows its frames, building them
// again when an input's frames change, and feeding them decoded frames and end of stream.
#include "ff/ffmpeg_filter.h"

#include <algorithm>
#include <memory>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/opt.h>
}

#include "ff/engine.h"
#include "ff/ffmpeg.h"
#include "ff/filter_chains.h"

namespace castora::ff {

bool frame_renews_input(const FrameShape& known, const AVFrame& frame, AVMediaType stream, bool keep_graph) {
    const AVBufferRef* hw = frame.hw_frames_ctx;
    bool same_hw = hw ? known.hw_frames && known.hw_frames->data == hw->data : !known.hw_frames;
    if (!same_hw)
        return true;
    if (keep_graph)
        return false;
    bool same = known.format == frame.format;
    switch (stream) {
        case AVMEDIA_TYPE_VIDEO:
            same = same && known.width == frame.width && known.height == frame.height;
            break;
        case AVMEDIA_TYPE_AUDIO:
            same = same && known.sample_rate == frame.sample_rate && known.layout &&
                   !av_channel_layout_compare(known.layout, &frame.ch_layout);
            break;
        default:
            break;
    }
    return !same;
}

}  // namespace castora::ff

namespace {

using castora::ff::FramePtr;

struct GraphFree {
    void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
};
using GraphPtr = std::unique_ptr<AVFilterGraph, GraphFree>;

struct InOutFree {
    void operator()(AVFilterInOut* l) const { avfilter_inout_free(&l); }
};
using InOutList = std::unique_ptr<AVFilterInOut, InOutFree>;

// What an input learns of its frames, from a frame or, lacking one, from the stream's parameters.
struct SourceShape {
    int format;
    int width, height;
    AVRational aspect;
    int sample_rate;
    const AVChannelLayout* layout;
    AVBufferRef* hw_frames;
};

int adopt_shape(GraphInput& input, const SourceShape& shape) {
    input.known.format = shape.format;
    input.known.width = shape.width;
    input.known.height = shape.height;
    input.known.sample_aspect_ratio = shape.aspect;
    input.known.sample_rate = shape.sample_rate;
    av_buffer_unref(&input.known.hw_frames);
    if (shape.hw_frames && !(input.known.hw_frames = av_buffer_ref(shape.hw_frames)))
        return AVERROR(ENOMEM);
    av_channel_layout_uninit(&input.known.layout);
    return av_channel_layout_copy(&input.known.layout, shape.layout);
}

SourceShape shape_of(const AVFrame& f) {
    return {f.format, f.width, f.height, f.sample_aspect_ratio, f.sample_rate, &f.ch_layout, f.hw_frames_ctx};
}

const char* pad_count_word(const AVFilterInOut* list) {
    if (!list)
        return "0";
    return list->next ? ">1" : "1";
}

// "key=value:key=value" of a dictionary, in its order.
std::string option_text(const AVDictionary* dict) {
    std::string text;
    auto next = [dict](const AVDictionaryEntry* after) {
        return av_dict_get(dict, "", after, AV_DICT_IGNORE_SUFFIX);
    };
    for (const AVDictionaryEntry* pair = next(nullptr); pair != nullptr; pair = next(pair)) {
        if (!text.empty())
            text.push_back(':');
        text.append(pair->key).append("=").append(pair->value);
    }
    return text;
}

// Threads for every graph; a simple graph also takes its stream's scaler, resampler and thread options.
void set_graph_options(AVFilterGraph& graph, const FilterNetwork& fg) {
    const Engine& e = engine();
    if (!fg.simple) {
        graph.nb_threads = e.graph_threads;
        return;
    }
    graph.nb_threads = e.simple_graph_threads;
    const OutputTrack& ost = *fg.outputs.front()->track;
    graph.scale_sws_opts = av_strdup(option_text(ost.coder.scale_options).c_str());
    av_opt_set(&graph, "aresample_swr_opts", option_text(ost.coder.resample_options).c_str(), 0);
    if (const AVDictionaryEntry* threads = av_dict_get(ost.coder.options, "threads", nullptr, 0))
        av_opt_set(&graph, "threads", threads->value, 0);
}

// Parses the graph's text and puts the engine's chains around its open pads, then lets libavfilter
// negotiate formats. Errors are logged where they are found.
int assemble(FilterNetwork& fg, AVFilterGraph& graph) {
    const std::string& text = fg.simple ? fg.outputs.front()->track->opt.filters : fg.description;
    set_graph_options(graph, fg);
    AVFilterInOut *open_in = nullptr, *open_out = nullptr;
    int status = avfilter_graph_parse2(&graph, text.c_str(), &open_in, &open_out);
    InOutList ins(open_in), outs(open_out);
    if (status >= 0)
        status = engine().hw_devices.lend_to(graph);
    if (status < 0)
        return status;

    bool one_to_one = ins && !ins->next && outs && !outs->next;
    if (fg.simple && !one_to_one) {
        av_log(
            nullptr, AV_LOG_ERROR,
            "Simple filtergraph '%s' was expected to have exactly 1 input and 1 output. However, it had %s "
            "input(s) and %s output(s). Please adjust, or use a complex filtergraph (-filter_complex) "
            "instead.\n",
            text.c_str(), pad_count_word(ins.get()), pad_count_word(outs.get()));
        return AVERROR(EINVAL);
    }
    auto source = fg.inputs.begin();
    for (AVFilterInOut* pad = ins.get(); pad && status >= 0; pad = pad->next, ++source)
        status =
            source == fg.inputs.end() ? AVERROR(EINVAL) : castora::ff::build_input_chain(fg, **source, *pad);
    auto sink = fg.outputs.begin();
    for (AVFilterInOut* pad = outs.get(); pad && status >= 0; pad = pad->next, ++sink)
        status =
            sink == fg.outputs.end() ? AVERROR(EINVAL) : castora::ff::build_output_chain(fg, **sink, *pad);
    if (status < 0)
        return status;
    if (!engine().auto_convert)
        avfilter_graph_set_auto_convert(&graph, AVFILTER_AUTO_CONVERT_NONE);
    return avfilter_graph_config(&graph, nullptr);
}

// The sink's negotiated output is kept: a graph built again hands its encoder the same kind of frames.
int keep_sink_output(GraphOutput& output) {
    const AVFilterContext* sink = output.sink;
    output.params.format = av_buffersink_get_format(sink);
    output.params.width = av_buffersink_get_w(sink);
    output.params.height = av_buffersink_get_h(sink);
    output.params.sample_rate = av_buffersink_get_sample_rate(sink);
    av_channel_layout_uninit(&output.params.layout);
    return av_buffersink_get_ch_layout(sink, &output.params.layout);
}

// Every output needs its encoder; one of fixed frame size takes audio in frames of exactly that size.
int hook_up_encoders(const FilterNetwork& fg) {
    for (const auto& output : fg.outputs) {
        const OutputTrack& ost = *output->track;
        if (!ost.coder.codec) {
            av_log(nullptr, AV_LOG_ERROR, "Encoder (codec %s) not found for output stream #%d:%d\n",
                   avcodec_get_name(ost.stream->codecpar->codec_id), ost.file_no, ost.track_no);
            return AVERROR(EINVAL);
        }
        bool fixed_frames = ost.coder.codec->type == AVMEDIA_TYPE_AUDIO &&
                            !(ost.coder.codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE) &&
                            ost.coder.ctx->frame_size;
        if (fixed_frames)
            av_buffersink_set_frame_size(output->sink, ost.coder.ctx->frame_size);
    }
    return 0;
}

// What the inputs received before this graph existed goes in now: the held frames in order, then the
// end of stream of inputs that ended, then what a subtitle canvas kept back.
int catch_up(const FilterNetwork& fg) {
    for (auto& input : fg.inputs) {
        for (FramePtr held = input->pending.take(); held; held = input->pending.take()) {
            if (int status = av_buffersrc_add_frame(input->source, held.get()); status < 0)
                return status;
        }
    }
    for (auto& input : fg.inputs) {
        SourceStream* ist = input->feeder;
        if (!ist->canvas.started()) {
            int status = input->ended ? av_buffersrc_add_frame(input->source, nullptr) : 0;
            if (status < 0)
                return status;
            continue;
        }
        if (int status = show_kept_subtitles(*ist); status < 0)
            return status;
        if (input->ended)
            close_canvas(*ist);
    }
    return 0;
}

void drop_graph(FilterNetwork& fg) {
    std::for_each(fg.inputs.begin(), fg.inputs.end(), [](const auto& in) { in->source = nullptr; });
    std::for_each(fg.outputs.begin(), fg.outputs.end(), [](const auto& out) { out->sink = nullptr; });
    avfilter_graph_free(&fg.built);
}

bool carries_frames(AVMediaType type) {
    return type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
}

}  // namespace

GraphInput::~GraphInput() {
    av_channel_layout_uninit(&known.layout);
    av_buffer_unref(&known.hw_frames);
}

GraphOutput::~GraphOutput() {
    av_channel_layout_uninit(&params.layout);
    avfilter_inout_free(&unbound);
}

FilterNetwork::~FilterNetwork() {
    avfilter_graph_free(&built);
}

int graph_is_simple(FilterNetwork* fg) {
    return fg->simple ? 1 : 0;
}

int rebuild_graph(FilterNetwork* fg) {
    drop_graph(*fg);
    GraphPtr fresh(avfilter_graph_alloc());
    if (!fresh)
        return AVERROR(ENOMEM);
    fg->built = fresh.get();  // the chains and the encoders reach the graph through the record
    int status = assemble(*fg, *fresh);
    for (auto it = fg->outputs.begin(); status >= 0 && it != fg->outputs.end(); ++it)
        status = keep_sink_output(**it);
    if (status >= 0) {
        fg->was_built = 1;
        status = hook_up_encoders(*fg);
    }
    if (status >= 0)
        status = catch_up(*fg);
    fg->build_error = std::min(status, 0);
    if (status >= 0) {
        fresh.release();
        return 0;
    }
    fg->built = nullptr;  // `fresh` frees the partial graph
    drop_graph(*fg);
    return status;
}

int graph_input_from_codecpar(GraphInput* ifilter, const AVCodecParameters* par) {
    SourceShape shape{par->format,      par->width,      par->height, par->sample_aspect_ratio,
                      par->sample_rate, &par->ch_layout, nullptr};
    return adopt_shape(*ifilter, shape);
}

int graph_inputs_known(FilterNetwork* fg) {
    auto unknown = [](const auto& in) { return in->known.format < 0 && carries_frames(in->media); };
    return std::none_of(fg->inputs.begin(), fg->inputs.end(), unknown) ? 1 : 0;
}

namespace {

// Logs a failure of the filters; the end of the stream is none.
bool filtering_failed(int status) {
    if (status >= 0 || status == AVERROR_EOF)
        return false;
    av_log(nullptr, AV_LOG_ERROR, "Error while filtering: %s\n", av_err(status));
    return true;
}

}  // namespace

int feed_graph_frame(GraphInput* ifilter, AVFrame* frame) {
    FilterNetwork& fg = *ifilter->network;
    SourceStream& ist = *ifilter->feeder;
    castora::ff::FrameShape known{ifilter->known.format,  ifilter->known.width,
                                  ifilter->known.height,  ifilter->known.sample_rate,
                                  &ifilter->known.layout, ifilter->known.hw_frames};
    bool keep_graph = fg.built && !ist.settings.reinit_filters;
    bool renewed = castora::ff::frame_renews_input(known, *frame, ist.stream->codecpar->codec_type, keep_graph);
    if (renewed) {
        if (int status = adopt_shape(*ifilter, shape_of(*frame)); status < 0)
            return status;
    }
    bool rebuild = renewed || !fg.built;
    if (rebuild && !graph_inputs_known(&fg))
        return ifilter->pending.keep(frame);  // built once the other inputs know their frames
    if (rebuild) {
        // Frames still inside the old graph reach the encoders before it is replaced.
        if (int drained = drain_graph_outputs(1); filtering_failed(drained))
            return drained;
        if (int status = rebuild_graph(&fg); status < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error reinitializing filters!\n");
            return status;
        }
    }
    const int pushed = av_buffersrc_add_frame_flags(ifilter->source, frame, AV_BUFFERSRC_FLAG_PUSH);
    filtering_failed(pushed);
    return pushed;
}

int feed_graph_eof(GraphInput* ifilter, int64_t pts) {
    ifilter->ended = 1;
    const SourceStream& ist = *ifilter->feeder;
    if (ist.canvas.closed())
        return 0;  // the canvas has closed its graph inputs itself
    if (AVFilterContext* source = ifilter->source) {
        const int closed = av_buffersrc_close(source, pts, AV_BUFFERSRC_FLAG_PUSH);
        return std::min(closed, 0);
    }
    // Without a graph the stream's own parameters stand in for the frames that never came.
    if (ifilter->known.format < 0) {
        if (int status = graph_input_from_codecpar(ifilter, ist.stream->codecpar); status < 0)
            return status;
    }
    if (ifilter->known.format >= 0 || !carries_frames(ifilter->media))
        return 0;
    av_log(nullptr, AV_LOG_ERROR, "Cannot determine format of input stream %d:%d after EOF\n", ist.file,
           ist.stream->index);
    return AVERROR_INVALIDDATA;
}
