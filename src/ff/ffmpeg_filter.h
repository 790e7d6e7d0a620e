// SPDX-License-Identifier: GPL-3.0-or-later
// The filter stage's own types: the frames an input holds while its graph cannot be configured yet, and
// the rule that tells when a frame brings new input parameters.
#pragma once

extern "C" {
#include <libavutil/frame.h>
}

#include <deque>
#include <memory>

struct InputFilter;

namespace castora::ff {

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Frames that reached an input before every input of its graph knew its parameters, in order.
class PendingFrames {
public:
    // Keeps a new reference to the frame's data.
    int keep(const AVFrame* frame) {
        FramePtr copy(av_frame_clone(frame));
        if (!copy)
            return AVERROR(ENOMEM);
        frames_.push_back(std::move(copy));
        return 0;
    }
    // The oldest frame, or null when none is left.
    FramePtr take() {
        if (frames_.empty())
            return nullptr;
        FramePtr first = std::move(frames_.front());
        frames_.pop_front();
        return first;
    }
    size_t size() const { return frames_.size(); }

private:
    std::deque<FramePtr> frames_;
};

// What the input knows of the frames it takes, as far as the graph was built on it.
struct FrameShape {
    int format = -1;
    int width = 0, height = 0;
    int sample_rate = 0;
    const AVChannelLayout* layout = nullptr;
    const AVBufferRef* hw_frames = nullptr;
};

// Whether a frame from a stream of type `stream` needs the input's parameters renewed, and so the graph
// built again: another format, size (video) or rate and layout (audio), unless the stream keeps its graph
// (-reinit_filter 0 with a graph built, `keep_graph`); another hardware frames context always.
bool frame_renews_input(const FrameShape& known, const AVFrame& frame, AVMediaType stream, bool keep_graph);

}  // namespace castora::ff
