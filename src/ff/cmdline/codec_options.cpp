// SPDX-License-Identifier: GPL-3.0-or-later
// Which of a file group's codec options reach one stream's encoder or decoder: the stream specifier
// after ':' must name the stream, and the codec (or the generic codec layer) must know the option for
// that direction and media type.
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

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

namespace {

// Per media type: the option flag that marks options for it and the letter of the short keys ("vb").
struct KindMark {
    AVMediaType kind;
    int flag;
    char letter;
};
constexpr KindMark kKindMarks[] = {
    {AVMEDIA_TYPE_VIDEO, AV_OPT_FLAG_VIDEO_PARAM, 'v'},
    {AVMEDIA_TYPE_AUDIO, AV_OPT_FLAG_AUDIO_PARAM, 'a'},
    {AVMEDIA_TYPE_SUBTITLE, AV_OPT_FLAG_SUBTITLE_PARAM, 's'},
};

}  // namespace

CodecOptionScope::CodecOptionScope(AVMediaType kind, bool encoding, const AVCodec* codec)
    : codec_(codec), flags_(encoding ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM) {
    for (const KindMark& m : kKindMarks) {
        if (m.kind != kind)
            continue;
        flags_ |= m.flag;
        letter_ = m.letter;
    }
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

int spec_matches(AVFormatContext* media, AVStream* stream, const char* specifier) {
    const int verdict = avformat_match_stream_specifier(media, stream, specifier);
    if (verdict < 0)
        av_log(media, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", specifier);
    return verdict;
}

namespace {

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};
using OwnedDict = std::unique_ptr<AVDictionary, DictFree>;

// Adds one entry to an owned dictionary (av_dict_set may replace the dictionary itself).
void put(OwnedDict& into, const char* key, const char* value) {
    AVDictionary* d = into.release();
    av_dict_set(&d, key, value, 0);
    into.reset(d);
}

}  // namespace

int select_codec_options(AVDictionary* given, AVCodecID id, AVFormatContext* media, AVStream* stream,
                         const AVCodec* codec, AVDictionary** chosen) {
    // an output context is the encoding side; without a codec given, the default one for the id decides
    const bool to_encoder = media->oformat != nullptr;
    const AVCodec* target = codec;
    if (!target)
        target = to_encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    const ff::cmdline::CodecOptionScope scope(stream->codecpar->codec_type, to_encoder, target);
    OwnedDict picked;
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av_dict_get(given, "", entry, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
        std::string name(entry->key);
        const size_t colon = name.find(':');
        if (colon != std::string::npos) {
            // "key:spec" only reaches the streams the specifier names
            const int here = spec_matches(media, stream, name.c_str() + colon + 1);
            if (here < 0) {
                engine_exit(1);
                return here;
            }
            if (here == 0)
                continue;
            name.resize(colon);
        }
        const std::optional<std::string> under = scope.accepted(name);
        if (under)
            put(picked, under->c_str(), entry->value);
    }
    *chosen = picked.release();
    return 0;
}

int probe_options_per_stream(AVFormatContext* media, AVDictionary* given, AVDictionary*** out) {
    *out = nullptr;
    const int streams = static_cast<int>(media->nb_streams);
    if (streams == 0)
        return 0;
    // one dictionary per stream, in an array the caller frees with free_stream_info_opts
    std::vector<AVDictionary*> each(streams, nullptr);
    int failure = 0;
    int done = 0;
    for (; done < streams && failure >= 0; ++done) {
        AVStream* stream = media->streams[done];
        failure =
            select_codec_options(given, stream->codecpar->codec_id, media, stream, nullptr, &each[done]);
    }
    auto* array =
        failure < 0 ? nullptr : static_cast<AVDictionary**>(av_calloc(streams, sizeof(AVDictionary*)));
    if (!array) {
        for (AVDictionary*& d : each)
            av_dict_free(&d);
        return failure < 0 ? failure : AVERROR(ENOMEM);
    }
    std::copy(each.begin(), each.end(), array);
    *out = array;
    return 0;
}

void free_probe_options(AVDictionary** per_stream, int count) {
    if (!per_stream)
        return;
    std::for_each(per_stream, per_stream + count, [](AVDictionary*& d) { av_dict_free(&d); });
    av_free(per_stream);
}
