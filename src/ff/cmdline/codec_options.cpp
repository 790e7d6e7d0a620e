// Which of a file group's codec options reach one stream's encoder or decoder: the stream specifier
// after ':' must name the stream, and the codec (or the generic codec layer) must know the option for
// that direction and media type.
#include <string>

#include "ff/cmdline/codec_options.h"
#include "ff/cmdline/report.h"
#include "ff/cmdutils.h"
#include "ff/engine.h"

using ff::cmdline::report;

namespace {

bool knows(const AVClass* const* layer, const char* key, int flags) {
    return av_opt_find(const_cast<AVClass**>(layer), key, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

}  // namespace

namespace ff::cmdline {

CodecOptionScope::CodecOptionScope(AVMediaType kind, bool encoding, const AVCodec* codec) : codec_(codec) {
    flags_ = encoding ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
    if (kind == AVMEDIA_TYPE_VIDEO)
        flags_ |= AV_OPT_FLAG_VIDEO_PARAM, letter_ = 'v';
    else if (kind == AVMEDIA_TYPE_AUDIO)
        flags_ |= AV_OPT_FLAG_AUDIO_PARAM, letter_ = 'a';
    else if (kind == AVMEDIA_TYPE_SUBTITLE)
        flags_ |= AV_OPT_FLAG_SUBTITLE_PARAM, letter_ = 's';
}

std::optional<std::string> CodecOptionScope::accepted(const std::string& key) const {
    const AVClass* generic = avcodec_get_class();
    // a stream without a known codec takes everything; otherwise the generic layer or the codec's own
    // options decide
    bool own = codec_ && codec_->priv_class && knows(&codec_->priv_class, key.c_str(), flags_);
    if (!codec_ || own || knows(&generic, key.c_str(), flags_))
        return key;
    // "vb" for a video stream is the generic "b"
    if (letter_ && key.size() > 1 && key[0] == letter_ && knows(&generic, key.c_str() + 1, flags_))
        return key.substr(1);
    return std::nullopt;
}

}  // namespace ff::cmdline

int match_stream_specifier(AVFormatContext* s, AVStream* st, const char* spec) {
    int verdict = avformat_match_stream_specifier(s, st, spec);
    if (verdict < 0)
        av_log(s, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return verdict;
}

int select_codec_options(AVDictionary* opts, enum AVCodecID codec_id, AVFormatContext* s, AVStream* st,
                         const AVCodec* codec, AVDictionary** out) {
    bool encoding = s->oformat != nullptr;
    if (!codec)
        codec = encoding ? avcodec_find_encoder(codec_id) : avcodec_find_decoder(codec_id);
    ff::cmdline::CodecOptionScope scope(st->codecpar->codec_type, encoding, codec);
    AVDictionary* chosen = nullptr;
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(opts, "", e, AV_DICT_IGNORE_SUFFIX));) {
        std::string key = e->key;
        if (size_t colon = key.find(':'); colon != std::string::npos) {
            int named = match_stream_specifier(s, st, key.c_str() + colon + 1);
            if (named < 0) {
                av_dict_free(&chosen);
                engine_exit(1);
                return named;
            }
            if (!named)
                continue;  // meant for other streams
            key.erase(colon);
        }
        if (std::optional<std::string> as = scope.accepted(key))
            av_dict_set(&chosen, as->c_str(), e->value, 0);
    }
    *out = chosen;
    return 0;
}

int setup_find_stream_info_opts(AVFormatContext* s, AVDictionary* codec_opts, AVDictionary*** out) {
    *out = nullptr;
    unsigned count = s->nb_streams;
    if (!count)
        return 0;
    auto** per_stream = static_cast<AVDictionary**>(av_calloc(count, sizeof(AVDictionary*)));
    if (!per_stream)
        return AVERROR(ENOMEM);
    for (unsigned i = 0; i < count; i++) {
        AVStream* st = s->streams[i];
        if (int ret =
                select_codec_options(codec_opts, st->codecpar->codec_id, s, st, nullptr, &per_stream[i]);
            ret < 0) {
            free_stream_info_opts(per_stream, (int)i);
            return ret;
        }
    }
    *out = per_stream;
    return 0;
}

void free_stream_info_opts(AVDictionary** opts, int n) {
    for (int i = 0; opts && i < n; i++)
        av_dict_free(&opts[i]);
    av_free(opts);
}
