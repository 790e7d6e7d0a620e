// SPDX-License-Identifier: GPL-3.0-or-later
// Controls the client holds over one output of a running transcode, its publishing output: a new video
// bitrate for that output's encoder, taken between frames; the dropping of that encoder's pictures that
// are not key frames; and a note of every packet handed to the output's muxer. The output is named by its
// URL. Everything here is process-wide, like the engine's stop flags; any thread may call the setters.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;

// Called on the engine's thread for every packet of the watched output, as it goes to the muxer: its
// size in bytes, its time stamp in ms (the stream's own clock) and whether it is video.
using PublishPacketObserver = void (*)(std::int64_t bytes, std::int64_t media_ms, bool video);

// Watches the output whose URL is `url` from the next packet on; resets bitrate, dropping and the count.
// The observer may be null. publish_control_end stops watching.
void publish_control_begin(const char* url, PublishPacketObserver observer);
void publish_control_end();

// The video bitrate (bit/s) the watched output's encoder is to run at; it takes effect before the next
// frame goes in. The peak rate follows at 1.5 times and the rate buffer at one second of it.
void publish_set_video_bitrate(std::int64_t bits_per_second);
// While on, the watched output's video pictures are not encoded unless the encoder is to make a key frame
// of them (the encoder must not look ahead: it would hold the pictures let through for seconds); the
// stream's clock goes on, so the next picture keeps its time, and the first picture after a run of dropped
// ones is made a key frame, so nothing refers across the gap.
void publish_set_dropping(bool on);
// Pictures left out by dropping since publish_control_begin.
std::int64_t publish_dropped_frames();

// The waits between connection attempts of the watched output: the first attempt after a loss at once,
// then `first_ms`, growing 1.5 times per failed attempt up to `cap_ms`. Times come from the caller.
class RetryBackoff {
public:
    RetryBackoff(std::int64_t first_ms = 1000, std::int64_t cap_ms = 5000) : first_(first_ms), cap_(cap_ms) {}
    // A connection took: the next loss starts again from the first wait.
    void reset();
    bool may_try(std::int64_t now_ms) const { return now_ms >= next_at_; }
    // An attempt failed at now_ms: the wait before the next one.
    std::int64_t failed(std::int64_t now_ms);

private:
    std::int64_t first_;
    std::int64_t cap_;
    std::int64_t wait_ = 0;  // the last wait given; 0: none since the last connection
    std::int64_t next_at_ = 0;
};

// Called on the sending thread after every failed connection attempt of the watched output, with the
// wait before the next attempt.
using PublishRetryObserver = void (*)(std::int64_t wait_ms);
void publish_set_retry_observer(PublishRetryObserver observer);

// Follows an FLV byte stream as the muxer writes it, in chunks of any size, and leaves out what a viewer
// joining a resumed broadcast must not get first. Until the first key picture (not its decoder settings)
// every audio tag is left out: those are sound queued ahead of the picture, and one written before the
// connection broke; after it, audio tags stamped earlier than that picture. Tags are left out whole (header,
// data and the size after them); decoder settings of either kind, script tags and all video pass. A stream
// that does not start as FLV passes untouched. With `realign` off everything passes.
class FlvSessionFilter {
public:
    explicit FlvSessionFilter(bool realign) : realign_(realign) {}
    // Calls forward(data, size) for every run of bytes that passes, in order; bytes of a tag header are
    // held back (at most 13) until the tag is decided. Returns the first error forward gave, or 0.
    template <typename Forward>
    int feed(const std::uint8_t* data, std::size_t size, Forward&& forward);
    std::int64_t droppedTags() const { return dropped_; }

private:
    enum class State { FileHeader, TagHead, Pass, Skip, Through };
    bool keep(std::size_t dataBytes);  // decides the tag whose head (and dataBytes of data) is in head_
    bool realign_;
    State state_ = State::FileHeader;
    std::uint8_t head_[13] = {};
    std::size_t held_ = 0;    // bytes in head_
    std::size_t want_ = 0;    // head bytes needed to decide (11 until the size is known)
    std::uint64_t left_ = 0;  // bytes of the current tag (data and trailing size) still to pass or skip
    bool keySeen_ = false;
    std::uint32_t keyStamp_ = 0;
    std::int64_t dropped_ = 0;
};

template <typename Forward>
int FlvSessionFilter::feed(const std::uint8_t* data, std::size_t size, Forward&& forward) {
    while (size > 0) {
        switch (state_) {
            case State::Through:
                return forward(data, size);
            case State::FileHeader: {
                // The 9-byte file header and the first (zero) previous-tag size pass as they are.
                const std::size_t n = std::min<std::size_t>(size, 13 - held_);
                std::memcpy(head_ + held_, data, n);
                held_ += n;
                data += n;
                size -= n;
                if (held_ < 13)
                    return 0;
                const bool flv = head_[0] == 'F' && head_[1] == 'L' && head_[2] == 'V';
                state_ = flv && realign_ ? State::TagHead : State::Through;
                held_ = 0;
                want_ = 11;
                if (int rc = forward(head_, 13); rc < 0)
                    return rc;
                break;
            }
            case State::TagHead: {
                const std::size_t n = std::min(size, want_ - held_);
                std::memcpy(head_ + held_, data, n);
                held_ += n;
                data += n;
                size -= n;
                if (held_ == 11 && want_ == 11) {
                    const std::uint32_t dataSize =
                        std::uint32_t(head_[1]) << 16 | std::uint32_t(head_[2]) << 8 | head_[3];
                    want_ = 11 + std::min<std::uint32_t>(dataSize, 2);
                    left_ = dataSize + 4 - (want_ - 11);
                }
                if (held_ < want_)
                    break;  // more of the head in this chunk, or the next
                const std::size_t got = held_;
                held_ = 0;
                want_ = 11;
                if (keep(got - 11)) {
                    state_ = State::Pass;
                    if (int rc = forward(head_, got); rc < 0)
                        return rc;
                } else {
                    ++dropped_;
                    state_ = State::Skip;
                }
                break;
            }
            case State::Pass:
            case State::Skip: {
                const std::size_t n = std::min<std::uint64_t>(size, left_);
                if (state_ == State::Pass && n > 0)
                    if (int rc = forward(data, n); rc < 0)
                        return rc;
                data += n;
                size -= n;
                left_ -= n;
                if (left_ == 0)
                    state_ = State::TagHead;
                break;
            }
        }
    }
    return 0;
}

// Engine hooks. Opens of the watched output's address (a queue's sender opens it through the context it
// was made in) go through the back-off: an attempt before its time fails as a refused connection would,
// unless the last attempt found no TCP answer and a short TCP probe now gets one. Every attempt makes the
// full connect only once a plain TCP connect to the address is answered.
// After an open that succeeds, other than the first, the next picture of the watched output is made a key
// frame.
void publish_adopt_output(AVFormatContext* output);
// True when the frame is not to be encoded (it was dropped); also applies a new bitrate. `muxed_dts` is
// where the stream stands in the output (in `muxed_base`): a dropped picture moves it on to the picture's
// time, so that the loop, which feeds the stream furthest behind, keeps reading the others.
bool publish_skips_frame(const AVFormatContext* output, AVCodecContext* encoder, AVFrame* frame,
                         std::int64_t* muxed_dts, AVRational muxed_base);
// Notes a packet on its way into `output`'s muxer, in `time_base`.
void publish_note_packet(const AVFormatContext* output, const AVPacket* packet, int time_base_num,
                         int time_base_den);
