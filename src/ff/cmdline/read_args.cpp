// SPDX-License-Identifier: GPL-3.0-or-later
// Reading the argument vector into a CommandLine. Options collect in a pending file until a name
// closes it: "-i NAME" as an input, a bare word (or "-", or any word right after "--") as an output.
// Options the table does not know are offered to libav's layers, whose dictionaries travel with the
// file. Nothing takes effect here; the debug log tells how each argument was taken.
#include <algorithm>
#include <optional>
#include <utility>

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"

using ff::cmdline::report;

namespace {

// The option name, without its dash, that makes the next word an input URL; it is compared
// exactly, so "-i:v" is looked up in the table instead.
constexpr std::string_view kInputOpener = "i";

const char* side_label(Placement side) {
    return side == Placement::Input ? "input url" : "output url";
}

// The libav scaler's flags default to something else than what the engine's scaling uses.
void seed_pending_dicts() {
    // Called at the start and again after each file is closed, because moving the pending
    // dictionaries away leaves them all null, so every file's scaler dictionary starts with this
    // entry.
    av_dict_set(&routed_dicts().scaler, "flags", "bicubic", 0);
}

class ArgumentReader {
public:
    ArgumentReader(CommandLine& into, std::span<char* const> words, std::span<const OptionRow> rows)
        : into_(into), words_(words), rows_(rows) {}

    int read_all() {
        // Anything a previous read left in `into` is discarded; the pending dictionaries are only
        // seeded here, not cleared.
        into_ = CommandLine{};
        seed_pending_dicts();
        // Each word taken here may consume further words (a value, a URL or a topic) through
        // take() before the loop asks again.
        while (std::optional<std::string_view> word = take()) {
            report(AV_LOG_DEBUG, "Reading option '%s' ...", word->data());
            // The first negative status stops reading; files already closed stay in `into_`.
            if (const int status = take_word(*word); status < 0)
                return status;
        }
        const RoutedDicts& left = routed_dicts();
        // Per-file options still pending, or codec or format dictionaries still filled, mean
        // options came after the last file name; the scaler dictionary is left out of the check
        // because seeding always fills it.
        if (!pending_.empty() || left.codec || left.format)
            report(AV_LOG_WARNING, "Trailing option(s) found in the command: may be ignored.\n");
        report(AV_LOG_DEBUG, "Finished splitting the commandline.\n");
        return 0;
    }

private:
    // take() consumes the word, while peek() leaves it, so foreign_option can consume a value only
    // after a libav layer accepts it.
    std::optional<std::string_view> take() {
        if (next_ >= words_.size())
            return std::nullopt;
        return std::string_view(words_[next_++]);
    }
    [[nodiscard]] std::optional<std::string_view> peek() const {
        if (next_ >= words_.size())
            return std::nullopt;
        return std::string_view(words_[next_]);
    }

    int take_word(std::string_view word) {
        // "--" itself closes nothing and is not logged as a match; it only marks the next word.
        if (word == "--") {
            after_separator_ = true;
            return 0;
        }
        // std::exchange reads and clears the flag, so "--" covers exactly one word: "-", "x" and
        // "out.mp4" are names, and so is "-y" when it follows "--".
        const bool is_name = std::exchange(after_separator_, false) || word.size() < 2 || word[0] != '-';
        if (is_name) {
            close_file(Placement::Output, word);
            report(AV_LOG_DEBUG, " matched as %s.\n", side_label(Placement::Output));
            return 0;
        }
        // Any ":specifier" stays on `typed` and is kept as the option's key.
        const std::string_view typed = word.substr(1);
        if (typed == kInputOpener)
            return input_name(typed);
        if (const OptionRow* row = find_option(rows_, typed))
            return table_option(*row, typed);
        return foreign_option(typed);
    }

    int input_name(std::string_view typed) {
        // "-i" as the last word has no URL and fails with EINVAL.
        const std::optional<std::string_view> url = take();
        if (!url)
            return missing_value(typed);
        close_file(Placement::Input, *url);
        report(AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", side_label(Placement::Input),
               url->data());
        return 0;
    }

