// SPDX-License-Identifier: GPL-3.0-or-later
// The filter stage: the run's filter networks (one libavfilter graph each, with the inputs fed by decoded
// streams and the outputs read by encoders), the frames an input holds while its graph cannot be built
// yet, the rule that tells when a frame brings new input parameters, and the stage's entry points.
#pragma once

extern "C" {
#include <libavcodec/codec_par.h>
#include <libavfilter/avfilter.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "ff/libav_owned.h"

struct SourceStream;
struct OutputTrack;

namespace castora::ff {

using FramePtr = LibavOwned<AVFrame, av_frame_free>;

// Frames that reached an input before every input of its graph knew its parameters, in order.
class PendingFrames {
public:
    // Keeps a new reference to the frame's data.
    int keep(const AVFrame* frame) {
        FramePtr copy(av_frame_clone(frame));
        if (!copy)
            return AVERROR(ENOMEM);
        frames_.push_back(std::move(copy));
        return 0;
    }
    // The oldest frame, or null when none is left.
    FramePtr take() {
        if (frames_.empty())
            return nullptr;
        FramePtr first = std::move(frames_.front());
        frames_.pop_front();
        return first;
    }
    size_t size() const { return frames_.size(); }

private:
    std::deque<FramePtr> frames_;
};

// What the input knows of the frames it takes, as far as the graph was built on it.
struct FrameShape {
    int format = -1;
    int width = 0, height = 0;
    int sample_rate = 0;
    const AVChannelLayout* layout = nullptr;
    const AVBufferRef* hw_frames = nullptr;
};

// Whether a frame from a stream of type `stream` needs the input's parameters renewed, and so the graph
// built again: another format, size (video) or rate and layout (audio), unless the stream keeps its graph
// (-reinit_filter 0 with a graph built, `keep_graph`); another hardware frames context always.
bool frame_renews_input(const FrameShape& known, const AVFrame& frame, AVMediaType stream, bool keep_graph);

}  // namespace castora::ff

struct FilterNetwork;

// The parameters of the frames a graph input takes: from its last frame, or from the stream's codec
// parameters before the first one.
struct InputFrameParams {
    int format = -1;  // pixel or sample format
    AVBufferRef* hw_frames = nullptr;
    // video
    int width = 0;
    int height = 0;
    AVRational sample_aspect_ratio{0, 1};
    // audio
    AVChannelLayout layout{};
    int sample_rate = 0;
};

// An input pad of a network, fed by a decoded stream through a buffer source.
struct GraphInput {
    AVFilterContext* source = nullptr;
    SourceStream* feeder = nullptr;
    FilterNetwork* network = nullptr;
    std::string label;
    AVMediaType media = AVMEDIA_TYPE_UNKNOWN;
    castora::ff::PendingFrames pending;  // frames received before the graph could be built
    InputFrameParams known;
    bool ended = false;
    ~GraphInput();
};

// What an output track asks of a graph output: set when the output file is opened, then the sink's own
// values once the graph is built.
struct OutputFrameParams {
    int format = -1;  // pixel or sample format
    // video
    int width = 0;
    int height = 0;
    AVRational frame_rate{0, 0};
    // audio
    AVChannelLayout layout{};
    int sample_rate = 0;
};

// An output pad of a network, read by an encoder through a buffer sink.
struct GraphOutput {
    AVFilterContext* sink = nullptr;
    OutputTrack* track = nullptr;
    FilterNetwork* network = nullptr;
    std::string label;
    AVFilterInOut* unbound = nullptr;  // a complex graph's output not yet given to a track
    AVMediaType media = AVMEDIA_TYPE_UNKNOWN;
    OutputFrameParams params;
    // what the encoder accepts, empty for anything
    std::vector<int> allowed_formats;
    std::vector<AVChannelLayout> allowed_layouts;
    std::vector<int> allowed_rates;
    ~GraphOutput();
};

// One filter graph of the run: a simple one (-vf/-af, one input and one output) or a -filter_complex.
struct FilterNetwork {
    int number = 0;
    std::string description;
    AVFilterGraph* built = nullptr;
    bool was_built = false;  // the graph was built before: the next build is a rebuild
    bool simple = false;     // one input, one output, description from the output stream
    int build_error = 0;     // why the last build of the graph failed; 0 after a successful one
    std::vector<std::unique_ptr<GraphInput>> inputs;
    std::vector<std::unique_ptr<GraphOutput>> outputs;
    ~FilterNetwork();
};

// ffmpeg_filter.cpp, filter_graph_setup.cpp: the stage's entry points.
// A -vf/-af graph between a decoded stream and the track it feeds.
int make_simple_graph(SourceStream*, OutputTrack*);
// A -filter_complex: its inputs bound to streams and its outputs labelled, before any track takes them.
int prepare_complex_graph(FilterNetwork*);
int require_graph_outputs_bound();  // fatal for a complex graph output that no stream takes
int graph_is_simple(FilterNetwork*);
int rebuild_graph(FilterNetwork*);       // (re)builds the libavfilter graph; 0 or the error
int graph_inputs_known(FilterNetwork*);  // 1 when every input knows its frames' parameters
// A decoded frame, or the end of its stream at `pts`, into a graph input; the graph is built or rebuilt
// when the frame asks for it.
int feed_graph_frame(GraphInput*, AVFrame*);
int feed_graph_eof(GraphInput*, int64_t pts);
// The input's parameters from the stream's codec parameters, for a graph built before its first frame.
int graph_input_from_codecpar(GraphInput*, const AVCodecParameters*);
