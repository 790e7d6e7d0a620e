// SPDX-License-Identifier: GPL-3.0-or-later
// Conversions between UTF-8, UTF-16 and wide text; malformed input gives empty text.
#include "foundation/text.h"

#include <gtest/gtest.h>

namespace {

// Every valid string must survive both round trips unchanged. The ANSI conversions must leave
// valid UTF-8 text as it is.
TEST(TextTest, ValidTextRoundTrips) {
    for (std::string s : {std::string(""), std::string("plain ascii"), std::string("Камера HD"),
                          std::string("emoji \xF0\x9F\x98\x80 end"), std::string("\xE2\x82\xAC\xC2\xA9")}) {
        EXPECT_EQ(wideToUtf8(utf8ToWide(s)), s);
        EXPECT_EQ(utf16ToUtf8(utf8ToUtf16(s)), s);
        EXPECT_EQ(ansiToUtf8(s), s);
        EXPECT_EQ(utf8ToAnsi(s), s);
    }
    EXPECT_EQ(utf8ToUtf16("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(utf8ToWide("Ж"), std::wstring(1, L'\x0416'));
}

// Each conversion rejects the whole input with an empty result, rather than skipping or replacing
// the bad bytes.
TEST(TextTest, MalformedTextGivesEmptyText) {
    const char* bad[] = {
        "\xFF",              // never valid
        "abc\xC3",           // truncated sequence
        "\xC0\xAF",          // overlong slash
        "\xE0\x80\xAF",      // overlong three-byte
        "\xED\xA0\x80",      // encoded surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\x80start",         // lone continuation byte
    };
    for (const char* s : bad) {
        EXPECT_TRUE(utf8ToWide(s).empty()) << s;
        EXPECT_TRUE(utf8ToUtf16(s).empty()) << s;
        EXPECT_TRUE(ansiToUtf8(s).empty()) << s;
    }
    // A high surrogate with nothing after it.
    EXPECT_TRUE(utf16ToUtf8(std::u16string{u'a', 0xD83D}).empty());
    // A low surrogate with no high surrogate before it.
    EXPECT_TRUE(utf16ToUtf8(std::u16string{0xDE00, u'a'}).empty());
    // 0x110000 is one past U+10FFFF, the largest Unicode code point.
    EXPECT_TRUE(wideToUtf8(std::wstring(1, static_cast<wchar_t>(0x110000))).empty());
}

// Each 3 input bytes become 4 characters. A leftover 1 byte becomes 2 characters plus "==", and a
// leftover 2 bytes become 3 characters plus "=". The last case holds a NUL, so it is built with an
// explicit length.
TEST(TextTest, Base64PadsToWholeQuads) {
    struct Case {
        std::string in, out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"user:pass", "dXNlcjpwYXNz"},
                 {std::string("\xFF\x00\xFE", 3), "/wD+"}};
    for (const auto& c : cases)
        EXPECT_EQ(base64Encode(c.in), c.out) << c.in;
}

}  // namespace
