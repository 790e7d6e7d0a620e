// Small helpers over libav types that every stage of the engine uses: error and time-stamp texts for
// log lines, leftover-option checks, and the default layout of an audio input that names none.
#include <string>

extern "C" {
#include <libavutil/timestamp.h>
}

#include "ff/ffmpeg.h"

namespace {

// A few texts of one kind may appear in a single log call, so each call gets its own slot of a ring.
template <size_t Size>
struct TextRing {
    char slots[8][Size];
    unsigned next = 0;
    char* take() { return slots[next++ % 8]; }
};

}  // namespace

const char* av_err(int err) {
    static thread_local char text[AV_ERROR_MAX_STRING_SIZE];
    return av_make_error_string(text, sizeof(text), err);
}

const char* ts2str(int64_t ts) {
    static thread_local TextRing<AV_TS_MAX_STRING_SIZE> ring;
    return av_ts_make_string(ring.take(), ts);
}

const char* ts2timestr(int64_t ts, const AVRational* tb) {
    static thread_local TextRing<AV_TS_MAX_STRING_SIZE> ring;
    AVRational base = *tb;
    return av_ts_make_time_string(ring.take(), ts, &base);
}

// Deletes from *from every key that `used` has.
void remove_avoptions(AVDictionary** from, AVDictionary* used) {
    for (const AVDictionaryEntry* entry = nullptr;
         (entry = av_dict_get(used, "", entry, AV_DICT_IGNORE_SUFFIX));)
        av_dict_set(from, entry->key, nullptr, AV_DICT_MATCH_CASE);
}

// An option left in the dictionary after the object took what it knows was never applied: fatal.
int check_avoptions(AVDictionary* left) {
    const AVDictionaryEntry* unused = av_dict_get(left, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    if (!unused)
        return 0;
    av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", unused->key);
    return fatal(AVERROR_OPTION_NOT_FOUND);
}

// A decoder that reports channels but no layout gets the default layout for that many channels, up to
// -guess_layout_max. Returns 0 when the stream is left without a layout.
int guess_input_channel_layout(InputStream* ist) {
    AVChannelLayout& layout = ist->dec_ctx->ch_layout;
    if (layout.order != AV_CHANNEL_ORDER_UNSPEC)
        return 1;
    const int channels = layout.nb_channels;
    if (channels > ist->guess_layout_max)
        return 0;
    av_channel_layout_uninit(&layout);
    av_channel_layout_default(&layout, channels);
    if (layout.order == AV_CHANNEL_ORDER_UNSPEC)
        return 0;
    char name[256];
    av_channel_layout_describe(&layout, name, sizeof(name));
    av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for Input Stream #%d.%d : %s\n", ist->file_index,
           ist->st->index, name);
    return 1;
}
