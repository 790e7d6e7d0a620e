// SPDX-License-Identifier: GPL-3.0-or-later
// The filter stage's small rules on their own: which frames renew a graph input, and the format lists an
// output chain hands to the format filters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ff/ffmpeg_filter.h"
#include "ff/filter_formats.h"

extern "C" {
#include <libavutil/buffer.h>
}

namespace {

using castora::ff::frame_renews_input;
using castora::ff::FrameShape;

// One row of the renewal table: the stream type, whether the graph is kept, a change applied to a
// frame that otherwise matches the known shape, and the answer frame_renews_input must give.
struct RenewCase {
    const char* name;
    AVMediaType stream;
    bool keep_graph;
    void (*change)(AVFrame&);  // what differs in the frame from what the input knows
    bool renews;
};

class FrameRenewsInput : public ::testing::TestWithParam<RenewCase> {};

// The known shape and the frame start identical (format 0, 64x48, 44100 Hz, stereo), so the case's
// change is the only difference the function can react to; known.layout points at a local that
// outlives the call.
TEST_P(FrameRenewsInput, AsTheStreamTypeAndReinitSettingSay) {
    const RenewCase& c = GetParam();
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    FrameShape known;
    known.format = 0;
    known.width = 64;
    known.height = 48;
    known.sample_rate = 44100;
    known.layout = &stereo;

    AVFrame* frame = av_frame_alloc();
    ASSERT_TRUE(frame);
    frame->format = 0;
    frame->width = 64;
    frame->height = 48;
    frame->sample_rate = 44100;
    frame->ch_layout = stereo;
    // For SameVideoFrame the change does nothing, which checks that an unchanged video frame does
    // not renew the input.
    c.change(*frame);
    EXPECT_EQ(frame_renews_input(known, *frame, c.stream, c.keep_graph), c.renews);
    av_frame_free(&frame);
}

// Gives the kept-graph hardware case a non-null hw_frames_ctx; the function-local static makes the
// zeroed 16-byte buffer on the first call and returns that same pointer afterwards.
AVBufferRef* hw_context() {
    static AVBufferRef* ref = av_buffer_allocz(16);
    return ref;
}

// The cases show video compares picture size and format but not sample rate, audio compares rate
// and channel layout but not picture size, and keep_graph suppresses a size change while a new
// hardware frames context still renews; the last lambda turns each case name into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRenewsInput,
    ::testing::Values(
        RenewCase{"SameVideoFrame", AVMEDIA_TYPE_VIDEO, false, [](AVFrame&) {}, false},
        RenewCase{"VideoSizeChanges", AVMEDIA_TYPE_VIDEO, false, [](AVFrame& f) { f.width = 32; }, true},
        RenewCase{"VideoFormatChanges", AVMEDIA_TYPE_VIDEO, false, [](AVFrame& f) { f.format = 2; }, true},
        RenewCase{"VideoIgnoresSampleRate", AVMEDIA_TYPE_VIDEO, false,
                  [](AVFrame& f) { f.sample_rate = 8000; }, false},
        RenewCase{"AudioRateChanges", AVMEDIA_TYPE_AUDIO, false, [](AVFrame& f) { f.sample_rate = 48000; },
                  true},
        RenewCase{"AudioLayoutChanges", AVMEDIA_TYPE_AUDIO, false,
                  [](AVFrame& f) { f.ch_layout = AV_CHANNEL_LAYOUT_MONO; }, true},
        RenewCase{"AudioIgnoresPictureSize", AVMEDIA_TYPE_AUDIO, false, [](AVFrame& f) { f.width = 1; },
                  false},
        RenewCase{"KeptGraphIgnoresNewSize", AVMEDIA_TYPE_VIDEO, true, [](AVFrame& f) { f.width = 32; },
                  false},
        RenewCase{"KeptGraphStillFollowsHardwareFrames", AVMEDIA_TYPE_VIDEO, true,
                  [](AVFrame& f) { f.hw_frames_ctx = hw_context(); }, true}),
    [](const ::testing::TestParamInfo<RenewCase>& info) { return std::string(info.param.name); });

