// SPDX-License-Identifier: GPL-3.0-or-later
// Rules of the output set-up stage as tables: which input stream automatic selection takes, and the
// parsing of -rc_override lists and quantiser matrices.
#include <gtest/gtest.h>

#include "ff/setup/stream_kinds.h"

namespace {

using ff::setup::Candidate;

// Builds a video candidate whose area is width times height; by default it has delivered packets,
// is not the default stream and is not cover art.
Candidate video(int64_t area, bool delivered = true, bool is_default = false, bool cover_art = false) {
    Candidate c;
    c.type = AVMEDIA_TYPE_VIDEO;
    c.area = area;
    c.delivered = delivered;
    c.is_default = is_default;
    c.cover_art = cover_art;
    return c;
}

// Builds an audio candidate ranked by channel count, delivered and non-default unless told
// otherwise.
Candidate audio(int channels, bool delivered = true, bool is_default = false) {
    Candidate c;
    c.type = AVMEDIA_TYPE_AUDIO;
    c.channels = channels;
    c.delivered = delivered;
    c.is_default = is_default;
    return c;
}

// Takes the candidate by value, so the returned copy is marked discarded and the caller's value is
// untouched.
Candidate discarded(Candidate c) {
    c.discarded = true;
    return c;
}

struct SelectionCase {
    const char* name;
    std::vector<Candidate> streams;
    bool wants_cover_art;
    int video;  // expected pick, -1 for none
    int audio;
};

class AutomaticSelection : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(AutomaticSelection, PicksTheExpectedStream) {
    const SelectionCase& c = GetParam();
    // Both pickers return an index into the whole list, so discarded entries and streams of the
    // other type still take up positions.
    EXPECT_EQ(ff::setup::best_video(c.streams, c.wants_cover_art), c.video);
    EXPECT_EQ(ff::setup::best_audio(c.streams), c.audio);
}

// A stream with packets beats one without, whatever its size; among streams without packets a
// default one beats a larger one; otherwise larger area or more channels wins, and the first of
// equals wins. A stream with no size or channels and no packets is dropped even when default.
// Cover art is used only when nothing else is there, unless the muxer wants cover art, in which
// case only cover art counts. In LargestPictureMostChannels, 96x64 at index 2 beats 64x48, and the
// first stereo stream, index 3, beats the later one.
INSTANTIATE_TEST_SUITE_P(
    Rules, AutomaticSelection,
    ::testing::Values(
        SelectionCase{"LargestPictureMostChannels",
                      {video(64 * 48), audio(1), video(96 * 64), audio(2), audio(2)},
                      false,
                      2,
                      3},
        SelectionCase{"DeliveredOutranksLarger", {video(1920 * 1080, false), video(64 * 48)}, false, 1, -1},
        SelectionCase{"DefaultOutranksLargerAmongSilent",
                      {video(1920 * 1080, false), video(64 * 48, false, true)},
                      false,
                      1,
                      -1},
        SelectionCase{
            "NoSizeNoPacketsIsPassedOverEvenWhenDefault", {video(0, false, true), audio(1)}, false, -1, 1},
        SelectionCase{"NoSizeButPacketsIsKept", {video(0, true)}, false, 0, -1},
        SelectionCase{
            "NoChannelsNoPacketsIsPassedOverEvenWhenDefault", {audio(0, false, true)}, false, -1, -1},
        SelectionCase{"CoverArtIsALastResort", {video(500 * 500, true, true, true), video(16)}, false, 1, -1},
        SelectionCase{"CoverArtAloneIsTaken", {video(500 * 500, true, false, true)}, false, 0, -1},
        SelectionCase{"MuxerAskingForCoverArtTakesOnlyCoverArt",
                      {video(1920 * 1080), video(300 * 300, true, false, true)},
                      true,
                      1,
                      -1},
        SelectionCase{"DiscardedStreamsAreNotCandidates",
                      {discarded(video(1920 * 1080)), video(16), discarded(audio(6)), audio(1)},
                      false,
                      1,
                      3},
        SelectionCase{"FirstOfEqualStreamsWins", {audio(2), audio(2)}, false, -1, 0},
        SelectionCase{"NothingToPick", {}, false, -1, -1}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return std::string(info.param.name); });

struct OverrideCase {
    const char* name;
    const char* text;
    bool ok;
    std::vector<std::tuple<int, int, int, float>> expected;  // start, end, qscale, quality factor
};

class RateOverrides : public ::testing::TestWithParam<OverrideCase> {};

// A list that should fail is checked only for the failed return; whatever was written to list is
// not compared.
TEST_P(RateOverrides, ParseAsListed) {
    const OverrideCase& c = GetParam();
    std::vector<RcOverride> list;
    ASSERT_EQ(ff::setup::parse_rate_overrides(c.text, &list), c.ok);
    if (!c.ok)
        return;
    ASSERT_EQ(list.size(), c.expected.size());
    for (size_t i = 0; i < list.size(); i++) {
        auto [start, end, q, factor] = c.expected[i];
        EXPECT_EQ(list[i].start_frame, start);
        EXPECT_EQ(list[i].end_frame, end);
        EXPECT_EQ(list[i].qscale, q);
        EXPECT_FLOAT_EQ(list[i].quality_factor, factor);
    }
}

// Entries are start,end,q joined by '/'; a non-negative q is the quantiser with quality factor 1,
// and a negative q gives quantiser 0 and factor -q/100 (-50 gives 0.5, -25 gives 0.25). An entry
// with two fields or a non-number fails the whole list.
INSTANTIATE_TEST_SUITE_P(
    Lists, RateOverrides,
    ::testing::Values(
        OverrideCase{"OneQuantiser", "0,10,4", true, {{0, 10, 4, 1.0f}}},
        OverrideCase{"QualityFactorFromNegative", "5,9,-50", true, {{5, 9, 0, 0.5f}}},
        OverrideCase{"SeveralSeparatedBySlash", "0,1,2/3,4,-25", true, {{0, 1, 2, 1.0f}, {3, 4, 0, 0.25f}}},
        OverrideCase{"MissingField", "0,10", false, {}},
        OverrideCase{"BadSecondEntry", "0,1,2/x", false, {}}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

// Builds "1,2,...,64"; a complete matrix returns -1 and fills m in order, while the three-value
// list returns 2.
TEST(QuantiserMatrix, SixtyFourCoefficientsParseAndAShortListNamesTheFirstMissing) {
    std::string full;
    for (int i = 0; i < 64; i++)
        full += std::to_string(i + 1) + (i < 63 ? "," : "");
    uint16_t m[64] = {};
    EXPECT_EQ(ff::setup::parse_matrix_coefficients(full, m), -1);
    EXPECT_EQ(m[0], 1);
    EXPECT_EQ(m[63], 64);
    EXPECT_EQ(ff::setup::parse_matrix_coefficients("1,2,3", m), 2);
}

}  // namespace

namespace {

using ff::setup::ChapterFit;

// One chapter against the output window: origin is where the output starts and span is its length,
// in the chapter's own time units; out_start and out_end are checked only for Inside.
struct ChapterCase {
    const char* name;
    int64_t start, end, origin, span;
    ChapterFit fit;
    int64_t out_start, out_end;  // when inside
};

class ChapterWindow : public ::testing::TestWithParam<ChapterCase> {};

TEST_P(ChapterWindow, PlacesTheChapter) {
    const ChapterCase& c = GetParam();
    ff::setup::ChapterSpan span;
    ASSERT_EQ(ff::setup::fit_chapter(c.start, c.end, c.origin, c.span, &span), c.fit);
    if (c.fit == ChapterFit::Inside) {
        EXPECT_EQ(span.start, c.out_start);
        EXPECT_EQ(span.end, c.out_end);
    }
}

// Span meaning the output has no length limit.
constexpr int64_t kNoLimit = INT64_MAX;

// An Inside chapter is shifted by origin and clamped to 0..span: 500..2000 with origin 1000
// becomes -500..1000 and then 0..1000, and 1000..5000 with span 3000 ends at 3000. Touching an
// edge of the window still counts as Inside and gives an empty span: ending at origin gives 0..0,
// and starting at origin plus span (500 + 3000) gives 3000..3000.
INSTANTIATE_TEST_SUITE_P(
    Windows, ChapterWindow,
    ::testing::Values(
        ChapterCase{"WholeFileUnchanged", 1000, 2000, 0, kNoLimit, ChapterFit::Inside, 1000, 2000},
        ChapterCase{"EndsBeforeTheOutputStarts", 0, 999, 1000, kNoLimit, ChapterFit::Before, 0, 0},
        ChapterCase{"EndingAtTheStartIsKeptEmpty", 0, 1000, 1000, kNoLimit, ChapterFit::Inside, 0, 0},
        ChapterCase{"StraddlingTheStartBeginsAtZero", 500, 2000, 1000, kNoLimit, ChapterFit::Inside, 0, 1000},
        ChapterCase{"CutAtTheOutputsEnd", 1000, 5000, 0, 3000, ChapterFit::Inside, 1000, 3000},
        ChapterCase{"StartingAfterTheEnd", 4000, 5000, 500, 3000, ChapterFit::After, 0, 0},
        ChapterCase{"StartingExactlyAtTheEndIsKept", 3500, 5000, 500, 3000, ChapterFit::Inside, 3000, 3000}),
    [](const ::testing::TestParamInfo<ChapterCase>& info) { return std::string(info.param.name); });

}  // namespace
