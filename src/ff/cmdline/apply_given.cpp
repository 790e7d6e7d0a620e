// SPDX-License-Identifier: GPL-3.0-or-later
// Giving effect to the options of a CommandLine: each option's text is read by its row's kind into a
// typed value, which then goes where the row's target says (a run-wide variable, a field of the
// file's options, a per-stream list, or a handler).
#include <cmath>
#include <limits>

extern "C" {
#include <libavutil/parseutils.h>
}

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"
#include "ff/engine.h"
#include "ff/ffmpeg.h"

using ff::cmdline::report;

namespace {

template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};

// A value as its kind reads it; handlers take the text.
using TypedValue = std::variant<int, int64_t, float, double, std::string>;

// Logs the message as fatal, asks the engine to end the run with status 1, and returns EINVAL as a
// negative code for callers that keep going. The two bounds only fill the two %f fields of the
// range message.
int refuse(const char* line, const char* option, const char* text, double lowest = 0, double highest = 0) {
    report(AV_LOG_FATAL, line, option, text, lowest, highest);
    engine_exit(1);
    return AVERROR(EINVAL);
}

// Reads `text` for the row; the reading failed when the result is negative.
int read_typed(ValueKind kind, const char* key, const char* text, TypedValue& out) {
    constexpr double kHuge = std::numeric_limits<double>::infinity();
    double number = 0;
    int status = 0;
    switch (kind) {
        case ValueKind::Switch:
        case ValueKind::Int:
            // whole numbers are checked as 64-bit ones, then bounded to an int
            status = read_number(key, text, ValueKind::Int64, INT_MIN, INT_MAX, &number);
            // This cast stays in range because read_number refuses any number that is not whole or
            // lies outside INT_MIN..INT_MAX. When reading fails, number is still 0, so out gets 0
            // and the negative status tells the caller to ignore it.
            out = static_cast<int>(number);
            break;
        case ValueKind::Int64:
            status = read_number(key, text, ValueKind::Int64, static_cast<double>(INT64_MIN),
                                 static_cast<double>(INT64_MAX), &number);
            out = static_cast<int64_t>(number);
            break;
        // The bounds are infinite, so for Float and Double only trailing unparsed text makes
        // read_number refuse the value.
        case ValueKind::Float:
            status = read_number(key, text, ValueKind::Float, -kHuge, kHuge, &number);
            out = static_cast<float>(number);
            break;
        case ValueKind::Double:
            status = read_number(key, text, ValueKind::Double, -kHuge, kHuge, &number);
            out = number;
            break;
        // Time values are always read as durations in microseconds. For example, "1:30" reads as
        // one minute thirty seconds, which gives 90000000.
        case ValueKind::Time: {
            int64_t micros = 0;
            status = read_time_value(key, text, 1, &micros);
            out = micros;
            break;
        }
        // Text, Action and Info rows keep the raw text unchecked; any checking is left to whatever
        // reads the stored value.
        case ValueKind::Text:
        case ValueKind::Action:
        case ValueKind::Info:
            out = std::string(text);
            break;
    }
    return status;
}

