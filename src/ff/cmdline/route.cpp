// Options the engine's table does not know are offered to libav's layers in turn: codecs, formats
// (with protocols and devices), then the scaler and the resampler, and kept in the group's dictionaries.
#include <cstring>
#include <memory>
#include <string>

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

// Scaler and resampler options are tried on a scratch context so that a bad value fails now.
template <typename Context, typename Free>
int try_on(Context* scratch, Free release, const char* key, const char* value) {
    int ret = av_opt_set(scratch, key, value, 0);
    release(scratch);
    if (ret < 0)
        report(AV_LOG_ERROR, "Error setting option %s.\n", key);
    return ret;
}

bool sets_scaler_geometry(const char* key) {
    for (const char* name : {"srcw", "srch", "dstw", "dsth", "src_format", "dst_format"}) {
        if (!strcmp(key, name))
            return true;
    }
    return false;
}

}  // namespace

int route_unknown_option(const char* opt, const char* arg) {
    if (!strcmp(opt, "debug") || !strcmp(opt, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);
    // a stream specifier after ':' travels with the key but plays no part in the look-up
    std::string bare(opt, strcspn(opt, ":"));
    const int deep = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    OptionDicts& pending = option_dicts();

    const AVOption* codec_option = known_by(avcodec_get_class(), bare.c_str(), deep);
    // "vb", "ab", ...: a generic codec option behind a media-type letter
    if (!codec_option && opt[0] && strchr("vas", opt[0]))
        codec_option = known_by(avcodec_get_class(), opt + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (codec_option)
        keep(&pending.codec_opts, opt, arg, codec_option);
    if (const AVOption* format_option = known_by(avformat_get_class(), bare.c_str(), deep)) {
        keep(&pending.format_opts, opt, arg, format_option);
        if (codec_option)
            report(AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", opt);
        return 0;
    }
    if (codec_option)
        return 0;

    if (const AVOption* scaler_option = known_by(sws_get_class(), opt, deep)) {
        if (sets_scaler_geometry(opt)) {
            report(AV_LOG_ERROR,
                   "Directly using swscale dimensions/format options is not supported, please use the -s or "
                   "-pix_fmt options\n");
            return AVERROR(EINVAL);
        }
        if (int ret = try_on(sws_alloc_context(), sws_freeContext, opt, arg); ret < 0)
            return ret;
        keep(&pending.sws_dict, opt, arg, scaler_option);
        return 0;
    }
    if (const AVOption* resampler_option = known_by(swr_get_class(), opt, deep)) {
        auto release = [](SwrContext* s) { swr_free(&s); };
        if (int ret = try_on(swr_alloc(), release, opt, arg); ret < 0)
            return ret;
        keep(&pending.swr_opts, opt, arg, resampler_option);
        return 0;
    }
    return AVERROR_OPTION_NOT_FOUND;
}
