// SPDX-License-Identifier: GPL-3.0-or-later
#include "ff/input/subtitle_canvas.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <span>

extern "C" {
#include <libavfilter/buffersrc.h>
#include <libavutil/mathematics.h>
}

#include "ff/ffmpeg_filter.h"
#include "ff/libav_helpers.h"

namespace castora::input {

namespace {

// Canvas size that settle_size falls back to when no video stream of the file reports both a width
// and a height.
constexpr int kPalSizeWidth = 720;
constexpr int kPalSizeHeight = 576;

// av_mallocz'd copy of `bytes` bytes, or null for a null source.
template <typename T>
bool clone_bytes(const T* from, size_t bytes, T** to) {
    *to = from ? static_cast<T*>(av_memdup(from, bytes)) : nullptr;
    // True when there was nothing to copy or the copy was made; false only when a non-null source
    // could not be duplicated.
    return !from || *to;
}

bool clone_rect(const AVSubtitleRect& from, AVSubtitleRect* to) {
    *to = from;
    // The struct copy still points at the source's buffers; they are nulled before cloning so
    // that, if a clone fails, the target holds only its own allocations and freeing its owner
    // never releases the source's memory.
    std::fill(std::begin(to->data), std::end(to->data), nullptr);
    to->text = nullptr;
    to->ass = nullptr;
    if (!clone_bytes(from.text, from.text ? strlen(from.text) + 1 : 0, &to->text) ||
        !clone_bytes(from.ass, from.ass ? strlen(from.ass) + 1 : 0, &to->ass))
        return false;
    if (from.type != SUBTITLE_BITMAP)
        return true;
    // Bitmap bytes are one stride per row, e.g. linesize 64 and h 10 give 640 bytes; the palette
    // is always copied as a full AVPALETTE_SIZE table.
    const size_t bitmap = static_cast<size_t>(from.linesize[0]) * from.h;
    return clone_bytes(from.data[0], bitmap, &to->data[0]) &&
           clone_bytes(from.data[1], AVPALETTE_SIZE, &to->data[1]);
}

// One palette-indexed rectangle onto the 32-bit picture; rectangles the picture cannot hold are left out.
void draw_rect(AVFrame& picture, const AVSubtitleRect& rect) {
    if (rect.type != SUBTITLE_BITMAP) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: non-bitmap subtitle\n");
        return;
    }
    // This bounds check keeps every written pixel inside the picture's rows; rectangles failing it
    // are skipped, not clipped.
    const bool inside =
        rect.x >= 0 && rect.y >= 0 && rect.x + rect.w <= picture.width && rect.y + rect.h <= picture.height;
    if (!inside) {
        av_log(nullptr, AV_LOG_WARNING, "sub2video: rectangle (%d %d %d %d) overflowing %d %d\n", rect.x,
               rect.y, rect.w, rect.h, picture.width, picture.height);
        return;
    }
    // Each index byte of data[0] selects one 32-bit colour from the palette in data[1].
    const auto* colours = reinterpret_cast<const uint32_t*>(rect.data[1]);
    for (int row = 0; row < rect.h; ++row) {
        const uint8_t* indices = rect.data[0] + static_cast<ptrdiff_t>(row) * rect.linesize[0];
        uint8_t* line = picture.data[0] + static_cast<ptrdiff_t>(rect.y + row) * picture.linesize[0];
        auto* pixels = reinterpret_cast<uint32_t*>(line) + rect.x;
        std::transform(indices, indices + rect.w, pixels, [colours](uint8_t i) { return colours[i]; });
    }
}

// Adds a millisecond offset to a microsecond start and rescales, e.g. start 2000000, 500 ms, time
// base 1/1000 gives 2500.
int64_t ms_after(int64_t start_us, uint32_t ms, AVRational to) {
    return av_rescale_q(start_us + int64_t{ms} * 1000, AV_TIME_BASE_Q, to);
}

}  // namespace

