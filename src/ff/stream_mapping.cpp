// SPDX-License-Identifier: GPL-3.0-or-later
// The "Stream mapping:" listing; see stream_mapping.h.
#include "ff/stream_mapping.h"

#include <cstring>

#include "ff/ffmpeg.h"

namespace {

// Formats two integers into a 64-byte buffer, and snprintf cuts longer output short, so every
// label stays under 64 characters; file 0, stream 1 gives "Stream #0:1".
std::string printed(const char* fmt, int a, int b) {
    char s[64];
    snprintf(s, sizeof(s), fmt, a, b);
    return s;
}

// "Stream #F:S" as the listing names an input stream.
std::string input_label(const SourceStream& ist) {
    return printed("Stream #%d:%d", ist.file, ist.stream->index);
}

// " (graph N)" after a label of a complex graph, only when the run has more than one graph.
std::string graph_suffix(const Engine& e, const FilterNetwork* graph) {
    if (e.filter_networks.size() < 2)
        return {};
    return " (graph " + std::to_string(graph->number) + ")";
}

// Both parts start as "?", and label_of returns them unchanged for a null codec.
struct CodecLabel {
    std::string codec = "?";
    std::string implementation = "?";
};

CodecLabel label_of(const AVCodec* c) {
    CodecLabel l;
    if (!c)
        return l;
    // The codec part is the descriptor's name for the codec id, and the implementation is "native"
    // only when the implementation's own name equals it; a libx264 encoder under descriptor "h264"
    // shows "h264 (libx264)".
    const AVCodecDescriptor* desc = avcodec_descriptor_get(c->id);
    l.codec = desc ? desc->name : "?";
    l.implementation = l.codec == c->name ? "native" : c->name;
    return l;
}

// Tries an attachment first, then an output of a complex graph, then a source stream; a track with
// none of these yields an empty string, which stream_mapping_lines drops.
std::string output_stream_line(const Engine& e, const OutputTrack& ost) {
    const std::string target = printed("#%d:%d", ost.file_no, ost.track_no);
    if (!ost.attachment.empty())
        return "  File " + ost.attachment + " -> Stream " + target + "\n";
    // Outputs of simple graphs fall through to the source stream case, so they are listed with a
    // codec conversion.
    if (ost.graph_output && !graph_is_simple(ost.graph_output->network))
        return "  " + ost.graph_output->label + graph_suffix(e, ost.graph_output->network) + " -> Stream " +
               target + " (" + (ost.coder.codec ? ost.coder.codec->name : "?") + ")\n";
    if (ost.source_no < 0)
        return {};
    const SourceStream& source = *e.source_streams[ost.source_no];
    std::string line = "  " + input_label(source) + " -> " + target;
    // The sync note appears only when the sync source differs from the track's own source stream.
    if (ost.sync_source && ost.sync_source != &source)
        line += printed(" [sync #%d:%d]", ost.sync_source->file, ost.sync_source->stream->index);
    line += ost.copies ? " (copy)" : codec_conversion_text(source.decoding.codec, ost.coder.codec);
    return line + "\n";
}

}  // namespace

std::string codec_conversion_text(const AVCodec* decoder, const AVCodec* encoder) {
    const CodecLabel in = label_of(decoder), out = label_of(encoder);
    return " (" + in.codec + " (" + in.implementation + ") -> " + out.codec + " (" + out.implementation +
           "))";
}

std::vector<std::string> stream_mapping_lines(const Engine& e) {
    std::vector<std::string> lines;
    // inputs of complex graphs first, then every output stream
    for (const auto& ist : e.source_streams) {
        // An input stream that feeds several complex graphs gets one line for each graph input.
        for (const GraphInput* in : ist->graph_inputs) {
            if (graph_is_simple(in->network))
                continue;
            lines.push_back("  " + input_label(*ist) + " (" +
                            (ist->decoding.codec ? ist->decoding.codec->name : "?") + ") -> " + in->label +
                            graph_suffix(e, in->network) + "\n");
        }
    }
    for (const auto& ost : e.output_tracks) {
        std::string line = output_stream_line(e, *ost);
        if (!line.empty())
            lines.push_back(std::move(line));
    }
    return lines;
}

void log_stream_mapping(const Engine& e) {
    // The heading is logged even when there are no lines.
    av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
    for (const std::string& line : stream_mapping_lines(e))
        av_log(nullptr, AV_LOG_INFO, "%s", line.c_str());
}
