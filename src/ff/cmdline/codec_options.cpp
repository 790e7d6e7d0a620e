// SPDX-License-Identifier: GPL-3.0-or-later
// Which of a file group's codec options reach one stream's encoder or decoder: the stream specifier
// after ':' must name the stream, and the codec (or the generic codec layer) must know the option for
// that direction and media type.
#include <algorithm>
#include <cstring>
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

// A codec option's key as typed: "b:v:0" is the option "b" for the streams that "v:0" names; a key
// without ':' is for every stream.
struct TypedKey {
    std::string option;
    const char* streams = nullptr;
};

TypedKey typed_key(const char* key) {
    const char* colon = std::strchr(key, ':');
    if (!colon)
        return {key, nullptr};
    return {std::string(key, colon), colon + 1};
}

// The entries of a dictionary in their order, as (key, value) pairs.
std::vector<std::pair<const char*, const char*>> entries_of(const AVDictionary* d) {
    std::vector<std::pair<const char*, const char*>> all;
    for (const AVDictionaryEntry* e = nullptr; (e = av_dict_get(d, "", e, AV_DICT_IGNORE_SUFFIX));)
        all.emplace_back(e->key, e->value);
    return all;
}

}  // namespace

int select_codec_options(AVDictionary* given, AVCodecID id, AVFormatContext* media, AVStream* stream,
                         const AVCodec* codec, AVDictionary** chosen) {
    // an output context is the encoding side; without a codec given, the default one for the id decides
    const bool to_encoder = media->oformat != nullptr;
    if (!codec)
        codec = to_encoder ? avcodec_find_encoder(id) : avcodec_find_decoder(id);
    const ff::cmdline::CodecOptionScope scope(stream->codecpar->codec_type, to_encoder, codec);
    OwnedDict picked;
    for (const auto& [key, value] : entries_of(given)) {
        const TypedKey typed = typed_key(key);
        // a malformed specifier ends the run; one that names other streams leaves the option to them
        const int named = typed.streams ? spec_matches(media, stream, typed.streams) : 1;
        if (named < 0) {
            engine_exit(1);
            return named;
        }
        const std::optional<std::string> under = named ? scope.accepted(typed.option) : std::nullopt;
        if (!under)
            continue;
        AVDictionary* d = picked.release();
        av_dict_set(&d, under->c_str(), value, 0);
        picked.reset(d);
    }
    *chosen = picked.release();
    return 0;
}

// For probing: each stream's own codec options, in an array of dictionaries the caller frees with
// free_probe_options.
int probe_options_per_stream(AVFormatContext* media, AVDictionary* given, AVDictionary*** out) {
    *out = nullptr;
    const unsigned count = media->nb_streams;
    if (count == 0)
        return 0;
    auto* per_stream = static_cast<AVDictionary**>(av_calloc(count, sizeof(AVDictionary*)));
    if (!per_stream)
        return AVERROR(ENOMEM);
    for (unsigned k = 0; k < count; ++k) {
        AVStream* stream = media->streams[k];
        const int status =
            select_codec_options(given, stream->codecpar->codec_id, media, stream, nullptr, &per_stream[k]);
        if (status < 0) {
            free_probe_options(per_stream, (int)k);
            return status;
        }
    }
    *out = per_stream;
    return 0;
}

void free_probe_options(AVDictionary** per_stream, int count) {
    if (!per_stream)
        return;
    std::for_each(per_stream, per_stream + count, [](AVDictionary*& d) { av_dict_free(&d); });
    av_free(per_stream);
}