// The target is reset first; rectangles are counted in as each is allocated, so on ENOMEM the
// partial copy is still freed by the target's destructor.
int OwnedSubtitle::duplicate(const AVSubtitle& from, OwnedSubtitle* to) {
    *to = OwnedSubtitle();
    AVSubtitle& copy = to->sub_;
    copy = from;
    copy.rects = nullptr;
    copy.num_rects = 0;
    if (from.num_rects == 0)
        return 0;
    copy.rects = static_cast<AVSubtitleRect**>(av_calloc(from.num_rects, sizeof(AVSubtitleRect*)));
    if (!copy.rects)
        return AVERROR(ENOMEM);
    for (const AVSubtitleRect* rect : std::span(from.rects, from.num_rects)) {
        auto* made = static_cast<AVSubtitleRect*>(av_mallocz(sizeof(AVSubtitleRect)));
        if (!made)
            return AVERROR(ENOMEM);
        copy.rects[copy.num_rects++] = made;  // owned from here on, also when the copy fails
        if (!clone_rect(*rect, made))
            return AVERROR(ENOMEM);
    }
    return 0;
}

std::optional<OwnedSubtitle> SubtitleDurationFix::pass(OwnedSubtitle newest, void* log) {
    // The newest subtitle always becomes the waiting one; on the first call nothing was waiting,
    // so nothing comes out.
    std::optional<OwnedSubtitle> before = std::exchange(waiting_, std::move(newest));
    if (!before)
        return std::nullopt;
    AVSubtitle& earlier = before->get();
    // Subtitle pts is in microseconds, so dividing by 1000 gives milliseconds between starts:
    // earlier 1000000, newest 3500000 gives 2500, which cuts an end_display_time of 4000 down to
    // 2500.
    const int room = static_cast<int>(av_rescale(waiting_->get().pts - earlier.pts, 1, 1000));
    if (room < static_cast<int64_t>(earlier.end_display_time)) {
        av_log(log, AV_LOG_DEBUG, "Subtitle duration reduced from %" PRIu32 " to %d%s\n",
               earlier.end_display_time, room, room <= 0 ? ", dropping it" : "");
        earlier.end_display_time = room;
    }
    // A subtitle left with no positive time is freed here as `before` goes out of scope.
    if (room <= 0)
        return std::nullopt;
    return before;
}

// Runs only until a size is settled; later files do not change it.
void SubtitleCanvas::settle_size(const AVFormatContext& file) {
    if (width_ && height_)
        return;
    int widest = 0, tallest = 0;
    for (const AVStream* stream : std::span(file.streams, file.nb_streams)) {
        const AVCodecParameters& par = *stream->codecpar;
        if (par.codec_type != AVMEDIA_TYPE_VIDEO)
            continue;
        widest = std::max(widest, par.width);
        tallest = std::max(tallest, par.height);
    }
    if (!widest || !tallest) {
        widest = kPalSizeWidth;
        tallest = kPalSizeHeight;
    }
    av_log(const_cast<AVFormatContext*>(&file), AV_LOG_INFO, "sub2video: using %dx%d canvas\n", widest,
           tallest);
    width_ = widest;
    height_ = tallest;
}

int SubtitleCanvas::start() {
    if (picture_)
        return 0;
    // Without a picture, show_kept and tick do nothing.
    picture_.reset(av_frame_alloc());
    return picture_ ? 0 : AVERROR(ENOMEM);
}

void SubtitleCanvas::send(const CanvasOutlet& out, int64_t pts) {
    picture_->pts = pts;
    sent_at_ = pts;
    for (const GraphInput* input : out.inputs) {
        if (!input->source)
            continue;
        // KEEP_REF leaves picture_ usable so tick can resend it; EOF is not reported because an
        // input whose graph has ended refuses frames.
        const int status = av_buffersrc_add_frame_flags(input->source, picture_.get(),
                                                        AV_BUFFERSRC_FLAG_KEEP_REF | AV_BUFFERSRC_FLAG_PUSH);
        if (status < 0 && status != AVERROR_EOF)
            av_log(nullptr, AV_LOG_WARNING, "Error while add the frame to buffer source(%s).\n",
                   av_err(status));
    }
}

