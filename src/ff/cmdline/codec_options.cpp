// SPDX-License-Identifier: GPL-3.0-or-later
// Handing a file's codec options to each of its streams. A key may carry a stream specifier after
// ':' ("b:v:0"); the option reaches a stream when the specifier selects it and the codec (its own
// options or the generic codec layer) has the option for the stream's direction and media type.
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "ff/cmdline/codec_options.h"
#include "ff/cmdutils.h"
#include "ff/engine.h"

namespace ff::cmdline {

namespace {

// What marks a codec option as one for a media type, and the letter of its short keys ("vb", "ab").
struct MediaMark {
    AVMediaType media;
    int option_flag;
    char letter;
};
constexpr std::array kMediaMarks = {
    MediaMark{AVMEDIA_TYPE_VIDEO, AV_OPT_FLAG_VIDEO_PARAM, 'v'},
    MediaMark{AVMEDIA_TYPE_AUDIO, AV_OPT_FLAG_AUDIO_PARAM, 'a'},
    MediaMark{AVMEDIA_TYPE_SUBTITLE, AV_OPT_FLAG_SUBTITLE_PARAM, 's'},
};

const MediaMark* mark_of(AVMediaType media) {
    const auto* hit = std::find_if(kMediaMarks.begin(), kMediaMarks.end(),
                                   [media](const MediaMark& m) { return m.media == media; });
    return hit == kMediaMarks.end() ? nullptr : hit;
}

// Whether the class (a codec's own, or the generic one) has an option of that name carrying all of
// `wanted`'s flags.
bool has_option(const AVClass* klass, const std::string& name, int wanted) {
    if (!klass)
        return false;
    return av_opt_find(&klass, name.c_str(), nullptr, wanted, AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
}

}  // namespace

std::optional<std::string> codec_option_key(const CodecSide& side, std::string_view key) {
    std::string name(key);
    if (!side.codec)
        return name;
    const MediaMark* mark = mark_of(side.media);
    const int wanted = (side.encoding ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM) |
                       (mark ? mark->option_flag : 0);
    const AVClass* generic = avcodec_get_class();
    if (has_option(side.codec->priv_class, name, wanted) || has_option(generic, name, wanted))
        return name;
    const bool lettered = mark && name.size() > 1 && name.front() == mark->letter;
    if (lettered && has_option(generic, name.substr(1), wanted))
        return name.substr(1);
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

struct DictionaryRelease {
    void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using Dictionary = std::unique_ptr<AVDictionary, DictionaryRelease>;

// The options one stream's codec receives, gathered entry by entry from its file's.
class StreamCodecOptions {
public:
    StreamCodecOptions(AVFormatContext* media, AVStream* stream, const ff::cmdline::CodecSide& side)
        : media_(media), stream_(stream), side_(side) {}

    // Takes the entry when it is for this stream; a negative code for a malformed specifier.
    int offer(const AVDictionaryEntry& entry) {
        const std::string_view key(entry.key);
        const std::size_t colon = key.find(':');
        const bool for_some = colon != std::string_view::npos;
        const int selects = for_some ? spec_matches(media_, stream_, entry.key + colon + 1) : 1;
        if (selects <= 0)
            return selects;
        if (const std::optional<std::string> as = ff::cmdline::codec_option_key(side_, key.substr(0, colon)))
            add(*as, entry.value);
        return 0;
    }

    AVDictionary* release() { return taken_.release(); }

private:
    void add(const std::string& key, const char* value) {
        AVDictionary* grown = taken_.release();
        av_dict_set(&grown, key.c_str(), value, 0);
        taken_.reset(grown);
    }

    AVFormatContext* media_;
    AVStream* stream_;
    ff::cmdline::CodecSide side_;
    Dictionary taken_;
};

// The codec a stream's options are checked against: the one named for it, else the default one of
// its id for the direction (a muxer's streams are encoded).
ff::cmdline::CodecSide side_of(const AVFormatContext& media, const AVStream& stream, AVCodecID id,
                               const AVCodec* named) {
    const bool encoding = media.oformat != nullptr;
    const AVCodec* codec = named ? named : (encoding ? avcodec_find_encoder(id) : avcodec_find_decoder(id));
    return {stream.codecpar->codec_type, encoding, codec};
}

}  // namespace

int select_codec_options(AVDictionary* given, AVCodecID id, AVFormatContext* media, AVStream* stream,
                         const AVCodec* codec, AVDictionary** out) {
    StreamCodecOptions picked(media, stream, side_of(*media, *stream, id, codec));
    for (const AVDictionaryEntry* entry = av_dict_get(given, "", nullptr, AV_DICT_IGNORE_SUFFIX); entry;
         entry = av_dict_get(given, "", entry, AV_DICT_IGNORE_SUFFIX)) {
        if (const int malformed = picked.offer(*entry); malformed < 0) {
            engine_exit(1);  // the run ends at a malformed specifier
            return malformed;
        }
    }
    *out = picked.release();
    return 0;
}

// An array of one dictionary per stream, as avformat_find_stream_info() takes it.
int probe_options_per_stream(AVFormatContext* media, AVDictionary* given, AVDictionary*** out) {
    *out = nullptr;
    const std::span<AVStream*> streams(media->streams, media->nb_streams);
    if (streams.empty())
        return 0;
    std::vector<Dictionary> each;
    each.reserve(streams.size());
    for (AVStream* stream : streams) {
        AVDictionary* own = nullptr;
        const int status =
            select_codec_options(given, stream->codecpar->codec_id, media, stream, nullptr, &own);
        if (status < 0)
            return status;
        each.emplace_back(own);
    }
    auto* array = static_cast<AVDictionary**>(av_calloc(each.size(), sizeof(AVDictionary*)));
    if (!array)
        return AVERROR(ENOMEM);
    for (std::size_t k = 0; k < each.size(); ++k)
        array[k] = each[k].release();
    *out = array;
    return 0;
}

void free_probe_options(AVDictionary** per_stream, int count) {
    if (!per_stream)
        return;
    for (AVDictionary*& d : std::span(per_stream, static_cast<std::size_t>(std::max(count, 0))))
        av_dict_free(&d);
    av_free(per_stream);
}
