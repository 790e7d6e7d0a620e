// SPDX-License-Identifier: GPL-3.0-or-later
// -map: "[-]file[:specifier][,syncfile[:syncspec]][?]" or "[label]", turned into the output's map entries.
#include <cstdlib>
#include <string_view>

#include "ff/setup/output_setup.h"

using ff::setup::give_up;
using ff::setup::say;

namespace {

// One -map argument, read but not yet checked against the inputs.
struct MapRequest {
    bool remove = false;    // leading '-': drop earlier entries instead of adding
    bool optional = false;  // trailing '?': matching nothing is not an error
    bool is_label = false;  // "[label]": a complex graph's output
    std::string label;
    int file = 0;
    std::string spec;
    bool has_sync = false;
    int sync_file = 0;
    std::string sync_spec;
};

// The leading file number (none: the first input) and the stream specifier after it. The specifier of
// a source starts after an optional ':'; that of a sync stream after whatever one character follows.
int leading_file_number(const std::string& text, std::string* rest, bool any_separator) {
    char* after = nullptr;
    long number = strtol(text.c_str(), &after, 0);
    const char* tail = after;
    if (any_separator ? *tail != '\0' : *tail == ':')
        tail++;
    *rest = after == text.c_str() && !any_separator ? text : std::string(tail);
    return number < 0 || number > INT_MAX ? -1 : (int)number;
}

MapRequest read_request(const char* arg) {
    std::string_view text(arg);
    MapRequest r;
    r.remove = !text.empty() && text.front() == '-';
    if (r.remove)
        text.remove_prefix(1);
    r.optional = !text.empty() && text.back() == '?';
    if (r.optional)
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos)
            give_up(AV_LOG_ERROR, "Invalid output link label: %s.\n", arg);
        r.is_label = true;
        r.label = std::string(text.substr(1, close - 1));
        return r;
    }
    if (size_t comma = text.find(','); comma != std::string_view::npos) {
        r.has_sync = true;
        r.sync_file = leading_file_number(std::string(text.substr(comma + 1)), &r.sync_spec, true);
        text = text.substr(0, comma);
    }
    r.file = leading_file_number(std::string(text), &r.spec, false);
    return r;
}

const SourceFile& input_file(int index, const char* role) {
    auto& files = engine().source_files;
    if (index < 0 || index >= (int)files.size())
        give_up(AV_LOG_FATAL, "Invalid %s file index: %d.\n", role, index);
    return *files[index];
}

bool stream_matches(const SourceFile& f, int stream, const std::string& spec) {
    return spec_matches(f.demuxer.get(), f.demuxer->streams[stream], spec.c_str()) == 1;
}

void add_map(FileOptions& o, const char* arg) {
    MapRequest r = read_request(arg);
    if (r.is_label) {
        MapEntry labelled;
        labelled.graph_output = r.label;
        o.output.maps.push_back(std::move(labelled));
        return;
    }
    int sync_stream = -1;
    if (r.has_sync) {
        const SourceFile& clock = input_file(r.sync_file, "sync");
        for (int i = 0; i < clock.stream_count && sync_stream < 0; i++) {
            if (stream_matches(clock, i, r.sync_spec))
                sync_stream = i;
        }
        if (sync_stream < 0)
            give_up(AV_LOG_FATAL, "Sync stream specification in map %s does not match any streams.\n", arg);
    }
    const SourceFile& source = input_file(r.file, "input");
    if (r.remove && !o.output.maps.empty()) {
        for (MapEntry& earlier : o.output.maps) {
            // an entry from another file, or a label, stays
            if (earlier.source.file == r.file && stream_matches(source, earlier.source.stream, r.spec))
                earlier.excluded = true;
        }
        return;
    }
    // With nothing mapped before it, a negative map is reported like one that matched nothing.
    size_t before = o.output.maps.size();
    for (int i = 0; i < source.stream_count && !r.remove; i++) {
        if (!stream_matches(source, i, r.spec))
            continue;  // a malformed specifier matches nothing as well
        if (engine().source_streams[source.first_stream + i]->discard_option == AVDISCARD_ALL) {
            say(AV_LOG_ERROR, "Stream #%d:%d is disabled and cannot be mapped.\n", r.file, i);
            continue;
        }
        o.output.maps.push_back(
            MapEntry{.excluded = false,
                     .source = {r.file, i},
                     .sync = {r.has_sync ? r.sync_file : r.file, r.has_sync ? sync_stream : i},
                     .graph_output = {}});
    }
    if (o.output.maps.size() > before)
        return;
    const char* shown = arg + (r.remove ? 1 : 0);
    if (!r.optional)
        give_up(AV_LOG_FATAL,
                "Stream map '%s' matches no streams.\nTo ignore this, add a trailing '?' to the map.\n",
                shown);
    say(AV_LOG_VERBOSE, "Stream map '%s' matches no streams; ignoring.\n", shown);
}

}  // namespace

int add_stream_map(FileOptions* o, const char* arg) {
    try {
        add_map(*o, arg);
    } catch (const ff::setup::Abandon& failure) {
        return failure.code;
    }
    return 0;
}
