// SPDX-License-Identifier: GPL-3.0-or-later
// Table tests of the input window: -t/-to into a length, -sseof into a start, and the seek target.
#include <gtest/gtest.h>

#include <string>

#include "ff/input/input_window.h"

using namespace castora::input;

namespace {

// Times in these tables are microseconds, so 3 * S is three seconds.
constexpr int64_t S = 1000000;  // one second

// One settle_length case: the options going in, the note it should return, and the length and stop
// the options should hold afterwards.
struct LengthCase {
    std::string name;
    WindowOptions given;
    WindowNote note;
    int64_t length, stop;
};

class Length : public ::testing::TestWithParam<LengthCase> {};

TEST_P(Length, SettlesFromTAndTo) {
    const LengthCase& c = GetParam();
    // settle_length rewrites the options through the pointer, so it works on a copy and leaves the
    // table row unchanged.
    WindowOptions w = c.given;
    EXPECT_EQ(settle_length(&w), c.note);
    EXPECT_EQ(w.length, c.length);
    EXPECT_EQ(w.stop, c.stop);
}

// The positional options read start, from-end offset, length, stop, as the start table confirms.
// With a start of 1 s and a stop of 4 s the length becomes 3 s. When both a length and a stop are
// given, the length is kept, the stop is cleared and stop_ignored is returned. A stop equal to the
// start leaves the length unset and returns stop_before_start.
INSTANTIATE_TEST_SUITE_P(
    Rule, Length,
    ::testing::Values(
        LengthCase{"NeitherGiven", {}, WindowNote::none, kUnsetLength, kUnsetLength},
        LengthCase{"LengthOnly",
                   {kUnsetStart, kUnsetStart, 3 * S, kUnsetLength},
                   WindowNote::none,
                   3 * S,
                   kUnsetLength},
        LengthCase{
            "StopFromZero", {kUnsetStart, kUnsetStart, kUnsetLength, 4 * S}, WindowNote::none, 4 * S, 4 * S},
        LengthCase{
            "StopCountsFromStart", {1 * S, kUnsetStart, kUnsetLength, 4 * S}, WindowNote::none, 3 * S, 4 * S},
        LengthCase{"LengthWinsOverStop",
                   {1 * S, kUnsetStart, 2 * S, 4 * S},
                   WindowNote::stop_ignored,
                   2 * S,
                   kUnsetLength},
        LengthCase{"StopAtStartRefused",
                   {4 * S, kUnsetStart, kUnsetLength, 4 * S},
                   WindowNote::stop_before_start,
                   kUnsetLength,
                   4 * S}),
    [](const auto& info) { return info.param.name; });

struct StartCase {
    std::string name;
    WindowOptions given;
    // A duration of 0 is how the UnknownDuration row gives a file of unknown length.
    int64_t file_duration;
    WindowNote note;
    int64_t start;
};

class Start : public ::testing::TestWithParam<StartCase> {};

TEST_P(Start, SettlesFromSsAndSseof) {
    const StartCase& c = GetParam();
    WindowOptions w = c.given;
    EXPECT_EQ(settle_start(&w, c.file_duration), c.note);
    EXPECT_EQ(w.start, c.start);
}

// A -3 s offset from the end of a 10 s file gives a start of 7 s. An offset of 0 is refused as not
// negative. A -30 s offset would land before the file's start, so the start stays unset. A given
// start is kept over an offset, with from_end_ignored returned.
INSTANTIATE_TEST_SUITE_P(
    Rule, Start,
    ::testing::Values(
        StartCase{"NoSseof", {2 * S}, 10 * S, WindowNote::none, 2 * S},
        StartCase{"SseofFromEnd", {kUnsetStart, -3 * S}, 10 * S, WindowNote::none, 7 * S},
        StartCase{"SsWinsOverSseof", {2 * S, -3 * S}, 10 * S, WindowNote::from_end_ignored, 2 * S},
        StartCase{
            "SseofMustBeNegative", {kUnsetStart, 0}, 10 * S, WindowNote::from_end_not_negative, kUnsetStart},
        StartCase{"UnknownDuration", {kUnsetStart, -3 * S}, 0, WindowNote::from_end_unknown, kUnsetStart},
        StartCase{"BeforeTheStartIgnored",
                  {kUnsetStart, -30 * S},
                  10 * S,
                  WindowNote::from_end_before_start,
                  kUnsetStart}),
    [](const auto& info) { return info.param.name; });

// Only the call with its second argument true and its third false moves the target, by 130434
// microseconds. The other two combinations return 10 s unchanged.
TEST(SeekTarget, BacksOffOnlyForReorderingStreamsInDtsSeekingFormats) {
    EXPECT_EQ(seek_target(10 * S, false, false), 10 * S);
    EXPECT_EQ(seek_target(10 * S, true, true), 10 * S);
    EXPECT_EQ(seek_target(10 * S, true, false), 10 * S - 130434);
}

}  // namespace
