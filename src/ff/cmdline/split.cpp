// SPDX-License-Identifier: GPL-3.0-or-later
// Splitting an argument vector into the global options and the file groups ("-i NAME" closes an input
// group, a bare name an output group), before any option takes effect.
#include <cstring>

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"
#include "ff/ffmpeg.h"

using ff::cmdline::report;

namespace {

// The null opener keeps this kind from ever matching an option word as a file opener.
const GroupKind kGlobalGroup = {"global", nullptr, 0};

// Walks the arguments once, filling the parse context; every failure is logged where it is found.
class Splitter {
public:
    Splitter(SplitArgs& ctx, int argc, char** argv, const OptionRow* table, const GroupKind* kinds,
             int nb_kinds)
        : ctx_(ctx), argc_(argc), argv_(argv), table_(table), kinds_(kinds), nb_kinds_(nb_kinds) {}

    int run() {
        // One empty file list per kind, in the order of the kinds array; kind 0 receives bare
        // names as outputs.
        ctx_.kinds.clear();
        for (int k = 0; k < nb_kinds_; k++)
            ctx_.kinds.push_back(KindGroups{&kinds_[k], {}});
        ctx_.global.kind = &kGlobalGroup;
        ctx_.global.url.clear();
        begin_routed_dicts();
        // Starts at 1 to skip argv[0]; each step takes at least one word, so the loop ends.
        for (next_ = 1; next_ < argc_;) {
            if (int ret = step(); ret < 0)
                return ret;
        }
        const RoutedDicts& pending = routed_dicts();
        // Options still open or libav dictionaries still filled mean something followed the last
        // file name.
        if (!ctx_.open.given.empty() || pending.codec || pending.format)
            report(AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
        report(AV_LOG_DEBUG, "Finished splitting the commandline.\n");
        return 0;
    }

private:
    const char* take() { return next_ < argc_ ? argv_[next_++] : nullptr; }

    // The options gathered so far, with the dictionaries filled alongside, become one group of a kind.
    void close_group(int kind, const char* name) {
        // The moved-from open group is reset below before it gathers the next file's options.
        ArgGroup done(std::move(ctx_.open));
        done.kind = &kinds_[kind];
        done.url = name;
        // The swap hands the dictionaries filled for this file to the group; the shared slot is
        // then restarted for the next one.
        done.dicts.swap(routed_dicts());
        ctx_.kinds[kind].files.push_back(std::move(done));
        ctx_.open = ArgGroup();
        begin_routed_dicts();
    }

    void record(const OptionRow* def, const char* key, const char* value) {
        // A row with none of these flags is run-wide and goes to the global group wherever it
        // appears.
        bool per_file = def->flags & (kOptFileHandler | kOptStreamValue | kOptFileValue);
        (per_file ? ctx_.open : ctx_.global).given.push_back(GivenOption{def, key, value});
    }

    int missing(const char* name) {
        report(AV_LOG_ERROR, "Missing argument for option '%s'.\n", name);
        return AVERROR(EINVAL);
    }

    int step() {
        const char* word = take();
        report(AV_LOG_DEBUG, "Reading option '%s' ...", word);
        if (!strcmp(word, "--")) {
            literal_next_ = true;
            return 0;
        }
        bool literal = literal_next_;
        literal_next_ = false;
        // a bare word (or "-", or anything right after "--") names an output
        if (literal || word[0] != '-' || word[1] == '\0') {
            close_group(0, word);
            report(AV_LOG_DEBUG, " matched as %s.\n", kinds_[0].name);
            return 0;
        }
        const char* name = word + 1;
        for (int k = 0; k < nb_kinds_; k++) {
            // Kinds with no opener are skipped; an opener must equal the whole name after the
            // dash.
            if (!kinds_[k].opener || strcmp(kinds_[k].opener, name))
                continue;
            // The word after an opener is its file even if it starts with '-'.
            const char* file = take();
            if (!file)
                return missing(name);
            close_group(k, file);
            report(AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", kinds_[k].name, file);
            return 0;
        }
        // lookup_option returns the table's terminating row rather than null, so a match is told
        // by a non-null name.
        if (const OptionRow* def = lookup_option(table_, name); def->name)
            return table_option(def, name);
        if (next_ < argc_) {
            // The value is read without advancing next_ and is consumed only if a libav layer
            // takes it.
            const char* value = argv_[next_];
            int ret = route_unknown_option(name, value);
            if (ret >= 0) {
                next_++;
                report(AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", name, value);
                return 0;
            }
            if (ret != AVERROR_OPTION_NOT_FOUND) {
                report(AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", name, value);
                return ret;
            }
        }
        // "-noNAME" turns a yes/no option off
        if (!strncmp(name, "no", 2)) {
            const OptionRow* def = lookup_option(table_, name + 2);
            if (def->name && (def->flags & kOptBool)) {
                // Stored under the key as typed ("noNAME") with value "0".
                record(def, name, "0");
                report(AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", def->name, def->help);
                return 0;
            }
        }
        report(AV_LOG_ERROR, "Unrecognized option '%s'.\n", name);
        return AVERROR_OPTION_NOT_FOUND;
    }

    int table_option(const OptionRow* def, const char* name) {
        const char* value = "1";
        // Exit-after rows take the next word as a topic when one exists, or an empty topic at the
        // end.
        if (def->flags & kOptExitAfter) {
            // informational options take the next word when there is one
            const char* topic = take();
            value = topic ? topic : "";
        } else if (def->flags & kOptTakesValue) {
            // A value-taking option as the last word fails as missing.
            value = take();
            if (!value)
                return missing(name);
        }
        record(def, name, value);
        report(AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", def->name, def->help,
               value);
        return 0;
    }

    SplitArgs& ctx_;
    int argc_;
    char** argv_;
    const OptionRow* table_;
    const GroupKind* kinds_;
    int nb_kinds_;
    // Word 0 is the program name, so reading starts at 1.
    int next_ = 1;
    // Set by "--" so that exactly the next word is read as a file name.
    bool literal_next_ = false;
};

}  // namespace

int split_arguments(SplitArgs* octx, int argc, char** argv, const OptionRow* options, const GroupKind* groups,
                    int nb_groups) {
    return Splitter(*octx, argc, argv, options, groups, nb_groups).run();
}

const OptionRow* lookup_option(const OptionRow* table, const char* name) {
    // "b:v" finds "b": the name is compared up to any stream specifier
    size_t length = strcspn(name, ":");
    const OptionRow* def = table;
    // The table must end with a row whose name is null; that row is returned when nothing matches.
    while (def->name && !(strlen(def->name) == length && !strncmp(def->name, name, length)))
        def++;
    return def;
}
