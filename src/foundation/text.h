// SPDX-License-Identifier: GPL-3.0-or-later
// Text conversions between UTF-8, UTF-16 and wide text. Narrow text is UTF-8 everywhere, so the
// "ANSI" forms validate and pass through. Invalid input converts to empty text.
#pragma once

#include <string>

std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const std::wstring& text);
std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);
std::string ansiToUtf8(const std::string& text);
std::string utf8ToAnsi(const std::string& text);

// Standard base64 with padding (the HTTP Basic credentials).
std::string base64Encode(const std::string& bytes);

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool isValidUtf8(const std::string& text);
