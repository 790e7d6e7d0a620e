// SPDX-License-Identifier: GPL-3.0-or-later
// The filter in front of a resumed broadcast's connection: which FLV tags reach the ingest, whatever the
// sizes of the chunks the muxer writes in.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ff/publish_control.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

struct Tag {
    std::uint8_t type;  // 8 audio, 9 video, 18 script
    std::uint32_t stamp;
    Bytes data;
    bool passes;  // expected of a resumed session
};

Bytes fileHeader() {
    return {'F', 'L', 'V', 1, 5, 0, 0, 0, 9, 0, 0, 0, 0};
}

void append(Bytes& out, const Tag& t) {
    const std::uint32_t size = static_cast<std::uint32_t>(t.data.size());
    const Bytes head{t.type,
                     std::uint8_t(size >> 16),
                     std::uint8_t(size >> 8),
                     std::uint8_t(size),
                     std::uint8_t(t.stamp >> 16),
                     std::uint8_t(t.stamp >> 8),
                     std::uint8_t(t.stamp),
                     std::uint8_t(t.stamp >> 24),
                     0,
                     0,
                     0};
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), t.data.begin(), t.data.end());
    const std::uint32_t previous = size + 11;
    out.insert(out.end(), {std::uint8_t(previous >> 24), std::uint8_t(previous >> 16),
                           std::uint8_t(previous >> 8), std::uint8_t(previous)});
}

// AAC and H.264 payloads: the first bytes say what they are, the rest is filler.
const Bytes kAacConfig{0xaf, 0x00, 0x12, 0x10};
const Bytes kAacFrame{0xaf, 0x01, 0x21, 0x10, 0x04, 0x60, 0x8c, 0x1c};
const Bytes kAvcConfig{0x17, 0x00, 0, 0, 0, 0x01, 0x64, 0x00, 0x1f};
const Bytes kAvcKey{0x17, 0x01, 0, 0, 0, 0, 0, 0, 5, 0x65, 0x88, 0x84, 0x00};
const Bytes kAvcInter{0x27, 0x01, 0, 0, 0, 0, 0, 0, 3, 0x41, 0x9a, 0x02};
const Bytes kScript{0x02, 0x00, 0x0a, 'o', 'n', 'M', 'e', 't', 'a', 'D', 'a', 't', 'a', 0x08, 0, 0, 0, 0};

struct Case {
    std::string name;
    std::vector<Tag> tags;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all{
        {"ResumedSession",
         {{18, 0, kScript, true},
          {9, 0, kAvcConfig, true},
          {8, 0, kAacConfig, true},
          {8, 120, kAacFrame, false},  // the packet whose write failed, sent again
          {8, 4980, kAacFrame, false},
          {9, 5000, kAvcKey, true},
          {8, 4990, kAacFrame, false},  // interleaved after the picture but older than it
          {8, 5000, kAacFrame, true},
          {8, 5021, kAacFrame, true},
          {9, 5033, kAvcInter, true},
          {9, 7000, kAvcKey, true},
          {8, 6990, kAacFrame, true}}},  // only the session's first key frame is a bound
        // The decoder settings carry the key nibble: they do not start the session's pictures.
        {"SettingsAfterSoundAreNoKeyFrame",
         {{8, 10, kAacFrame, false},
          {9, 20, kAvcConfig, true},
          {8, 30, kAacFrame, false},
          {9, 40, kAvcKey, true},
          {8, 40, kAacFrame, true}}},
        // Time stamps past 2^24 ms carry their top byte in the extension.
        {"ExtendedStamps",
         {{8, 0x00ffffff, kAacFrame, false},
          {9, 0x01000010, kAvcKey, true},
          {8, 0x0100000f, kAacFrame, false},
          {8, 0x01000020, kAacFrame, true}}},
        // Tags too short to show their packet type are still skipped or passed whole.
        {"ShortTags",
         {{8, 5, {}, false},
          {8, 6, {0xaf}, false},
          {9, 7, {0x17}, true},
          {8, 7, {0xaf}, true},
          {9, 8, {}, true}}},
    };
    return all;
}

struct Param {
    std::size_t caseIndex;
    std::size_t chunk;  // 0: the whole stream at once
};

std::string paramName(const testing::TestParamInfo<Param>& info) {
    return cases()[info.param.caseIndex].name + "_" +
           (info.param.chunk ? "Chunks" + std::to_string(info.param.chunk) : std::string("Whole"));
}

std::vector<Param> params() {
    std::vector<Param> all;
    for (std::size_t c = 0; c < cases().size(); ++c)
        for (std::size_t chunk : {1, 2, 5, 11, 13, 64, 0})
            all.push_back({c, chunk});
    return all;
}

Bytes run(FlvSessionFilter& filter, const Bytes& in, std::size_t chunk) {
    Bytes out;
    const std::size_t step = chunk ? chunk : in.size();
    for (std::size_t at = 0; at < in.size(); at += step) {
        const std::size_t n = std::min(step, in.size() - at);
        const int rc = filter.feed(in.data() + at, n, [&out](const std::uint8_t* data, std::size_t size) {
            out.insert(out.end(), data, data + size);
            return 0;
        });
        EXPECT_EQ(rc, 0);
    }
    return out;
}

class FlvSessionFilterTest : public testing::TestWithParam<Param> {};

TEST_P(FlvSessionFilterTest, AResumedSessionLeavesOutSoundBeforeItsFirstKeyFrameAndTheFirstPassesAll) {
    const Case& c = cases()[GetParam().caseIndex];
    Bytes in = fileHeader(), expected = fileHeader();
    std::int64_t left = 0;
    for (const Tag& t : c.tags) {
        append(in, t);
        if (t.passes)
            append(expected, t);
        else
            ++left;
    }
    FlvSessionFilter resumed(true);
    EXPECT_EQ(run(resumed, in, GetParam().chunk), expected);
    EXPECT_EQ(resumed.droppedTags(), left);

    FlvSessionFilter first(false);
    EXPECT_EQ(run(first, in, GetParam().chunk), in);
}

INSTANTIATE_TEST_SUITE_P(Streams, FlvSessionFilterTest, testing::ValuesIn(params()), paramName);

TEST(FlvSessionFilter, BytesThatAreNotFlvPassUntouched) {
    Bytes in(300);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<std::uint8_t>(i * 7 + 8);
    FlvSessionFilter filter(true);
    EXPECT_EQ(run(filter, in, 3), in);
}

TEST(FlvSessionFilter, AFailedForwardIsReturned) {
    Bytes in = fileHeader();
    append(in, {9, 0, kAvcKey, true});
    FlvSessionFilter filter(true);
    int calls = 0;
    const int rc = filter.feed(in.data(), in.size(), [&calls](const std::uint8_t*, std::size_t) {
        ++calls;
        return calls == 2 ? -32 : 0;
    });
    EXPECT_EQ(rc, -32);
    EXPECT_EQ(calls, 2);  // nothing more is forwarded after the failure
}

}  // namespace