    int table_option(const OptionRow& row, std::string_view typed) {
        // Rows that take no value, such as a switch, are stored as "1".
        std::string_view value = "1";
        if (row.kind == ValueKind::Info) {
            // a listing takes the next word as its topic when there is one
            value = take().value_or("");
        } else if (row.needs_value) {
            const std::optional<std::string_view> given = take();
            if (!given)
                return missing_value(typed);
            value = *given;
        }
        keep(row, typed, value);
        report(AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", row.name, row.help,
               value.data());
        return 0;
    }

    // Not in the table: a libav option when a layer knows it, else a switch turned off with "no".
    int foreign_option(std::string_view typed) {
        const std::string name(typed);
        // With no following word the libav route is skipped, and only the "no" fallback is left.
        if (const std::optional<std::string_view> value = peek()) {
            const int routed = route_unknown_option(name.c_str(), value->data());
            if (routed >= 0) {
                // The value word is consumed only once a layer took the option.
                ++next_;
                report(AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", name.c_str(),
                       value->data());
                return 0;
            }
            // Not-found falls through to the "no" check; any other error, such as a scaler value
            // refused on its scratch context, ends reading.
            if (routed != AVERROR_OPTION_NOT_FOUND) {
                report(AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", name.c_str(),
                       value->data());
                return routed;
            }
        }
        if (typed.starts_with("no")) {
            // "-noy" finds row "y" and is kept as key "noy" with value "0"; rows of any other kind
            // do not match.
            const OptionRow* row = find_option(rows_, typed.substr(2));
            if (row && row->kind == ValueKind::Switch) {
                keep(*row, typed, "0");
                report(AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", row->name, row->help);
                return 0;
            }
        }
        report(AV_LOG_ERROR, "Unrecognized option '%s'.\n", name.c_str());
        return AVERROR_OPTION_NOT_FOUND;
    }

    int missing_value(std::string_view typed) {
        report(AV_LOG_ERROR, "Missing argument for option '%s'.\n", std::string(typed).c_str());
        return AVERROR(EINVAL);
    }

    void keep(const OptionRow& row, std::string_view typed, std::string_view value) {
        // Per-file rows wait in pending_ until the next file name, while run-wide rows go to the
        // global list wherever they stand.
        std::vector<GivenOption>& list = row.per_file() ? pending_ : into_.global;
        list.push_back(GivenOption{&row, std::string(typed), std::string(value)});
    }

    void close_file(Placement side, std::string_view url) {
        FileRequest file;
        file.side = side;
        file.url = url;
        file.given = std::exchange(pending_, {});
        // The move leaves the shared dictionaries null, which is why they are seeded again below.
        file.dicts = std::move(routed_dicts());
        (side == Placement::Input ? into_.inputs : into_.outputs).push_back(std::move(file));
        seed_pending_dicts();
    }

    CommandLine& into_;
    std::span<char* const> words_;
    std::span<const OptionRow> rows_;
    // Index of the next unread word in words_, which already excludes argv[0].
    std::size_t next_ = 0;
    bool after_separator_ = false;
    std::vector<GivenOption> pending_;
};

}  // namespace

int read_arguments(CommandLine& into, int argc, char** argv, std::span<const OptionRow> rows) {
    // A negative argc is read as no words at all.
    const std::span<char* const> words(argv, argc > 0 ? static_cast<std::size_t>(argc) : 0);
    // argv[0] is dropped, and an empty span is passed as it is because it has no first word to
    // drop.
    return ArgumentReader(into, words.empty() ? words : words.subspan(1), rows).read_all();
}

const OptionRow* find_option(std::span<const OptionRow> rows, std::string_view typed) {
    // "b:v" is looked up as "b"; without a ':' find returns npos and substr keeps the whole word.
    const std::string_view name = typed.substr(0, typed.find(':'));
    const auto hit = std::find_if(rows.begin(), rows.end(),
                                  [name](const OptionRow& row) { return row.name && name == row.name; });
    return hit == rows.end() ? nullptr : &*hit;
}

std::string_view GivenOption::specifier() const {
    const std::size_t colon = key.find(':');
    // "b:v" gives "v"; "b" and "b:" both give an empty view.
    return colon == std::string::npos ? std::string_view() : std::string_view(key).substr(colon + 1);
}