// Needs an FFmpeg build with libx264, or the test stops at the assert; yuv420p is a format the
// encoder takes, so it comes back unflagged, while rgb24 must be swapped for another real format
// and flagged as substituted.
TEST(PixelFormatPick, KeepsWhatTheEncoderTakesAndSubstitutesTheClosestOtherwise) {
    const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
    ASSERT_TRUE(x264);
    auto kept = castora::ff::pick_pixel_format(x264, 0, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(kept.format, AV_PIX_FMT_YUV420P);
    EXPECT_FALSE(kept.substituted);
    auto other = castora::ff::pick_pixel_format(x264, 0, AV_PIX_FMT_RGB24);
    EXPECT_TRUE(other.substituted);
    EXPECT_NE(other.format, AV_PIX_FMT_RGB24);
    EXPECT_NE(other.format, AV_PIX_FMT_NONE);
}

// At unofficial strictness the list is the full-range yuvj formats followed by the limited-range
// yuv ones, joined with '|'; at normal strictness it must equal the encoder's own pix_fmts.
TEST(PixelFormatPick, JpegListDependsOnStrictness) {
    const AVCodec* mjpeg = avcodec_find_encoder(AV_CODEC_ID_MJPEG);
    ASSERT_TRUE(mjpeg);
    std::string relaxed =
        castora::ff::pixel_format_names(castora::ff::encoder_pixel_formats(mjpeg, FF_COMPLIANCE_UNOFFICIAL));
    EXPECT_EQ(relaxed, "yuvj420p|yuvj422p|yuvj444p|yuv420p|yuv422p|yuv444p");
    EXPECT_EQ(castora::ff::encoder_pixel_formats(mjpeg, FF_COMPLIANCE_NORMAL), mjpeg->pix_fmts);
}

// Each option appears as key=values plus ':' only when a fixed value or a list is given, and a
// fixed value replaces the list: fltp over {s16}, 22050 over {44100}, mono over the two layouts.
// Format -1, rate 0 and the zeroed layout mean nothing is fixed, and layouts print as hex channel
// masks, mono 0x4 and stereo 0x3.
TEST(AformatArgs, FixedValuesWinAndEachPartIsWrittenOnlyWhenKnown) {
    AVChannelLayout none{};
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    std::vector<AVChannelLayout> layouts(2);
    av_channel_layout_from_mask(&layouts[0], AV_CH_LAYOUT_MONO);
    av_channel_layout_from_mask(&layouts[1], AV_CH_LAYOUT_STEREO);
    struct Case {
        int fixed_format;
        std::vector<int> formats;
        int fixed_rate;
        std::vector<int> rates;
        const AVChannelLayout* fixed_layout;
        const std::vector<AVChannelLayout>* layouts;
        const char* args;
    };
    const Case cases[] = {
        {-1, {}, 0, {}, &none, nullptr, ""},
        {AV_SAMPLE_FMT_FLTP, {AV_SAMPLE_FMT_S16}, 0, {}, &none, nullptr, "sample_fmts=fltp:"},
        {-1,
         {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_FLT},
         0,
         {44100, 48000},
         &none,
         nullptr,
         "sample_fmts=s16|flt:sample_rates=44100|48000:"},
        {-1, {}, 22050, {44100}, &none, &layouts, "sample_rates=22050:channel_layouts=0x4|0x3:"},
        {-1, {}, 0, {}, &mono, &layouts, "channel_layouts=0x4:"},
    };
    for (const Case& c : cases) {
        castora::ff::AudioConstraints wanted;
        wanted.fixed_format = c.fixed_format;
        wanted.formats = c.formats;
        wanted.fixed_rate = c.fixed_rate;
        wanted.rates = c.rates;
        wanted.fixed_layout = c.fixed_layout;
        wanted.layouts = c.layouts;
        EXPECT_EQ(castora::ff::aformat_args(wanted), c.args);
    }
}

// keep returns 0 on success; the same frame is kept twice, with pts 3 and then 7, so each entry
// must capture the frame as it was at that call, and take hands them back first in, first out,
// returning null once the queue is empty.
TEST(PendingFrames, GivesBackWhatItKeptInOrderAsNewReferences) {
    castora::ff::PendingFrames pending;
    AVFrame* frame = av_frame_alloc();
    frame->format = AV_SAMPLE_FMT_S16;
    frame->nb_samples = 4;
    frame->ch_layout = AV_CHANNEL_LAYOUT_MONO;
    // Allocates the four mono s16 samples so the frame has data the queue can reference.
    ASSERT_EQ(av_frame_get_buffer(frame, 0), 0);
    for (int pts : {3, 7}) {
        frame->pts = pts;
        ASSERT_EQ(pending.keep(frame), 0);
    }
    av_frame_free(&frame);  // the queue holds its own references
    EXPECT_EQ(pending.size(), 2u);
    castora::ff::FramePtr first = pending.take();
    castora::ff::FramePtr second = pending.take();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pts, 3);
    EXPECT_EQ(second->pts, 7);
    EXPECT_EQ(first->nb_samples, 4);
    EXPECT_FALSE(pending.take());
}

}  // namespace
