// SPDX-License-Identifier: GPL-3.0-or-later
// Applying a group of options: checking each belongs to the group's kind, reading its value by kind
// (text, number, duration) and storing it in a global, the per-file record or a handler.
#include <algorithm>
#include <cmath>
#include <cstring>

extern "C" {
#include <libavutil/parseutils.h>
}

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"
#include "ff/engine.h"
#include "ff/ffmpeg.h"

using ff::cmdline::report;

namespace {

int rejected(const char* fmt, const char* context, const char* text, double min = 0, double max = 0) {
    report(AV_LOG_FATAL, fmt, context, text, min, max);
    engine_exit(1);
    return AVERROR(EINVAL);
}

// How each kind of value is read from its text and stored: in the value fields of one (specifier,
// value) entry, from which a plain variable takes the field of its type.
struct ValueKind {
    int flag;
    int (*read)(const char* key, const char* text, ScopedValue& into);
    void (*assign)(void* variable, const ScopedValue& from);
};

template <typename T, T ScopedValue::*Field>
void assign_field(void* variable, const ScopedValue& from) {
    *static_cast<T*>(variable) = from.*Field;
}

const ValueKind kValueKinds[] = {
    {kOptText,
     [](const char*, const char* text, ScopedValue& into) {
         into.text = text;
         return 0;
     },
     assign_field<std::string, &ScopedValue::text>},
    {kOptBool | kOptInt,
     [](const char* key, const char* text, ScopedValue& into) {
         double n = 0;
         int ret = read_number(key, text, kOptInt64, INT_MIN, INT_MAX, &n);
         into.as_int = (int)n;
         return ret;
     },
     assign_field<int, &ScopedValue::as_int>},
    {kOptInt64,
     [](const char* key, const char* text, ScopedValue& into) {
         double n = 0;
         int ret = read_number(key, text, kOptInt64, (double)INT64_MIN, (double)INT64_MAX, &n);
         into.as_int64 = (int64_t)n;
         return ret;
     },
     assign_field<int64_t, &ScopedValue::as_int64>},
    {kOptTime,
     [](const char* key, const char* text, ScopedValue& into) {
         return read_time_value(key, text, 1, &into.as_int64);
     },
     assign_field<int64_t, &ScopedValue::as_int64>},
    {kOptFloat,
     [](const char* key, const char* text, ScopedValue& into) {
         double n = 0;
         int ret = read_number(key, text, kOptFloat, -INFINITY, INFINITY, &n);
         into.as_float = (float)n;
         return ret;
     },
     assign_field<float, &ScopedValue::as_float>},
    {kOptDouble,
     [](const char* key, const char* text, ScopedValue& into) {
         return read_number(key, text, kOptDouble, -INFINITY, INFINITY, &into.as_double);
     },
     assign_field<double, &ScopedValue::as_double>},
};

// A handler's failure is reported here unless the handler already ended the run with its own words.
int call_handler(FileOptions* o, const OptionRow* def, const char* key, const char* value) {
    int fatal_before = engine().fatal_tally;
    int ret = def->handler(o, key, value);
    if (ret >= 0 || engine().fatal_tally != fatal_before)
        return ret;
    char reason[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(ret, reason, sizeof reason);
    report(AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", value, key, reason);
    return ret;
}

int store(FileOptions* o, const OptionRow* def, const char* key, const char* value) {
    auto kind = std::find_if(std::begin(kValueKinds), std::end(kValueKinds),
                             [def](const ValueKind& k) { return def->flags & k.flag; });
    if (kind != std::end(kValueKinds)) {
        ScopedValue parsed;
        if (int ret = kind->read(key, value, parsed); ret < 0)
            return ret;
        void* target = def->member ? def->member(o) : def->global;
        if (def->flags & kOptStreamValue) {
            // the specifier is what follows the first ':' of the option as typed
            const char* colon = strchr(key, ':');
            parsed.scope = colon ? colon + 1 : "";
            static_cast<std::vector<ScopedValue>*>(target)->push_back(std::move(parsed));
        } else {
            kind->assign(target, parsed);
        }
    } else if (def->handler) {
        if (int ret = call_handler(o, def, key, value); ret < 0)
            return ret;
    }
    if (def->flags & kOptExitAfter)
        engine_exit(0);
    return 0;
}

}  // namespace

int read_number(const char* option, const char* text, int kind, double lowest, double highest,
                double* result) {
    char* after = nullptr;
    const double v = av_strtod(text, &after);
    const char* problem = nullptr;
    if (*after != '\0')
        problem = "Expected number for %s but found: %s\n";
    else if (v < lowest || v > highest)
        problem = "The value for %s was %s which is not within %f - %f\n";
    else if (kind == kOptInt64 && static_cast<double>(static_cast<int64_t>(v)) != v)
        problem = "Expected int64 for %s but found %s\n";
    else if (kind == kOptInt && static_cast<double>(static_cast<int>(v)) != v)
        problem = "Expected int for %s but found %s\n";
    if (problem)
        return rejected(problem, option, text, lowest, highest);
    *result = v;
    return 0;
}

int read_time_value(const char* option, const char* text, int is_duration, int64_t* result) {
    // microseconds; a duration may be negative and has no date part
    int64_t micros = 0;
    if (av_parse_time(&micros, text, is_duration) >= 0) {
        *result = micros;
        return 0;
    }
    report(AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", is_duration ? "duration" : "date", option,
           text);
    engine_exit(1);
    return AVERROR(EINVAL);
}

int apply_option(FileOptions* into, const char* name, const char* value, const OptionRow* table) {
    const OptionRow* row = lookup_option(table, name);
    if (!row->name) {
        report(AV_LOG_ERROR, "Unrecognized option '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return store(into, row, name, value);
}

namespace {

// An input option among an output file's options, or the reverse, is refused before anything applies.
int misplaced(const GivenOption& item, const ArgGroup& g) {
    report(AV_LOG_ERROR,
           "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
           "output file "
           "or vice versa. Move this option before the file it belongs to.\n",
           item.key.c_str(), item.row->help, g.kind->name, g.url.c_str());
    return AVERROR(EINVAL);
}

}  // namespace

int apply_group(FileOptions* o, ArgGroup* g) {
    const int allowed = g->kind->accepts;  // 0 for the global group: anything goes there
    report(AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->kind->name, g->url.c_str());
    for (const GivenOption& item : g->given) {
        if (allowed && !(item.row->flags & allowed))
            return misplaced(item, *g);
        const char* key = item.key.c_str();
        const char* value = item.value.c_str();
        report(AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", key, item.row->help, value);
        if (int ret = store(o, item.row, key, value); ret < 0)
            return ret;
    }
    report(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}
