// SPDX-License-Identifier: GPL-3.0-or-later
// Options the engine's table does not know are offered to libav's layers in turn: codecs, formats
// (with protocols and devices), then the scaler and the resampler, and kept in the group's dictionaries.
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

extern "C" {
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"

using ff::cmdline::report;

namespace {

// A layer knows an option if its class tree has it with some flags; an option with no flags is a
// placeholder, not a real setting.
const AVOption* known_by(const AVClass* const& layer, const char* name, int how) {
    const AVOption* found = av_opt_find(const_cast<AVClass**>(&layer), name, nullptr, 0, how);
    return found && found->flags ? found : nullptr;
}

// "+flag" / "-flag" values of a flags option add to what is already there.
void keep(AVDictionary** where, const char* key, const char* value, const AVOption* option) {
    bool relative = option->type == AV_OPT_TYPE_FLAGS && (*value == '+' || *value == '-');
    av_dict_set(where, key, value, relative ? AV_DICT_APPEND : 0);
}

bool is_debug_switch(const char* name) {
    return std::string_view(name) == "debug" || std::string_view(name) == "fdebug";
}

// The codec layer takes the key itself or, for "vb", "ab", "sb", the generic key behind the media letter.
const AVOption* for_codecs(const char* name, const std::string& lookup) {
    const AVClass* codecs = avcodec_get_class();
    if (const AVOption* direct =
            known_by(codecs, lookup.c_str(), AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ))
        return direct;
    const bool lettered = name[0] == 'v' || name[0] == 'a' || name[0] == 's';
    return lettered ? known_by(codecs, name + 1, AV_OPT_SEARCH_FAKE_OBJ) : nullptr;
}

int refused_unless_set(void* scratch, const char* key, const char* value) {
    const int verdict = av_opt_set(scratch, key, value, 0);
    if (verdict < 0)
        report(AV_LOG_ERROR, "Error setting option %s.\n", key);
    return verdict;
}

// The scaler refuses its geometry keys: sizes and formats come from the engine's own options.
int check_scaler_value(const char* key, const char* value) {
    for (std::string_view geometry : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"}) {
        if (geometry != key)
            continue;
        report(AV_LOG_ERROR,
               "Directly using swscale dimensions/format options is not supported, please use the -s or "
               "-pix_fmt options\n");
        return AVERROR(EINVAL);
    }
    std::unique_ptr<SwsContext, void (*)(SwsContext*)> scratch(sws_alloc_context(), sws_freeContext);
    return refused_unless_set(scratch.get(), key, value);
}

int check_resampler_value(const char* key, const char* value) {
    SwrContext* scratch = swr_alloc();
    const int verdict = refused_unless_set(scratch, key, value);
    swr_free(&scratch);
    return verdict;
}

// The converters come after codecs and formats; a value is tried on a scratch context first so that a
// bad one fails while the command line is read, not when the first frame arrives.
struct Converter {
    const AVClass* (*layer)();
    AVDictionary* RoutedDicts::*kept;
    int (*check)(const char*, const char*);
};

int route_to_converters(const char* key, const char* value) {
    static const Converter converters[] = {
        {sws_get_class, &RoutedDicts::scaler, check_scaler_value},
        {swr_get_class, &RoutedDicts::resampler, check_resampler_value},
    };
    for (const Converter& c : converters) {
        const AVOption* option = known_by(c.layer(), key, AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
        if (!option)
            continue;
        if (const int verdict = c.check(key, value); verdict < 0)
            return verdict;
        keep(&(routed_dicts().*c.kept), key, value, option);
        return 0;
    }
    return AVERROR_OPTION_NOT_FOUND;
}

}  // namespace

int route_unknown_option(const char* opt, const char* arg) {
    if (is_debug_switch(opt))
        av_log_set_level(AV_LOG_DEBUG);
    // a stream specifier after ':' travels with the key but plays no part in the look-up
    const std::string lookup(opt, std::strcspn(opt, ":"));
    const AVOption* codec_side = for_codecs(opt, lookup);
    const AVOption* format_side =
        known_by(avformat_get_class(), lookup.c_str(), AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ);
    RoutedDicts& pending = routed_dicts();
    if (codec_side)
        keep(&pending.codec, opt, arg, codec_side);
    if (format_side)
        keep(&pending.format, opt, arg, format_side);
    if (codec_side && format_side)
        report(AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
    if (codec_side || format_side)
        return 0;
    return route_to_converters(opt, arg);
}
