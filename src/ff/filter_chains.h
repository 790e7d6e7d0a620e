// SPDX-License-Identifier: GPL-3.0-or-later
// The filters the engine puts around a parsed graph: from each input's buffer source to the graph's
// input pad, and from the graph's output pad to each output's buffer sink.
#pragma once

#include <cstdint>
#include <string>

struct AVFilterContext;
struct AVFilterGraph;
struct AVFilterInOut;
struct FilterNetwork;
struct GraphInput;
struct GraphOutput;

namespace castora::ff {

// The open end of a chain under construction: new filters are linked after it.
class ChainEnd {
public:
    ChainEnd(AVFilterGraph* graph, AVFilterContext* filter, int pad)
        : graph_(graph), filter_(filter), pad_(pad) {}

    // Creates `filter` named `instance` with `args` (may be null) and links it after the end.
    int append(const char* filter, const std::string& instance, const char* args);
    // A trim (video) or atrim (audio) with the given start and duration in microseconds; nothing when
    // both are unset (AV_NOPTS_VALUE, INT64_MAX).
    int append_trim(bool video, int64_t start, int64_t duration, const std::string& instance);
    // Links the end into the given pad; the chain is complete.
    int close_into(AVFilterContext* filter, int pad);

    AVFilterContext* filter() const { return filter_; }

private:
    // Links `next` after the end, which then moves to `next`'s first output.
    int extend_to(AVFilterContext* next);

    AVFilterGraph* graph_;
    AVFilterContext* filter_;
    int pad_;
};

// The input's buffer source and what the engine inserts after it (rotation, deinterlacing, the input
// file's trimming), linked into the parsed pad. Logs its own errors.
int build_input_chain(FilterNetwork& fg, GraphInput& input, AVFilterInOut& pad);

// The output's buffer sink and what the engine inserts before it (scaling, formats, channel mapping,
// padding, the output file's trimming), linked from the parsed pad. Logs its own errors.
int build_output_chain(FilterNetwork& fg, GraphOutput& output, AVFilterInOut& pad);

}  // namespace castora::ff
