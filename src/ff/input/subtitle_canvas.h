// SPDX-License-Identifier: GPL-3.0-or-later
// Decoded subtitles as values, and the canvas on which a subtitle stream becomes video for filter graphs:
// each subtitle is painted on a clear picture that stays on until the next one or the subtitle's end.
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "ff/input/av_ptr.h"

struct GraphInput;

namespace castora::input {

// An AVSubtitle with an owner: moved, not copied, and freed when it goes.
class OwnedSubtitle {
public:
    OwnedSubtitle() = default;
    OwnedSubtitle(OwnedSubtitle&& other) noexcept : sub_(other.sub_) { other.sub_ = AVSubtitle{}; }
    OwnedSubtitle& operator=(OwnedSubtitle&& other) noexcept {
        if (this != &other) {
            avsubtitle_free(&sub_);
            sub_ = other.sub_;
            other.sub_ = AVSubtitle{};
        }
        return *this;
    }
    ~OwnedSubtitle() { avsubtitle_free(&sub_); }

    // A deep copy of a subtitle someone else frees: its rectangles, texts, bitmaps and palettes.
    static int duplicate(const AVSubtitle& from, OwnedSubtitle* to);

    AVSubtitle& get() { return sub_; }
    const AVSubtitle& get() const { return sub_; }

private:
    AVSubtitle sub_{};
};

// -fix_sub_duration: each subtitle waits for the next, which may shorten it so that the two do not overlap.
class SubtitleDurationFix {
public:
    // Takes the newest subtitle and gives back the one before it, ending where the newest starts; a
    // subtitle that this leaves no time is dropped. `log` is the decoder, for the debug line.
    std::optional<OwnedSubtitle> pass(OwnedSubtitle newest, void* log);
    // At the end of the stream the subtitle still waiting keeps its own duration.
    std::optional<OwnedSubtitle> release() { return std::exchange(waiting_, std::nullopt); }

private:
    std::optional<OwnedSubtitle> waiting_;
};

// Where a canvas's pictures go: a stream's graph inputs, in the stream's time base, at the decoder's
// picture size (0 where the decoder has none).
struct CanvasOutlet {
    const std::vector<GraphInput*>& inputs;
    AVRational time_base;
    int decoder_width = 0;
    int decoder_height = 0;
};

class SubtitleCanvas {
public:
    bool started() const { return picture_ != nullptr; }
    bool closed() const { return closed_; }

    // The size used where the decoder gives none, settled at the first graph: the largest picture among
    // the file's video streams, else 720x576.
    void settle_size(const AVFormatContext& file);
    int width_for(const CanvasOutlet& out) const { return out.decoder_width ? out.decoder_width : width_; }
    int height_for(const CanvasOutlet& out) const {
        return out.decoder_height ? out.decoder_height : height_;
    }
    // A graph is built on the canvas: from now on subtitles are painted.
    int start();

    // Paints the subtitle and sends the picture at the subtitle's start.
    int show(const CanvasOutlet& out, const AVSubtitle& sub);
    // A subtitle decoded before any graph was built: shown once one is.
    int keep_for_later(const AVSubtitle& sub);
    int show_kept(const CanvasOutlet& out);
    // Another packet of the file came at `now` (stream time base): a subtitle that has ended is cleared,
    // and inputs that asked for a picture get the current one again just before `now`, so that a graph
    // never waits for the next subtitle.
    void tick(const CanvasOutlet& out, int64_t now);
    // The stream ended: the last subtitle is cleared where it ends and the graph inputs get their end.
    void close(const CanvasOutlet& out);

private:
    // A clear picture with the subtitle's rectangles (none: stays clear), sent at `from` and kept until
    // `until`.
    int paint(const CanvasOutlet& out, const AVSubtitle* sub, int64_t from, int64_t until);
    int clear(const CanvasOutlet& out, int64_t when_blank);
    void send(const CanvasOutlet& out, int64_t pts);

    int width_ = 0;
    int height_ = 0;
    FramePtr picture_;
    int64_t sent_at_ = INT64_MIN;      // time of the last picture sent
    int64_t shown_until_ = INT64_MIN;  // end of what the picture shows
    bool blank_ = true;                // nothing sent since the canvas started
    bool closed_ = false;
    std::deque<OwnedSubtitle> kept_;
};

}  // namespace castora::input
