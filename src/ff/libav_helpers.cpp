// SPDX-License-Identifier: GPL-3.0-or-later
// Small helpers over libav types that every stage of the engine uses: error and time-stamp texts for
// log lines, and the checks of option dictionaries an object has taken what it knew from.
#include <array>
#include <string>

extern "C" {
#include <libavutil/timestamp.h>
}

#include "ff/ffmpeg.h"

namespace {

// A text made for a log call lives in a ring of buffers per thread: one call may format several texts,
// so each request takes the next buffer, and eight in flight is more than any log line uses.
template <size_t Width, typename Fill>
const char* in_ring(Fill fill) {
    static thread_local std::array<std::array<char, Width>, 8> ring;
    static thread_local unsigned next = 0;
    char* text = ring[next++ % ring.size()].data();
    return fill(text, Width);
}

// Calls visit(entry) for each entry of the dictionary, in order, until it returns false.
template <typename Visit>
void each_entry(const AVDictionary* dict, Visit visit) {
    for (const AVDictionaryEntry* at = nullptr;
         (at = av_dict_get(dict, "", at, AV_DICT_IGNORE_SUFFIX)) != nullptr && visit(*at);) {
    }
}

}  // namespace

const char* av_err(int err) {
    return in_ring<AV_ERROR_MAX_STRING_SIZE>([err](char* text, size_t room) {
        av_strerror(err, text, room);
        return text;
    });
}

const char* ts_text(int64_t ts) {
    return in_ring<AV_TS_MAX_STRING_SIZE>([ts](char* text, size_t) { return av_ts_make_string(text, ts); });
}

const char* ts_time_text(int64_t ts, const AVRational* tb) {
    return in_ring<AV_TS_MAX_STRING_SIZE>([ts, unit = *tb](char* text, size_t) mutable {
        return av_ts_make_time_string(text, ts, &unit);  // the library takes a non-const time base
    });
}

// Deletes from *options every key that `consumed` holds.
void drop_consumed_options(AVDictionary** options, AVDictionary* consumed) {
    each_entry(consumed, [options](const AVDictionaryEntry& used) {
        av_dict_set(options, used.key, nullptr, AV_DICT_MATCH_CASE);
        return true;
    });
}

// A dictionary an object gave back still holds the options it did not know: the first of them ends the run.
int reject_unused_options(AVDictionary* leftover) {
    int status = 0;
    each_entry(leftover, [&status](const AVDictionaryEntry& unknown) {
        av_log(nullptr, AV_LOG_FATAL, "Option %s not found.\n", unknown.key);
        status = fatal(AVERROR_OPTION_NOT_FOUND);
        return false;
    });
    return status;
}
