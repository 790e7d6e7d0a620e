// SPDX-License-Identifier: GPL-3.0-or-later
// Which codec options reach a stream's codec, and under which key, as a table over real codecs.
#include <gtest/gtest.h>

#include "ff/cmdline/codec_options.h"

namespace {

// One table row: the stream's media type, whether it is encoded, the codec name looked up through
// libavcodec, the option key as given, and the key it should reach the codec under.
struct ScopeCase {
    const char* name;
    AVMediaType kind;
    bool encoding;
    const char* codec;  // null: the stream's codec is unknown
    const char* key;
    const char* expected;  // null: the option does not apply
};

class CodecOptionScopeTable : public ::testing::TestWithParam<ScopeCase> {};

TEST_P(CodecOptionScopeTable, KeepsRenamesOrDrops) {
    const ScopeCase& c = GetParam();
    const AVCodec* codec = nullptr;
    if (c.codec) {
        // Looked up as an encoder or a decoder according to the encoding flag; a codec missing
        // from the linked libavcodec fails the row instead of being tested as a null codec.
        codec = c.encoding ? avcodec_find_encoder_by_name(c.codec) : avcodec_find_decoder_by_name(c.codec);
        ASSERT_TRUE(codec) << c.codec;
    }
    std::optional<std::string> got = ff::cmdline::codec_option_key({c.kind, c.encoding, codec}, c.key);
    if (c.expected) {
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.expected);
    } else {
        // The message after << is only built when the expectation fails, which is exactly when got
        // holds a key to print.
        EXPECT_FALSE(got.has_value()) << *got;
    }
}

// The rows cover an encoder's private option, a generic option, a type letter (the v of vb)
// stripped for the matching media type, drops for another codec's option, the wrong media type or
// the wrong direction, and a null codec that passes any key unchanged.
INSTANTIATE_TEST_SUITE_P(
    Codecs, CodecOptionScopeTable,
    ::testing::Values(
        ScopeCase{"EncoderPrivateOption", AVMEDIA_TYPE_VIDEO, true, "libx264", "preset", "preset"},
        ScopeCase{"GenericEncodingOption", AVMEDIA_TYPE_VIDEO, true, "libx264", "b", "b"},
        ScopeCase{"TypeLetterBeforeGenericOption", AVMEDIA_TYPE_VIDEO, true, "libx264", "vb", "b"},
        ScopeCase{"AnotherCodecsPrivateOptionDropped", AVMEDIA_TYPE_AUDIO, true, "aac", "preset", nullptr},
        ScopeCase{"AudioLetterForAudio", AVMEDIA_TYPE_AUDIO, true, "aac", "athreads", "threads"},
        ScopeCase{"VideoLetterNotForAudio", AVMEDIA_TYPE_AUDIO, true, "aac", "vb", nullptr},
        ScopeCase{"EncodingOnlyOptionNotForADecoder", AVMEDIA_TYPE_VIDEO, false, "h264", "b", nullptr},
        ScopeCase{"OptionForBothDirections", AVMEDIA_TYPE_VIDEO, false, "h264", "threads", "threads"},
        ScopeCase{"UnknownCodecTakesEverything", AVMEDIA_TYPE_VIDEO, true, nullptr, "anything", "anything"}),
    [](const ::testing::TestParamInfo<ScopeCase>& info) { return std::string(info.param.name); });

}  // namespace
