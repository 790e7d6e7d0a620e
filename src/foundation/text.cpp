// SPDX-License-Identifier: GPL-3.0-or-later
// UTF-8 decoding and encoding for the text conversions.
#include "text.h"

#include <vector>

namespace {

// Decodes all of `text` into code points; false on any malformed sequence.
bool decodeUtf8(const std::string& text, std::vector<char32_t>& out) {
    // Bytes are read as unsigned so lead-byte ranges compare correctly. `i` advances by each
    // sequence's length, and any error returns false, leaving `out` with the code points decoded
    // so far.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        unsigned char c = s[i];
        char32_t cp;
        size_t len;
        if (c < 0x80) {
            cp = c;
            len = 1;
        } else if (c >= 0xC2 && c <= 0xDF) {
            // The lead byte keeps only its payload bits. For "é" (C3 A9), cp starts at 0x03 and
            // becomes (0x03 << 6) | 0x29 = 0xE9.
            cp = c & 0x1F;
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            len = 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            len = 4;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is malformed.
        if (i + len > n)
            return false;
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Overlong three- and four-byte forms are rejected here. E0 80 80 decodes to 0, below
        // 0x800. ED A0 80 decodes to 0xD800, which is rejected as a surrogate, and F4 90 80 80
        // decodes to 0x110000, which is over the limit.
        bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        out.push_back(cp);
        i += len;
    }
    return true;
}

// The caller must pass a valid code point: the branches only look at magnitude. U+20AC encodes as
// E2 82 AC (0x20AC >> 12 = 2, then bits 6–11 = 0x02, then bits 0–5 = 0x2C).
void appendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool validCodePoint(char32_t cp) {
    return cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

bool isValidUtf8(const std::string& text) {
    std::vector<char32_t> ignored;
    return decodeUtf8(text, ignored);
}

std::wstring utf8ToWide(const std::string& text) {
    std::vector<char32_t> cps;
    if (!decodeUtf8(text, cps))
        return {};
    std::wstring out;
    out.reserve(cps.size());
    for (char32_t cp : cps)
        out += static_cast<wchar_t>(cp);
    return out;
}

std::string wideToUtf8(const std::wstring& text) {
    std::string out;
    for (wchar_t w : text) {
        auto cp = static_cast<char32_t>(w);
        // A signed wchar_t holding a negative value becomes a huge char32_t here and is rejected
        // with the rest.
        if (!validCodePoint(cp))
            return {};
        appendUtf8(out, cp);
    }
    return out;
}

std::u16string utf8ToUtf16(const std::string& text) {
    std::vector<char32_t> cps;
    if (!decodeUtf8(text, cps))
        return {};
    std::u16string out;
    for (char32_t cp : cps) {
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 becomes 0xF600 after the subtraction, giving a high unit of 0xD800 + 0x3D =
            // D83D and a low unit of 0xDC00 + 0x200 = DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        }
    }
    return out;
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A high surrogate must be followed by a low one. A lone or final high unit makes the
            // whole result empty.
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF)
                return {};
            // This is the reverse of the pair split above; the pre-increment consumes the low
            // unit.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            // A low surrogate with no high one before it is malformed.
            return {};
        }
        appendUtf8(out, cp);
    }
    return out;
}

// Both directions only validate, so an invalid input and an empty input give the same empty
// result.
std::string ansiToUtf8(const std::string& text) {
    return isValidUtf8(text) ? text : std::string();
}
std::string utf8ToAnsi(const std::string& text) {
    return isValidUtf8(text) ? text : std::string();
}

std::string base64Encode(const std::string& bytes) {
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each three-byte group packs into 24 bits and emits four 6-bit indexes, with no line breaks.
    for (; i + 2 < bytes.size(); i += 3) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16 |
                     static_cast<unsigned char>(bytes[i + 1]) << 8 | static_cast<unsigned char>(bytes[i + 2]);
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += table[v >> 6 & 63];
        out += table[v & 63];
    }
    // For one or two leftover bytes, missing bytes count as zero. "M" gives "TQ==", and "Ma" (v =
    // 0x4D6100) gives indexes 19, 22 and 4, so "TWE=". Empty input gives "".
    if (i < bytes.size()) {
        unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += table[v >> 18 & 63];
        out += table[v >> 12 & 63];
        out += i + 1 < bytes.size() ? table[v >> 6 & 63] : '=';
        out += '=';
    }
    return out;
}
