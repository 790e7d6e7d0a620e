// SPDX-License-Identifier: GPL-3.0-or-later
// An output file's tags: metadata copied by -map_metadata or by default, chapters, -program groups and
// the -metadata values given on the command line.
#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "ff/setup/output_setup.h"

namespace ff::setup {

namespace {

// A metadata specifier: g (global), s[:stream specifier], c[:chapter] or p[:program].
struct MetaTarget {
    char kind = 'g';
    int index = 0;
    std::string streams;
};

// The first letter picks the kind and any text after a colon its detail. "s:v:0" gives streams
// "v:0"; "c:0x10" gives index 16 (strtol base 0); a g ignores its tail. An empty specifier is g.
MetaTarget parse_target(std::string_view spec) {
    MetaTarget t;
    t.kind = spec.empty() ? 'g' : spec.front();
    std::string_view tail = spec.empty() ? spec : spec.substr(1);
    bool numbered = t.kind == 'c' || t.kind == 'p';
    if (t.kind == 's' && !tail.empty() && tail.front() != ':')
        give_up(AV_LOG_FATAL, "Invalid metadata specifier %s.\n", std::string(tail).c_str());
    if (t.kind != 'g' && t.kind != 's' && !numbered)
        give_up(AV_LOG_FATAL, "Invalid metadata type %c.\n", t.kind);
    if (!tail.empty() && tail.front() == ':') {
        std::string after(tail.substr(1));
        if (numbered)
            t.index = (int)strtol(after.c_str(), nullptr, 0);
        else if (t.kind == 's')
            t.streams = after;
    }
    return t;
}

// The dictionary of a chapter or program; an index outside the file ends the run.
AVDictionary** numbered_dict(AVFormatContext* ctx, const MetaTarget& t, const char* when) {
    bool chapter = t.kind == 'c';
    int count = chapter ? (int)ctx->nb_chapters : (int)ctx->nb_programs;
    if (t.index < 0 || t.index >= count)
        give_up(AV_LOG_FATAL, "Invalid %s index %d %s.\n", chapter ? "chapter" : "program", t.index, when);
    return chapter ? &ctx->chapters[t.index]->metadata : &ctx->programs[t.index]->metadata;
}

// each returns false to stop at that stream and true to go on; streams are visited in index order.
template <typename Each>
void for_matching_streams(AVFormatContext* ctx, const std::string& spec, Each each) {
    for (unsigned i = 0; i < ctx->nb_streams; i++) {
        if (must(spec_matches(ctx, ctx->streams[i], spec.c_str())) > 0) {
            if (!each(ctx->streams[i]))
                return;
        }
    }
}

// Tags that a -map_metadata names are no longer copied by default.
void take_over(FileOptions& o, char kind) {
    // Only global, stream and chapter tags have a manual flag, so a p kind changes nothing.
    int* manual = kind == 'g'   ? &o.output.manual_global_tags
                  : kind == 's' ? &o.output.manual_stream_tags
                  : kind == 'c' ? &o.output.manual_chapter_tags
                                : nullptr;
    if (manual)
        *manual = 1;
}

// Only the first matching input stream is used; the callback stops the walk there.
AVDictionary** first_stream_tags(AVFormatContext* ic, const std::string& spec) {
    AVDictionary** found = nullptr;
    for_matching_streams(ic, spec, [&](AVStream* st) {
        found = &st->metadata;
        return false;
    });
    if (!found)
        give_up(AV_LOG_FATAL, "Stream specifier %s does not match  any streams.\n", spec.c_str());
    return found;
}

// One -map_metadata[:outspec] infile[:inspec]; a negative infile only stops the default copy.
void map_metadata(FileOptions& o, AVFormatContext* oc, const ScopedValue& map) {
    auto& inputs = engine().source_files;
    char* rest = nullptr;
    // rest is left at the first character strtol did not use: "1:s:a" gives file 1 and the source
    // "s:a", while "0" leaves rest empty, so the source is global.
    int file = (int)strtol(map.text.c_str(), &rest, 0);
    if (file >= (int)inputs.size())
        give_up(AV_LOG_FATAL, "Invalid input file index %d while processing metadata maps\n", file);
    MetaTarget from = parse_target(*rest ? rest + 1 : rest);
    MetaTarget to = parse_target(map.scope);
    if (file < 0) {
        // A bare -map_metadata -1 stops the default copy of global, stream and chapter tags; with
        // an output specifier, as in -map_metadata:s -1, only that kind's.
        for (char kind : {'g', 's', 'c'}) {
            if (map.scope.empty() || to.kind == kind)
                take_over(o, kind);
        }
        return;
    }
    // Both ends give up their default copy: -map_metadata:s:a 0:g turns off this output's
    // inherited global and stream tags.
    take_over(o, from.kind);
    take_over(o, to.kind);
    const char* when = "while processing metadata maps";
    AVFormatContext* ic = inputs[file]->demuxer.get();
    AVDictionary** tags = from.kind == 's'   ? first_stream_tags(ic, from.streams)
                          : from.kind == 'g' ? &ic->metadata
                                             : numbered_dict(ic, from, when);
    if (to.kind != 's') {
        // output chapters are copied and programs made after the maps: naming one fails here
        AVDictionary** target = to.kind == 'g' ? &oc->metadata : numbered_dict(oc, to, when);
        // AV_DICT_DONT_OVERWRITE keeps keys already set, so when two maps give the same key, the
        // earlier map's value wins.
        av_dict_copy(target, *tags, AV_DICT_DONT_OVERWRITE);
        return;
    }
    for_matching_streams(oc, to.streams, [&](AVStream* st) {
        av_dict_copy(&st->metadata, *tags, AV_DICT_DONT_OVERWRITE);
        return true;
    });
}

// Frees a chapter copy and its tags while kept still holds it; once released into the output
// table, the chapter belongs to the format context.
struct ChapterFree {
    void operator()(AVChapter* ch) const {
        av_dict_free(&ch->metadata);
        av_free(ch);
    }
};
using ChapterHandle = std::unique_ptr<AVChapter, ChapterFree>;

// The chapters of one input that the output's window keeps, moved to the output's start.
void copy_chapters(const SourceFile& in, MuxOutput& of, bool with_metadata) {
    // The output's start in microseconds, less in.window.shift, placed on this input's timeline;
    // without -ss the window starts at zero.
    int64_t from = of.start == AV_NOPTS_VALUE ? 0 : of.start - in.window.shift;
    std::vector<ChapterHandle> kept;
    for (const AVChapter* ch : std::span<AVChapter* const>(in.demuxer->chapters, in.demuxer->nb_chapters)) {
        auto in_tb = [&](int64_t us) { return av_rescale_q(us, AV_TIME_BASE_Q, ch->time_base); };
        // The window is rescaled to each chapter's own time base; without a duration limit the
        // span stays unbounded at INT64_MAX.
        int64_t span = of.duration_limit == INT64_MAX ? INT64_MAX : in_tb(of.duration_limit);
        ChapterSpan place{};
        ChapterFit fit = fit_chapter(ch->start, ch->end, in_tb(from), span, &place);
        // The walk stops at the first chapter that starts past the window; later chapters are not
        // examined.
        if (fit == ChapterFit::After)
            break;
        if (fit == ChapterFit::Before)
            continue;
        ChapterHandle copy(static_cast<AVChapter*>(av_mallocz(sizeof(AVChapter))));
        if (!copy)
            throw Abandon{fatal(AVERROR(ENOMEM))};
        *copy = AVChapter{ch->id, ch->time_base, place.start, place.end, nullptr};
        if (with_metadata)
            av_dict_copy(&copy->metadata, ch->metadata, 0);
        kept.push_back(std::move(copy));
    }
    if (kept.empty())
        return;
    AVFormatContext* oc = of.muxer;
    // The table grows once for all kept chapters. On failure the old table is left as it was and
    // kept frees the copies; on success each handle hands its chapter over as nb_chapters counts
    // it.
    auto* table = static_cast<AVChapter**>(
        av_realloc_array(oc->chapters, oc->nb_chapters + kept.size(), sizeof(AVChapter*)));
    if (!table)
        throw Abandon{fatal(AVERROR(ENOMEM))};
    oc->chapters = table;
    for (ChapterHandle& ch : kept)
        table[oc->nb_chapters++] = ch.release();
}

// -map_chapters N, or by default the first input that has chapters; -1 for none.
int chapter_source(const FileOptions& o) {
    auto& inputs = engine().source_files;
    // INT_MAX means -map_chapters was not given. Any smaller value is returned as it is, so -1
    // turns chapters off.
    if (o.output.chapters_from != INT_MAX) {
        if (o.output.chapters_from >= (int)inputs.size())
            give_up(AV_LOG_FATAL, "Invalid input file index %d in chapter mapping.\n",
                    o.output.chapters_from);
        return o.output.chapters_from;
    }
    auto with = std::find_if(inputs.begin(), inputs.end(),
                             [](const auto& in) { return in->demuxer->nb_chapters > 0; });
    return with == inputs.end() ? -1 : (int)(with - inputs.begin());
}

// Without -map_metadata for them, the output takes the first input's global tags (less those that
// describe that file) and each stream its source's tags (less the encoder's name when re-encoded).
void inherit_tags(const FileOptions& o, MuxOutput& of, int first_stream) {
    Engine& e = engine();
    // Global tags come from the first input only, whichever input the maps name.
    if (!o.output.manual_global_tags && !e.source_files.empty()) {
        AVDictionary** tags = &of.muxer->metadata;
        av_dict_copy(tags, e.source_files.front()->demuxer->metadata, AV_DICT_DONT_OVERWRITE);
        // removal order matters: a removed entry takes the last one's place
        std::vector<const char*> stale = {"creation_time", "company_name", "product_name", "product_version"};
        if (of.duration_limit != INT64_MAX)
            stale.insert(stale.begin(), "duration");
        for (const char* key : stale)
            av_dict_set(tags, key, nullptr, 0);
    }
    // Starting at first_stream touches only this file's streams; manual_stream_tags ends the loop
    // before its first pass.
    for (size_t i = first_stream; i < e.output_tracks.size() && !o.output.manual_stream_tags; i++) {
        OutputTrack& ost = *e.output_tracks[i];
        if (ost.source_no < 0)
            continue;
        AVDictionary** tags = &ost.stream->metadata;
        av_dict_copy(tags, e.source_streams[ost.source_no]->stream->metadata, AV_DICT_DONT_OVERWRITE);
        if (ost.copies)
            continue;
        av_dict_set(tags, "encoder", nullptr, 0);
        if (ost.opt.forced_keyframes == "source")
            av_dict_set(tags, "handler_name", nullptr, 0);
    }
}

// Always returns at least one part, empty ones included: "a::b" gives a, an empty part and b.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// -program title=T:program_num=N:st=I:st=J...: a program of the output streams listed.
void add_program(AVFormatContext* oc, const std::string& spec) {
    // Without program_num, the number follows the programs made so far, so a file's first -program
    // gets 1.
    int number = (int)oc->nb_programs + 1;
    std::optional<std::string> title;
    std::vector<int> members;
    for (std::string_view item : split(spec, ':')) {
        size_t eq = item.find('=');
        std::string_view key = item.substr(0, eq);
        // An item without '=' gets an empty value, and empty keys are skipped. A non-numeric st or
        // program_num reads as 0 through atoi.
        std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
        if (key.empty())
            continue;
        if (key == "st")
            members.push_back(atoi(value.c_str()));
        else if (key == "program_num")
            number = atoi(value.c_str());
        else if (key == "title")
            title = value;
        else
            give_up(AV_LOG_FATAL, "Unknown program key %s.\n", std::string(key).c_str());
    }
    AVProgram* program = av_new_program(oc, number);
    if (!program)
        throw Abandon{fatal(AVERROR(ENOMEM))};
    if (title && !title->empty())
        av_dict_set(&program->metadata, "title", title->c_str(), 0);
    for (int member : members) {
        if (member >= (int)oc->nb_streams || member < 0)
            give_up(AV_LOG_FATAL, "Invalid stream index %d in program\n", member);
        av_program_add_stream_index(oc, number, member);
    }
}

// One -metadata[:target] key=value; an empty value removes the key.
void set_metadata(AVFormatContext* oc, const ScopedValue& item) {
    size_t eq = item.text.find('=');
    if (eq == std::string::npos)
        give_up(AV_LOG_FATAL, "No '=' character in metadata string %s.\n", item.text.c_str());
    std::string key = item.text.substr(0, eq);
    // Only the first '=' splits, so "a=b=c" sets a to "b=c". "title=" gives a null value, which
    // av_dict_set takes as removing the key.
    const char* value = eq + 1 < item.text.size() ? item.text.c_str() + eq + 1 : nullptr;
    MetaTarget t = parse_target(item.scope);
    if (t.kind == 's') {
        for_matching_streams(oc, t.streams, [&](AVStream* st) {
            av_dict_set(&st->metadata, key.c_str(), value, 0);
            return true;
        });
        return;
    }
    // Flags of 0 overwrite, and these run last, so -metadata values replace mapped and inherited
    // ones.
    AVDictionary** target = t.kind == 'g' ? &oc->metadata : numbered_dict(oc, t, "in metadata specifier");
    av_dict_set(target, key.c_str(), value, 0);
}

}  // namespace

ChapterFit fit_chapter(int64_t start, int64_t end, int64_t origin, int64_t span, ChapterSpan* out) {
    // For example, a chapter from 10 to 50 with origin 20 and span 20 is Inside and becomes 0 to
    // 20. A chapter ending exactly at the origin is kept with zero length.
    if (end < origin)
        return ChapterFit::Before;
    if (span != INT64_MAX && start > origin + span)
        return ChapterFit::After;
    out->start = std::max<int64_t>(0, start - origin);
    out->end = std::min(span, end - origin);
    return ChapterFit::Inside;
}

// Maps run first so that their manual flags are set before chapters and inherit_tags consult them;
// -metadata comes last and overrides everything before it.
void apply_file_tags(FileOptions& o, MuxOutput& of, int first_stream) {
    for (const ScopedValue& map : o.by_stream.tag_sources)
        map_metadata(o, of.muxer, map);
    if (int source = chapter_source(o); source >= 0)
        copy_chapters(*engine().source_files[source], of, !o.output.manual_chapter_tags);
    inherit_tags(o, of, first_stream);
    for (const ScopedValue& program : o.by_stream.programs)
        add_program(of.muxer, program.text);
    for (const ScopedValue& item : o.by_stream.tags)
        set_metadata(of.muxer, item);
}

}  // namespace ff::setup