// A handler's failure is named here unless the handler already ended the run with its own words.
int run_handler(OptionAction* call, FileOptions* file, const char* key, const char* text) {
    // Takes a snapshot of the fatal count before the call. If the handler logged a fatal error
    // itself, the count moves and the generic message below is skipped, so the error is not
    // reported twice.
    const int fatal_before = engine().fatal_tally;
    const int status = call(file, key, text);
    if (status >= 0 || engine().fatal_tally != fatal_before)
        return status;
    char reason[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(status, reason, sizeof reason);
    report(AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", text, key, reason);
    return status;
}

// Writes through an untyped pointer using the type the value holds. The target variable must
// therefore have exactly that type: an Int row's variable must be an int, and a Time row's must be
// an int64_t.
void put(void* variable, const TypedValue& value) {
    std::visit([variable](const auto& v) { *static_cast<std::decay_t<decltype(v)>*>(variable) = v; }, value);
}

// Builds one per-stream entry. The held alternative fills its matching field and the other fields
// stay zero. A string is moved out rather than copied, which is why the value is taken as an
// rvalue.
ScopedValue scoped(std::string_view specifier, TypedValue&& value) {
    ScopedValue entry;
    entry.scope = specifier;
    std::visit(Overloaded{[&](int v) { entry.as_int = v; }, [&](int64_t v) { entry.as_int64 = v; },
                          [&](float v) { entry.as_float = v; }, [&](double v) { entry.as_double = v; },
                          [&](std::string& v) { entry.text = std::move(v); }},
               value);
    return entry;
}

int give(FileOptions* file, const GivenOption& option) {
    const OptionRow& row = *option.row;
    const char* key = option.key.c_str();
    const char* text = option.value.c_str();
    int status = 0;
    // Handlers get the raw text and skip typing. Every other target is written only when reading
    // succeeded, so a refused value leaves the variable or list as it was.
    if (const auto* handler = std::get_if<Handler>(&row.target)) {
        status = run_handler(handler->call, file, key, text);
    } else {
        TypedValue value;
        status = read_typed(row.kind, key, text, value);
        if (status >= 0) {
            std::visit(Overloaded{[&](const RunSetting& at) { put(at.variable, value); },
                                  [&](const FileField& at) { put(at.in(*file), value); },
                                  [&](const StreamList& at) {
                                      // Each occurrence is appended, never replaced. The list
                                      // keeps every given value in order, so when the stream is
                                      // resolved, the last entry whose specifier matches wins.
                                      at.in(*file)->push_back(scoped(option.specifier(), std::move(value)));
                                  },
                                  [](const Handler&) {}},
                       row.target);
        }
    }
    if (status < 0)
        return status;
    // An Info option ends the process with status 0, but only after it has been given
    // successfully.
    if (row.kind == ValueKind::Info)
        engine_exit(0);
    return 0;
}

const char* group_label(Placement side) {
    switch (side) {
        case Placement::Input:
            return "input url";
        case Placement::Output:
            return "output url";
        // Any placement other than Input or Output is labelled global; the label appears only in
        // log messages.
        default:
            return "global";
    }
}

}  // namespace

// Parses with av_strtod, which also accepts unit suffixes such as "300k"; every character must be
// consumed. The checks run in order: trailing text, then range, then wholeness for the Int64 and
// Int kinds. For example, "2.5" with the Int kind passes the range check but fails whole32 and is
// refused. The result is written only on success.
int read_number(const char* option, const char* text, ValueKind kind, double lowest, double highest,
                double* result) {
    char* rest = nullptr;
    const double number = av_strtod(text, &rest);
    if (*rest != '\0')
        return refuse("Expected number for %s but found: %s\n", option, text);
    if (number < lowest || number > highest)
        return refuse("The value for %s was %s which is not within %f - %f\n", option, text, lowest, highest);
    const bool whole64 = static_cast<double>(static_cast<int64_t>(number)) == number;
    const bool whole32 = static_cast<double>(static_cast<int>(number)) == number;
    if (kind == ValueKind::Int64 && !whole64)
        return refuse("Expected int64 for %s but found %s\n", option, text);
    if (kind == ValueKind::Int && !whole32)
        return refuse("Expected int for %s but found %s\n", option, text);
    *result = number;
    return 0;
}

// On failure the result is left untouched, and the message calls the text a duration or a date
// according to is_duration.
int read_time_value(const char* option, const char* text, int is_duration, int64_t* result) {
    int64_t micros = 0;
    if (av_parse_time(&micros, text, is_duration) < 0) {
        report(AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", is_duration ? "duration" : "date",
               option, text);
        engine_exit(1);
        return AVERROR(EINVAL);
    }
    *result = micros;
    return 0;
}

// Gives one option by name outside any file group, so the input/output side check made by
// apply_given is not done here.
int apply_option(FileOptions* file, const char* name, const char* value, std::span<const OptionRow> rows) {
    const OptionRow* row = find_option(rows, name);
    if (!row) {
        report(AV_LOG_ERROR, "Unrecognized option '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return give(file, GivenOption{row, name, value});
}

// Options given before a refused one stay applied. The first negative status is returned, and the
// options after it are not given.
int apply_given(FileOptions* file, Placement side, const std::string& url,
                std::span<const GivenOption> given) {
    const char* label = group_label(side);
    report(AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", label, url.c_str());
    // in order; an input option among an output file's (or the reverse) stops the file there
    for (const GivenOption& option : given) {
        // The side check comes before any effect, so a misplaced option changes nothing itself.
        if (!option.row->fits(side)) {
            report(AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to "
                   "an output file or vice versa. Move this option before the file it belongs to.\n",
                   option.key.c_str(), option.row->help, label, url.c_str());
            return AVERROR(EINVAL);
        }
        report(AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", option.key.c_str(),
               option.row->help, option.value.c_str());
        if (const int status = give(file, option); status < 0)
            return status;
    }
    report(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}
