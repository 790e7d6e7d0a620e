// SPDX-License-Identifier: GPL-3.0-or-later
// The output set-up stage: from one output file's options to its format context and output streams.
// Shared by the files of src/ff/setup; the rest of the engine calls only add_output_file and the map parser.
#pragma once

#include <cstdarg>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ff/ffmpeg.h"

namespace ff::setup {

// Thrown inside the stage once a failure has been logged and the run's end requested; add_output_file turns
// it back into the negative code its callers expect.
struct Abandon {
    int code;
};

// One line of the stage's log (the engine's own context, no prefix).
void say(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Logs one line at the given level, requests the run's end and throws.
[[noreturn]] void give_up(int level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Throws for a negative code from a helper that has already logged and requested the end.
inline int must(int ret) {
    if (ret < 0)
        throw Abandon{ret};
    return ret;
}

// Per-stream option values for one output stream: the last (specifier, value) pair that names it.
class StreamOptionView {
    template <auto Field>
    using FieldType = std::remove_cvref_t<decltype(std::declval<ScopedValue>().*Field)>;

public:
    using Values = std::vector<ScopedValue>;
    StreamOptionView(AVFormatContext* owner, AVStream* stream) : owner_{owner}, stream_{stream} {}

    std::optional<std::string> text(const Values& list, const char* name) const {
        return last<&ScopedValue::text>(list, name);
    }
    std::optional<int> integer(const Values& list, const char* name) const {
        return last<&ScopedValue::as_int>(list, name);
    }
    std::optional<int64_t> int64(const Values& list, const char* name) const {
        return last<&ScopedValue::as_int64>(list, name);
    }
    std::optional<double> real(const Values& list, const char* name) const {
        return last<&ScopedValue::as_double>(list, name);
    }

private:
    template <auto Field>
    std::optional<FieldType<Field>> last(const Values& list, const char* name) const {
        std::optional<FieldType<Field>> found;
        FieldType<Field> value{};
        // a malformed specifier has been reported and the run's end requested
        if (must(value_for_stream<FieldType<Field>>(list, owner_, stream_, name, Field, &value)) > 0)
            found = std::move(value);
        return found;
    }
    AVFormatContext* owner_;
    AVStream* stream_;
};

// Where an output stream's data comes from, decided before its libav objects are made.
struct PlannedStream {
    enum class From { Input, GraphOutput, Attachment, MissingLabel };
    From from = From::Input;
    int input = -1;       // index in the run's input streams (From::Input)
    int sync_input = -1;  // the input stream the output follows; -1: its own source
    GraphOutput* graph_output = nullptr;
    std::string name;  // attachment path, or the label that named no graph output

    static PlannedStream input_stream(int input, int sync_input) {
        PlannedStream p;
        p.input = input;
        p.sync_input = sync_input;
        return p;
    }
    static PlannedStream graph(GraphOutput* out) {
        PlannedStream p;
        p.from = From::GraphOutput;
        p.graph_output = out;
        return p;
    }
    static PlannedStream attachment(const std::string& path) {
        PlannedStream p;
        p.from = From::Attachment;
        p.name = path;
        return p;
    }
    static PlannedStream missing(const std::string& label) {
        PlannedStream p;
        p.from = From::MissingLabel;
        p.name = label;
        return p;
    }
};

// What automatic selection knows of one input stream.
struct Candidate {
    AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
    AVCodecID codec = AV_CODEC_ID_NONE;
    int64_t area = 0;  // width times height
    int channels = 0;
    bool delivered = false;  // packets were read while the file was probed
    bool is_default = false;
    bool cover_art = false;  // an attached picture
    bool discarded = false;  // -discard all
};
// The input stream automatic selection takes for video / audio, or -1.
int best_video(const std::vector<Candidate>& streams, bool muxer_wants_cover_art);
int best_audio(const std::vector<Candidate>& streams);

// The output's streams in creation order: unlabelled complex graph outputs, then -map or automatic
// selection, then -attach. May turn the per-type disable switches on (a graph output claims its type).
std::vector<PlannedStream> plan_output_streams(FileOptions& o, AVFormatContext* oc, const char* filename);

// Creates the output stream a plan entry describes (nullptr when the entry is skipped).
OutputTrack* create_output_stream(FileOptions& o, AVFormatContext* oc, const PlannedStream& plan);

// Where an input chapter [start, end] lands in an output that begins `origin` later and lasts `span`
// (INT64_MAX: no limit), all in the chapter's time base: before the output (dropped), inside it (placed
// in *out, cut to the output), or after its end (as are all later chapters).
struct ChapterSpan {
    int64_t start = 0, end = 0;
};
enum class ChapterFit { Before, Inside, After };
ChapterFit fit_chapter(int64_t start, int64_t end, int64_t origin, int64_t span, ChapterSpan* out);

// -map_metadata, -map_chapters, the default metadata copy, -program and -metadata, in that order.
void apply_file_tags(FileOptions& o, MuxOutput& of, int first_stream);

}  // namespace ff::setup
