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
    int (*read)(const char* key, const char* text, SpecifierOpt& into);
    void (*assign)(void* variable, const SpecifierOpt& from);
};

template <typename T, T SpecifierOpt::*Field>
void assign_field(void* variable, const SpecifierOpt& from) {
    *static_cast<T*>(variable) = from.*Field;
}

const ValueKind kValueKinds[] = {
    {KIND_STRING,
     [](const char*, const char* text, SpecifierOpt& into) {
         into.str = text;
         return 0;
     },
     assign_field<std::string, &SpecifierOpt::str>},
    {KIND_BOOL | KIND_INT,
     [](const char* key, const char* text, SpecifierOpt& into) {
         double n = 0;
         int ret = parse_number(key, text, KIND_INT64, INT_MIN, INT_MAX, &n);
         into.i = (int)n;
         return ret;
     },
     assign_field<int, &SpecifierOpt::i>},
    {KIND_INT64,
     [](const char* key, const char* text, SpecifierOpt& into) {
         double n = 0;
         int ret = parse_number(key, text, KIND_INT64, (double)INT64_MIN, (double)INT64_MAX, &n);
         into.i64 = (int64_t)n;
         return ret;
     },
     assign_field<int64_t, &SpecifierOpt::i64>},
    {KIND_TIME,
     [](const char* key, const char* text, SpecifierOpt& into) {
         return parse_time(key, text, 1, &into.i64);
     },
     assign_field<int64_t, &SpecifierOpt::i64>},
    {KIND_FLOAT,
     [](const char* key, const char* text, SpecifierOpt& into) {
         double n = 0;
         int ret = parse_number(key, text, KIND_FLOAT, -INFINITY, INFINITY, &n);
         into.f = (float)n;
         return ret;
     },
     assign_field<float, &SpecifierOpt::f>},
    {KIND_DOUBLE,
     [](const char* key, const char* text, SpecifierOpt& into) {
         return parse_number(key, text, KIND_DOUBLE, -INFINITY, INFINITY, &into.dbl);
     },
     assign_field<double, &SpecifierOpt::dbl>},
};

// A handler's failure is reported here unless the handler already ended the run with its own words.
int call_handler(OptionsContext* o, const OptionDef* def, const char* key, const char* value) {
    int fatal_before = engine().fatal_errors;
    int ret = def->func(o, key, value);
    if (ret >= 0 || engine().fatal_errors != fatal_before)
        return ret;
    char reason[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(ret, reason, sizeof reason);
    report(AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", value, key, reason);
    return ret;
}

int store(OptionsContext* o, const OptionDef* def, const char* key, const char* value) {
    auto kind = std::find_if(std::begin(kValueKinds), std::end(kValueKinds),
                             [def](const ValueKind& k) { return def->flags & k.flag; });
    if (kind != std::end(kValueKinds)) {
        SpecifierOpt parsed;
        if (int ret = kind->read(key, value, parsed); ret < 0)
            return ret;
        void* target = def->field ? def->field(o) : def->dst;
        if (def->flags & PER_STREAM) {
            // the specifier is what follows the first ':' of the option as typed
            const char* colon = strchr(key, ':');
            parsed.specifier = colon ? colon + 1 : "";
            static_cast<std::vector<SpecifierOpt>*>(target)->push_back(std::move(parsed));
        } else {
            kind->assign(target, parsed);
        }
    } else if (def->func) {
        if (int ret = call_handler(o, def, key, value); ret < 0)
            return ret;
    }
    if (def->flags & INFO_EXIT)
        engine_exit(0);
    return 0;
}

}  // namespace

int parse_number(const char* option, const char* text, int kind, double lowest, double highest,
                 double* result) {
    char* after = nullptr;
    const double v = av_strtod(text, &after);
    const char* problem = nullptr;
    if (*after != '\0')
        problem = "Expected number for %s but found: %s\n";
    else if (v < lowest || v > highest)
        problem = "The value for %s was %s which is not within %f - %f\n";
    else if (kind == KIND_INT64 && static_cast<double>(static_cast<int64_t>(v)) != v)
        problem = "Expected int64 for %s but found %s\n";
    else if (kind == KIND_INT && static_cast<double>(static_cast<int>(v)) != v)
        problem = "Expected int for %s but found %s\n";
    if (problem)
        return rejected(problem, option, text, lowest, highest);
    *result = v;
    return 0;
}

int parse_time(const char* option, const char* text, int is_duration, int64_t* result) {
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

int parse_option(OptionsContext* into, const char* name, const char* value, const OptionDef* table) {
    const OptionDef* row = find_option(table, name);
    if (!row->name) {
        report(AV_LOG_ERROR, "Unrecognized option '%s'\n", name);
        return AVERROR(EINVAL);
    }
    return store(into, row, name, value);
}

namespace {

// An input option among an output file's options, or the reverse, is refused before anything applies.
int misplaced(const Option& item, const OptionGroup& g) {
    report(AV_LOG_ERROR,
           "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
           "output file "
           "or vice versa. Move this option before the file it belongs to.\n",
           item.key.c_str(), item.opt->help, g.group_def->name, g.arg.c_str());
    return AVERROR(EINVAL);
}

}  // namespace

int parse_optgroup(OptionsContext* o, OptionGroup* g) {
    const int allowed = g->group_def->flags;  // 0 for the global group: anything goes there
    report(AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", g->group_def->name, g->arg.c_str());
    for (const Option& item : g->opts) {
        if (allowed && !(item.opt->flags & allowed))
            return misplaced(item, *g);
        const char* key = item.key.c_str();
        const char* value = item.val.c_str();
        report(AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", key, item.opt->help, value);
        if (int ret = store(o, item.opt, key, value); ret < 0)
            return ret;
    }
    report(AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}
