// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers over libav types that every stage of the engine uses: error and time-stamp texts for
// log lines, leftover-option checks, and the default layout of an audio input that names none.
#include <array>
#include <string>

extern "C" {
#include <libavutil/timestamp.h>
}

#include "ff/ffmpeg.h"

namespace {

// Texts handed out to log calls. One call may format several of them, so consecutive requests on a
// thread get distinct buffers; eight in flight is more than any log line uses.
template <size_t Width>
char* next_text_slot() {
    static thread_local std::array<std::array<char, Width>, 8> slots;
    static thread_local size_t turn = 0;
    turn = (turn + 1) % slots.size();
    return slots[turn].data();
}

}  // namespace

const char* av_err(int err) {
    char* text = next_text_slot<AV_ERROR_MAX_STRING_SIZE>();
    av_strerror(err, text, AV_ERROR_MAX_STRING_SIZE);
    return text;
}

const char* ts2str(int64_t ts) {
    return av_ts_make_string(next_text_slot<AV_TS_MAX_STRING_SIZE>(), ts);
}

const char* ts2timestr(int64_t ts, const AVRational* tb) {
    AVRational unit = *tb;  // the library takes a non-const pointer
    return av_ts_make_time_string(next_text_slot<AV_TS_MAX_STRING_SIZE>(), ts, &unit);
}

// Every key that `consumed` holds is deleted from *options.
void remove_avoptions(AVDictionary** options, AVDictionary* consumed) {
    const AVDictionaryEntry* e = av_dict_get(consumed, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    while (e != nullptr) {
        av_dict_set(options, e->key, nullptr, AV_DICT_MATCH_CASE);
        e = av_dict_get(consumed, "", e, AV_DICT_IGNORE_SUFFIX);
    }
}

// Whatever an object left in its option dictionary it did not know: the first such key ends the run.
int check_avoptions(AVDictionary* leftover) {
    if (av_dict_count(leftover) == 0)
        return 0;
    const AVDictionaryEntry* first = av_dict_get(leftover, "", nullptr, AV_DICT_IGNORE_SUFFIX);
    av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", first->key);
    return fatal(AVERROR_OPTION_NOT_FOUND);
}

// A decoder that reports a channel count but no layout gets the default layout for that count, as long
// as the count is within -guess_layout_max. Returns 0 when the stream stays without a layout.
int guess_input_channel_layout(InputStream* ist) {
    AVChannelLayout& have = ist->dec_ctx->ch_layout;
    if (have.order != AV_CHANNEL_ORDER_UNSPEC)
        return 1;
    const int count = have.nb_channels;
    if (count > ist->guess_layout_max)
        return 0;
    AVChannelLayout guessed{};
    av_channel_layout_default(&guessed, count);
    if (guessed.order == AV_CHANNEL_ORDER_UNSPEC)
        return 0;
    av_channel_layout_uninit(&have);
    have = guessed;
    std::string described(256, '\0');
    av_channel_layout_describe(&have, described.data(), described.size());
    av_log(nullptr, AV_LOG_WARNING, "Guessed Channel Layout for Input Stream #%d.%d : %s\n", ist->file_index,
           ist->st->index, described.c_str());
    return 1;
}
