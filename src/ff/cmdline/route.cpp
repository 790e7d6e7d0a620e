// SPDX-License-Identifier: GPL-3.0-or-later
// Options the engine's table does not know go to the libav layer that knows them: codecs and formats
// (with their protocols and devices) may both take one; the scaler and the resampler are asked only
// when neither did. What a layer takes is kept in its dictionary of the file being read.
#include <memory>
#include <string>
#include <string_view>
#include <utility>

extern "C" {
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"

using ff::cmdline::report;

namespace {

constexpr int kDeepSearch = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;

// The option of that name in the class tree; one with no flags at all is a placeholder and counts
// as unknown.
const AVOption* option_in(const AVClass* root, const std::string& name, int search) {
    const AVOption* found = av_opt_find(&root, name.c_str(), nullptr, 0, search);
    return (found && found->flags != 0) ? found : nullptr;
}

// The key as typed ("b:v", "vb"), and the name the layers look up (the key up to ':').
struct ForeignOption {
    std::string key;
    std::string name;
};

// Codecs take the name itself, or after a media letter ("vb", "ab", "sb") the generic option behind it.
const AVOption* codec_option(const ForeignOption& o) {
    if (const AVOption* direct = option_in(avcodec_get_class(), o.name, kDeepSearch))
        return direct;
    if (o.key.empty() || std::string_view("vas").find(o.key.front()) == std::string_view::npos)
        return nullptr;
    return option_in(avcodec_get_class(), o.key.substr(1), AV_OPT_SEARCH_FAKE_OBJ);
}

const AVOption* format_option(const ForeignOption& o) {
    return option_in(avformat_get_class(), o.name, kDeepSearch);
}

const AVOption* scaler_option(const ForeignOption& o) {
    return option_in(sws_get_class(), o.key, kDeepSearch);
}

const AVOption* resampler_option(const ForeignOption& o) {
    return option_in(swr_get_class(), o.key, kDeepSearch);
}

// A value is tried on a scratch context of the converter, so that a bad one fails now and not when
// the first frame reaches it.
template <typename Context>
int try_on(Context* scratch, const std::string& key, const char* value) {
    const int status = av_opt_set(scratch, key.c_str(), value, 0);
    if (status < 0)
        report(AV_LOG_ERROR, "Error setting option %s.\n", key.c_str());
    return status;
}

int scaler_accepts(const std::string& key, const char* value) {
    // sizes and pixel formats come from the engine's own options
    for (const std::string_view geometry : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"}) {
        if (key == geometry) {
            report(AV_LOG_ERROR,
                   "Directly using swscale dimensions/format options is not supported, please use the -s or "
                   "-pix_fmt options\n");
            return AVERROR(EINVAL);
        }
    }
    const std::unique_ptr<SwsContext, void (*)(SwsContext*)> scratch(sws_alloc_context(), &sws_freeContext);
    return try_on(scratch.get(), key, value);
}

int resampler_accepts(const std::string& key, const char* value) {
    const auto release = [](SwrContext* context) { swr_free(&context); };
    const std::unique_ptr<SwrContext, decltype(release)> scratch(swr_alloc(), release);
    return try_on(scratch.get(), key, value);
}

struct Layer {
    AVDictionary* RoutedDicts::*kept;
    const AVOption* (*knows)(const ForeignOption&);
    int (*accepts)(const std::string& key, const char* value);  // null: any value
};

constexpr Layer kSharedLayers[] = {
    {&RoutedDicts::codec, codec_option, nullptr},
    {&RoutedDicts::format, format_option, nullptr},
};
constexpr Layer kConverters[] = {
    {&RoutedDicts::scaler, scaler_option, scaler_accepts},
    {&RoutedDicts::resampler, resampler_option, resampler_accepts},
};

// A "+flag" or "-flag" value of a flags option adds to what the dictionary already holds.
void keep(AVDictionary** dict, const ForeignOption& o, const char* value, const AVOption& option) {
    const bool adds = option.type == AV_OPT_TYPE_FLAGS && (value[0] == '+' || value[0] == '-');
    av_dict_set(dict, o.key.c_str(), value, adds ? AV_DICT_APPEND : 0);
}

}  // namespace

int route_unknown_option(const char* key, const char* value, RoutedDicts& into) {
    const std::string_view typed(key);
    if (typed == "debug" || typed == "fdebug")
        av_log_set_level(AV_LOG_DEBUG);
    const ForeignOption o{std::string(typed), std::string(typed.substr(0, typed.find(':')))};
    int takers = 0;
    for (const Layer& layer : kSharedLayers) {
        if (const AVOption* option = layer.knows(o)) {
            keep(&(into.*layer.kept), o, value, *option);
            ++takers;
        }
    }
    if (takers == 2)
        report(AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", key);
    if (takers > 0)
        return 0;
    for (const Layer& layer : kConverters) {
        const AVOption* option = layer.knows(o);
        if (!option)
            continue;
        if (const int refused = layer.accepts(o.key, value); refused < 0)
            return refused;
        keep(&(into.*layer.kept), o, value, *option);
        return 0;
    }
    return AVERROR_OPTION_NOT_FOUND;
}

void RoutedDicts::take(RoutedDicts& from) noexcept {
    for (AVDictionary* RoutedDicts::*dict :
         {&RoutedDicts::codec, &RoutedDicts::format, &RoutedDicts::scaler, &RoutedDicts::resampler})
        this->*dict = std::exchange(from.*dict, nullptr);
}

void RoutedDicts::clear() {
    for (AVDictionary** dict : {&codec, &format, &scaler, &resampler})
        av_dict_free(dict);
}

// The dictionaries of the file being read: one set, since one command line is read at a time.
RoutedDicts& routed_dicts() {
    static RoutedDicts pending;
    return pending;
}

void drop_routed_dicts() {
    routed_dicts().clear();
}
