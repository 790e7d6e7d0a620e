// SPDX-License-Identifier: GPL-3.0-or-later
// Filter graphs as the command line declares them: one simple graph per encoded output stream, and one
// graph per -filter_complex text, whose input pads are bound to input streams here and whose output pads
// wait for the output streams that -map gives them.
#include <memory>
#include <optional>

#include "ff/ffmpeg.h"

namespace {

struct InOutFree {
    void operator()(AVFilterInOut* l) const { avfilter_inout_free(&l); }
};
using InOutList = std::unique_ptr<AVFilterInOut, InOutFree>;

std::string stream_title(const char* kind, int file, int stream) {
    return std::string(kind) + ' ' + std::to_string(file) + ':' + std::to_string(stream);
}

// How a pad of a complex graph is called in the stream mapping: the filter's name, with the pad's name
// when the filter has only that pad on its side.
std::string pad_title(const AVFilterInOut& pad, bool input) {
    const AVFilterContext& owner = *pad.filter_ctx;
    std::string title = owner.filter->name;
    if ((input ? owner.nb_inputs : owner.nb_outputs) > 1)
        return title;
    const AVFilterPad* side = input ? owner.input_pads : owner.output_pads;
    return title + ':' + avfilter_pad_get_name(side, pad.pad_idx);
}

GraphOutput& attach_output(FilterNetwork& fg, AVMediaType kind, std::string title) {
    auto output = std::make_unique<GraphOutput>();
    output->network = &fg;
    output->media = kind;
    output->label = std::move(title);
    fg.outputs.push_back(std::move(output));
    return *fg.outputs.back();
}

void attach_input(FilterNetwork& fg, SourceStream& ist, std::string title) {
    auto input = std::make_unique<GraphInput>();
    input->feeder = &ist;
    input->network = &fg;
    input->media = ist.stream->codecpar->codec_type;
    input->label = std::move(title);
    ist.graph_inputs.push_back(input.get());
    fg.inputs.push_back(std::move(input));
}

// A pad label "N" or "N:specifier" names a stream of input file N.
struct StreamLabel {
    long file = -1;
    const char* tail = "";       // what follows the number, as the messages quote it
    const char* specifier = "";  // the tail without its leading ':'
};

StreamLabel read_label(const char* text) {
    StreamLabel label;
    char* end = nullptr;
    label.file = strtol(text, &end, 0);
    label.tail = end;
    label.specifier = *end == ':' ? end + 1 : end;
    return label;
}

// Whether a stream of type `stream` can feed a pad of type `pad` (subtitles become video on a canvas).
bool feeds(AVMediaType stream, AVMediaType pad) {
    if (pad == AVMEDIA_TYPE_VIDEO && stream == AVMEDIA_TYPE_SUBTITLE)
        return true;
    return pad == stream;
}

// The input stream a labelled pad names; fatal, with the tool's words, when there is none to take.
SourceStream* labelled_stream(const FilterNetwork& fg, const char* text, AVMediaType pad_type) {
    Engine& e = engine();
    const char* graph_text = fg.description.c_str();
    StreamLabel label = read_label(text);
    if (label.file < 0 || label.file >= (long)e.source_files.size()) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid file index %d in filtergraph description %s.\n",
               (int)label.file, graph_text);
        fatal();
        return nullptr;
    }
    const SourceFile& file = *e.source_files[label.file];
    std::optional<unsigned> found;
    for (unsigned k = 0; k < file.demuxer->nb_streams && !found; k++) {
        AVStream* candidate = file.demuxer->streams[k];
        if (!feeds(candidate->codecpar->codec_type, pad_type))
            continue;
        int verdict = spec_matches(file.demuxer.get(), candidate, label.specifier);
        if (verdict < 0) {
            fatal(verdict);
            return nullptr;
        }
        if (verdict > 0)
            found = k;
    }
    SourceStream* ist = found ? e.source_streams[file.first_stream + *found].get() : nullptr;
    if (!ist)
        av_log(nullptr, AV_LOG_FATAL,
               "Stream specifier '%s' in filtergraph description %s matches no streams.\n", label.tail,
               graph_text);
    else if (ist->discard_option == AVDISCARD_ALL)
        av_log(nullptr, AV_LOG_FATAL,
               "Stream specifier '%s' in filtergraph description %s refers to a disabled stream.\n",
               label.tail, graph_text);
    else
        return ist;
    fatal();
    return nullptr;
}

// An unlabelled pad takes the first stream of its type that nothing else uses yet.
SourceStream* spare_stream(AVMediaType pad_type) {
    for (const auto& candidate : engine().source_streams) {
        bool usable = candidate->discard_option != AVDISCARD_ALL && candidate->unused;
        if (usable && candidate->decoding.ctx()->codec_type == pad_type)
            return candidate.get();
    }
    return nullptr;
}