int SubtitleCanvas::paint(const CanvasOutlet& out, const AVSubtitle* sub, int64_t from, int64_t until) {
    AVFrame& picture = *picture_;
    // A new buffer is taken for every paint because buffers already sent are shared with the
    // graph; painting into them would change pictures the graph still holds.
    av_frame_unref(&picture);
    picture.format = AV_PIX_FMT_RGB32;
    picture.width = width_for(out);
    picture.height = height_for(out);
    if (const int status = av_frame_get_buffer(&picture, 0); status < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Impossible to get a blank canvas.\n");
        return status;
    }
    // Zeroed RGB32 pixels have zero alpha, so the picture is transparent wherever no rectangle is
    // drawn.
    std::memset(picture.data[0], 0, static_cast<size_t>(picture.height) * picture.linesize[0]);
    if (sub) {
        for (const AVSubtitleRect* rect : std::span(sub->rects, sub->num_rects))
            draw_rect(picture, *rect);
    }
    send(out, from);
    shown_until_ = until;
    blank_ = false;
    return 0;
}

int SubtitleCanvas::show(const CanvasOutlet& out, const AVSubtitle& sub) {
    return paint(out, &sub, ms_after(sub.pts, sub.start_display_time, out.time_base),
                 ms_after(sub.pts, sub.end_display_time, out.time_base));
}

// Cleared from where the shown subtitle ends; a canvas that showed nothing yet from `when_blank`.
int SubtitleCanvas::clear(const CanvasOutlet& out, int64_t when_blank) {
    // A clear picture lasts until INT64_MAX, so tick and close do not clear again.
    return paint(out, nullptr, blank_ ? when_blank : shown_until_, INT64_MAX);
}

int SubtitleCanvas::keep_for_later(const AVSubtitle& sub) {
    OwnedSubtitle copy;
    const int status = OwnedSubtitle::duplicate(sub, &copy);
    if (status >= 0)
        kept_.push_back(std::move(copy));
    return status;
}

int SubtitleCanvas::show_kept(const CanvasOutlet& out) {
    while (picture_ && !kept_.empty()) {
        // The subtitle leaves the queue before it is shown, so one that fails is freed rather than
        // retried.
        const OwnedSubtitle next = std::move(kept_.front());
        kept_.pop_front();
        if (const int status = show(out, next.get()); status < 0)
            return status;
    }
    return 0;
}

void SubtitleCanvas::tick(const CanvasOutlet& out, int64_t now) {
    // Example: sent_at_ 99 and now 100 return at once; with shown_until_ 90 and now 120 the canvas
    // is cleared at 90, then resent at 119 if a graph input asked.
    const int64_t just_before = now - 1;
    if (!picture_ || just_before <= sent_at_)
        return;
    if (blank_ || just_before >= shown_until_)
        clear(out, now);
    const bool asked = std::any_of(out.inputs.begin(), out.inputs.end(), [](const GraphInput* input) {
        // A nonzero count of failed requests means the graph wanted a frame this source could not
        // give.
        return input->source && av_buffersrc_get_nb_failed_requests(input->source) > 0;
    });
    if (asked)
        send(out, just_before);
}

void SubtitleCanvas::close(const CanvasOutlet& out) {
    if (!picture_ || closed_)
        return;
    // Skipped when the last paint was already a clear lasting to INT64_MAX.
    if (shown_until_ < INT64_MAX)
        clear(out, INT64_MAX);
    for (const GraphInput* input : out.inputs) {
        const int status = input->source ? av_buffersrc_add_frame(input->source, nullptr) : 0;
        if (status < 0 && status != AVERROR_EOF)
            av_log(nullptr, AV_LOG_WARNING, "Error while ending buffer source(%s).\n", av_err(status));
    }
    // Later calls return early, so each graph input gets its end only once.
    closed_ = true;
}

}  // namespace castora::input