// A graph description parsed once into a throw-away graph: its open pads say which streams feed it and
// what it offers.
struct PadsOfText {
    struct GraphFree {
        void operator()(AVFilterGraph* g) const { avfilter_graph_free(&g); }
    };
    std::unique_ptr<AVFilterGraph, GraphFree> scratch{avfilter_graph_alloc()};
    InOutList inputs;
    InOutList outputs;
    int status = 0;
};

PadsOfText open_pads_of(const std::string& text) {
    PadsOfText p;
    if (p.scratch == nullptr) {
        p.status = AVERROR(ENOMEM);
        return p;
    }
    p.scratch->nb_threads = 1;
    AVFilterInOut* first_in = nullptr;
    AVFilterInOut* first_out = nullptr;
    p.status = avfilter_graph_parse2(p.scratch.get(), text.c_str(), &first_in, &first_out);
    p.inputs.reset(first_in);
    p.outputs.reset(first_out);
    return p;
}

bool graph_pad_kind_supported(AVMediaType kind) {
    return kind == AVMEDIA_TYPE_VIDEO || kind == AVMEDIA_TYPE_AUDIO;
}

int bind_pad_to_stream(FilterNetwork& fg, const AVFilterInOut& pad) {
    const AVMediaType kind = avfilter_pad_get_type(pad.filter_ctx->input_pads, pad.pad_idx);
    if (!graph_pad_kind_supported(kind)) {
        av_log(nullptr, AV_LOG_FATAL, "Only video and audio filters supported currently.\n");
        return fatal();
    }
    SourceStream* source = pad.name ? labelled_stream(fg, pad.name, kind) : spare_stream(kind);
    if (!source && pad.name)
        return AVERROR(EINVAL);  // said and fatal already
    if (!source) {
        av_log(nullptr, AV_LOG_FATAL,
               "Cannot find a matching stream for unlabeled input pad %d on filter %s\n", pad.pad_idx,
               pad.filter_ctx->name);
        return fatal();
    }
    // The stream is read and decoded for the graph from now on.
    source->unused = 0;
    source->stream->discard = AVDISCARD_NONE;
    source->decoding.wanted_by |= kDecodeForFilter;
    attach_input(fg, *source, pad_title(pad, true));
    return 0;
}

const GraphOutput* first_unconnected(const FilterNetwork& fg) {
    for (const auto& output : fg.outputs) {
        if (!output->track)
            return output.get();
    }
    return nullptr;
}

}  // namespace

int make_simple_graph(SourceStream* ist, OutputTrack* ost) {
    auto& graphs = engine().filter_networks;
    graphs.push_back(std::make_unique<FilterNetwork>());
    FilterNetwork& fg = *graphs.back();
    fg.number = int(graphs.size()) - 1;
    fg.simple = true;
    GraphOutput& sink = attach_output(fg, ost->stream->codecpar->codec_type,
                                      stream_title("output stream", ost->file_no, ost->track_no));
    sink.track = ost;
    ost->graph_output = &sink;
    attach_input(fg, *ist, stream_title("input stream", ist->file, ist->stream->index));
    return 0;
}

int prepare_complex_graph(FilterNetwork* fg) {
    PadsOfText parsed = open_pads_of(fg->description);
    if (parsed.scratch == nullptr)
        return parsed.status;
    if (parsed.status < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Error parsing filtergraph '%s': %s\n", fg->description.c_str(),
               av_err(parsed.status));
        return parsed.status;
    }
    InOutList& ins = parsed.inputs;
    InOutList& outs = parsed.outputs;
    int status = 0;
    for (const AVFilterInOut* pad = ins.get(); pad && status >= 0; pad = pad->next)
        status = bind_pad_to_stream(*fg, *pad);
    if (status < 0)
        return status;
    // Each output pad is cut from the list and kept by its output until a stream takes it.
    while (outs) {
        InOutList rest(outs->next);
        outs->next = nullptr;
        AVMediaType kind = avfilter_pad_get_type(outs->filter_ctx->output_pads, outs->pad_idx);
        GraphOutput& output = attach_output(*fg, kind, pad_title(*outs, false));
        output.unbound = outs.release();
        outs = std::move(rest);
    }
    return 0;
}

int require_graph_outputs_bound() {
    const GraphOutput* loose = nullptr;
    for (auto graph = engine().filter_networks.begin(); !loose && graph != engine().filter_networks.end();
         ++graph)
        loose = first_unconnected(**graph);
    if (!loose)
        return 0;
    av_log(nullptr, AV_LOG_FATAL, "Filter %s has an unconnected output\n", loose->label.c_str());
    return fatal();
}
