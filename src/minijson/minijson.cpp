// SPDX-License-Identifier: GPL-3.0-or-later
// The reader's state machines: objects, arrays, quoted strings, bare literals and numbers.
#include "minijson/minijson.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale.h>

namespace minijson {

namespace {

// A state-machine loop ends before switching on its final state, so that switch branch throws this
// only if the loop logic is broken.
constexpr const char* kNeverReached = "This line should never be reached, please file a bug report";

// parse_error::message() indexes this table by error code, so each entry's position must match the
// code passed to fail() for that error.
const char* const kMessages[] = {
    "Unknown parse error",
    "Expected opening quote",
    "Expected UTF-16 low surrogate",
    "Invalid escape sequence",
    "Invalid UTF-16 character",
    "Expected closing quote",
    "Invalid value",
    "Unterminated value",
    "Expected opening bracket",
    "Expected colon",
    "Expected comma or closing bracket",
    "Nested object or array not parsed",
    "Exceeded nesting limit (32)",
};

// isspace() of the "C" locale, whatever locale the process runs in; bytes >= 0x80 are never space.
bool is_space(unsigned char c) {
    // The range '\t'..'\r' covers tab, line feed, vertical tab, form feed and carriage return.
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Every parse failure goes through here, so the thrown error carries the context's own error
// offset.
[[noreturn]] void fail(const parse_context& ctx, int code) {
    throw parse_error(code, ctx.error_offset());
}

// Numbers are read with the "C" locale: the GUI sets the user's locale, whose decimal point may be ','.
locale_t c_locale() {
    // The locale is made once per process. If newlocale() fails it stays (locale_t)0, and the
    // number readers then fall back to strtol/strtod in the process locale.
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return loc;
}

// ---- UTF-16 escapes -------------------------------------------------------------------------------

void append_utf8(parse_context& ctx, std::uint32_t cp) {
    if (cp < 0x80) {
        ctx.append(static_cast<char>(cp));
    } else if (cp < 0x800) {
        ctx.append(static_cast<char>(0xC0 | (cp >> 6)));
        ctx.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0xFFFF) {
        ctx.append(static_cast<char>(0xE0 | (cp >> 12)));
        ctx.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        ctx.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp <= 0x1FFFFF) {
        ctx.append(static_cast<char>(0xF0 | (cp >> 18)));
        ctx.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        ctx.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        ctx.append(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        throw detail::encoding_error{};
    }
}

// The four digits are read most significant first, with letters accepted in either case, so "00E9"
// gives 0xE9. Any other byte throws encoding_error, which read_string turns into invalid_utf16.
std::uint32_t hex_value(const unsigned char (&digits)[4]) {
    std::uint32_t value = 0;
    for (unsigned char d : digits) {
        std::uint32_t nibble;
        if (d >= '0' && d <= '9') {
            nibble = d - '0';
        } else if (d >= 'a' && d <= 'f') {
            nibble = d - 'a' + 10;
        } else if (d >= 'A' && d <= 'F') {
            nibble = d - 'A' + 10;
        } else {
            throw detail::encoding_error{};
        }
        value = (value << 4) | nibble;
    }
    return value;
}

// One \uXXXX unit: appends a character, or keeps a high surrogate pending (`high`, 0 when none).
void decode_utf16(parse_context& ctx, const unsigned char (&digits)[4], std::uint32_t& high) {
    const std::uint32_t unit = hex_value(digits);
    if (high != 0) {
        if (unit < 0xDC00 || unit > 0xDFFF)
            throw detail::encoding_error{};
        append_utf8(ctx, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
        high = 0;
        return;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
        high = unit;
        return;
    }
    // A low surrogate without a pending high one has no character to complete.
    if (unit >= 0xDC00 && unit <= 0xDFFF)
        throw detail::encoding_error{};
    append_utf8(ctx, unit);
}

// The byte a one-letter escape stands for, or -1 for an invalid escape.
int unescape(unsigned char c) {
    switch (c) {
        case '"':
            return 0x22;
        case '\\':
            return 0x5C;
        case '/':
            return 0x2F;
        case 'b':
            return 0x08;
        case 'f':
            return 0x0C;
        case 'n':
            return 0x0A;
        case 'r':
            return 0x0D;
        case 't':
            return 0x09;
        default:
            return -1;
    }
}

// ---- quoted strings -------------------------------------------------------------------------------

// Decodes a quoted string into the store at the current literal and NUL-terminates it. A NUL byte in
// the input counts as the end of the input.
void read_string(parse_context& ctx, bool quote_consumed) {
    enum class state { begin, characters, escape, utf16, end };
    state st = quote_consumed ? state::characters : state::begin;
    bool any_read = false;
    std::uint32_t high = 0;
    unsigned char digits[4];
    int digit_count = 0;

    while (st != state::end) {
        const unsigned char c = ctx.read();
        // End of input leaves the state short of `end`. Below, that is reported as a missing
        // closing quote, or as a missing opening quote when nothing at all was read.
        if (c == 0)
            break;
        any_read = true;
        switch (st) {
            case state::begin:
                if (c != '"')
                    fail(ctx, expected_opening_quote);
                st = state::characters;
                break;
            case state::characters:
                if (c == '\\') {
                    st = state::escape;
                    break;
                }
                // A pending high surrogate followed by a plain byte or the closing quote fails, so
                // an unpaired high half never reaches the output.
                if (high != 0)
                    fail(ctx, expected_low_surrogate);
                if (c == '"') {
                    st = state::end;
                    break;
                }
                ctx.append(static_cast<char>(c));
                break;
            case state::escape: {
                if (c == 'u') {
                    digit_count = 0;
                    st = state::utf16;
                    break;
                }
                const int out = unescape(c);
                if (out < 0)
                    fail(ctx, invalid_escape);
                // A high surrogate must be followed by its low half; appending the escaped byte first
                // would put it in front of the character the pair stands for.
                if (high != 0)
                    fail(ctx, expected_low_surrogate);
                ctx.append(static_cast<char>(out));
                st = state::characters;
                break;
            }
            case state::utf16:
                // Digits are stored unchecked. All four are validated together once the last one
                // arrives.
                digits[digit_count++] = c;
                if (digit_count < 4)
                    break;
                try {
                    decode_utf16(ctx, digits, high);
                } catch (const detail::encoding_error&) {
                    fail(ctx, invalid_utf16);
                }
                st = state::characters;
                break;
            case state::end:
                throw std::runtime_error(kNeverReached);
        }
    }
    if (!any_read && !quote_consumed)
        fail(ctx, expected_opening_quote);
    if (st != state::end)
        fail(ctx, expected_closing_quote);
    // The NUL terminator lets current_literal() be used as a C string by the sinks and
    // interpret_literal().
    ctx.append('\0');
}

// ---- bare literals and numbers --------------------------------------------------------------------

// Copies a literal that starts with `c` up to end of input, ',', '}', ']' or whitespace, NUL-terminates
// it and returns the byte that ended it.
unsigned char read_bare_literal(parse_context& ctx, unsigned char c) {
    // The first byte has already been consumed by the caller, so it is copied here; a zero byte is
    // not copied.
    if (c != 0)
        ctx.append(static_cast<char>(c));
    for (;;) {
        c = ctx.read();
        // End of input inside a literal is an error: a bare literal must be followed by a
        // delimiter.
        if (c == 0)
            fail(ctx, unterminated_value);
        if (c == ',' || c == '}' || c == ']' || is_space(c))
            break;
        ctx.append(static_cast<char>(c));
    }
    ctx.append('\0');
    // The delimiter has already been consumed, so read_value() reports it back for the container
    // reader to process as a comma, bracket or space.
    return c;
}

// Base 10, sign and leading zeros allowed, the whole text, within int32. errno is left as it was.
bool parse_int32(const char* text, std::int32_t& out) {
    // strtol would skip leading spaces, so text starting with one is refused here to keep the
    // whole-text rule.
    if (*text == 0 || is_space(static_cast<unsigned char>(*text)))
        return false;
    const int saved = errno;
    errno = 0;
    char* end = nullptr;
    const locale_t loc = c_locale();
    const long value = loc ? strtol_l(text, &end, 10, loc) : std::strtol(text, &end, 10);
    const bool range = errno == ERANGE;
    errno = saved;
    // Leftover characters send the text on to parse_double: "1.5" stops at '.', and "12abc" later
    // fails there as an invalid value.
    if (*end != 0 || range)
        return false;
    // long may be wider than 32 bits. "3000000000" fits a long but fails this check, so it is
    // stored as the real 3e9 with integer 0.
    if (value < INT32_MIN || value > INT32_MAX)
        return false;
    out = static_cast<std::int32_t>(value);
    return true;
}

// Digits, signs, '.', 'e' and 'E' only (no hex, inf or nan), the whole text, no overflow or underflow.
double parse_double(const char* text) {
    if (*text == 0)
        throw detail::number_parse_error{};
    // The whitelist stops strtod from accepting "inf", "nan" or hex forms such as "0x1p3".
    // Malformed mixes like "1e" still fail below because not all the text is consumed.
    for (const char* p = text; *p; ++p) {
        const char c = *p;
        if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
            throw detail::number_parse_error{};
        }
    }
    const int saved = errno;
    errno = 0;
    char* end = nullptr;
    const locale_t loc = c_locale();
    const double value = loc ? strtod_l(text, &end, loc) : std::strtod(text, &end);
    const bool range = errno == ERANGE;
    errno = saved;
    // ERANGE covers both overflow ("1e999") and underflow, and either makes the value invalid.
    if (*end != 0 || range)
        throw detail::number_parse_error{};
    return value;
}

// The text must already be NUL-terminated in the store. false and null rely on the zeroed fields
// that read_value() set up, so only true sets integer 1 and real 1.0.
void interpret_literal(json_value& v) {
    const char* text = v.text;
    if (std::strcmp(text, "true") == 0) {
        v.kind = json_type::boolean;
        v.integer = 1;
        v.real = 1.0;
        return;
    }
    if (std::strcmp(text, "false") == 0) {
        v.kind = json_type::boolean;
        return;
    }
    if (std::strcmp(text, "null") == 0) {
        v.kind = json_type::null;
        return;
    }
    v.kind = json_type::number;
    // Integers get both fields; other numbers keep integer 0 and only real.
    if (parse_int32(text, v.integer)) {
        v.real = v.integer;
        return;
    }
    v.integer = 0;
    v.real = parse_double(text);
}

// Reads the value that starts with `c`. Returns true when the byte that ended it (left in `c`) must be
// looked at by the caller's next step instead of reading a new one.
bool read_value(parse_context& ctx, unsigned char& c, json_value& v) {
    // The value is reset so no field from an earlier value carries over.
    v = json_value{};
    // A container is only marked as pending here. The sink that receives this value must read it
    // with read_object/read_array or skip_value(); the caller's level check after the sink returns
    // fails with nested_not_parsed otherwise.
    if (c == '{' || c == '[') {
        const bool object = c == '{';
        v.kind = object ? json_type::object : json_type::array;
        ctx.enter_nested(object ? parse_context::nesting::object : parse_context::nesting::array);
        return false;
    }
    // The string and bare-literal branches both write into the store from here, so v.text points
    // at the decoded text.
    ctx.begin_literal();
    if (c == '"') {
        read_string(ctx, true);
        v.kind = json_type::string;
        v.text = ctx.current_literal();
        return false;
    }
    // A string ends on its consumed closing quote, so it returns false. A bare literal ends on a
    // delimiter that still has to be handled, so it returns true.
    c = read_bare_literal(ctx, c);
    v.text = ctx.current_literal();
    try {
        interpret_literal(v);
    } catch (const detail::number_parse_error&) {
        fail(ctx, invalid_value);
    }
    return true;
}

// Common start of an object or array read. A pending nested value stands for its opening bracket,
// which the enclosing reader has already consumed. Returns true when `c` holds that bracket.
bool begin_container(parse_context& ctx, std::uint32_t level, unsigned char& c) {
    // The nesting level is checked before anything is read, so input nested too deeply fails with
    // nesting_limit_exceeded.
    if (level > max_nesting)
        fail(ctx, nesting_limit_exceeded);
    bool have_byte = true;
    // The status set by read_value()'s enter_nested() stands in for the bracket already consumed.
    // With no pending status, the reader's begin state reads the bracket from the input itself.
    switch (ctx.status()) {
        case parse_context::nesting::object:
            c = '{';
            break;
        case parse_context::nesting::array:
            c = '[';
            break;
        case parse_context::nesting::none:
            have_byte = false;
            break;
    }
    // The status is cleared so a later reader at this level does not take the same bracket again.
    ctx.reset_status();
    return have_byte;
}

}  // namespace

// Codes outside the table give "" instead of reading past it.
const char* parse_error::message(int code) noexcept {
    if (code < 0 || code >= static_cast<int>(sizeof kMessages / sizeof kMessages[0]))
        return "";
    return kMessages[code];
}

// Inputs longer than UINT32_MAX are refused because offsets are 32-bit. The store gets one byte
// even for empty input so the pointer is valid.
parse_context::parse_context(const char* input, std::size_t length) : input_(input) {
    if (length > UINT32_MAX)
        throw parse_error(unknown_error, 0);
    length_ = static_cast<std::uint32_t>(length);
    store_.reset(new char[length_ ? length_ : 1]);
    current_literal_ = store_.get();
}

void parse_context::append(char c) {
    // Decoded output can never be longer than the input consumed so far. This check holds that
    // rule, which lets a store the size of the input suffice.
    if (write_offset_ >= read_offset_)
        throw std::runtime_error("Invalid write call, please file a bug report");
    store_[write_offset_++] = c;
}

namespace detail {

// The reader works as a state machine over bytes. Each name is decoded into the store, and each
// value is handed with that name to the sink, whose function pointer gets sink.object back as its
// context.
void read_object(parse_context& ctx, field_sink sink) {
    enum class state { begin, name_or_end, name, colon, value, comma_or_end, done };
    const std::uint32_t level = ctx.level();
    unsigned char c = 0;
    bool have_byte = begin_container(ctx, level, c);
    state st = state::begin;
    const char* name = "";

    while (st != state::done) {
        // Each step first checks that the sink fully read any nested value it was given, which
        // would have brought the level back to this reader's level.
        if (ctx.level() != level)
            fail(ctx, nested_not_parsed);
        if (!have_byte)
            c = ctx.read();
        have_byte = false;
        // Whitespace is skipped between tokens in every state.
        if (is_space(c))
            continue;
        switch (st) {
            case state::begin:
                if (c != '{')
                    fail(ctx, expected_opening_bracket);
                st = state::name_or_end;
                break;
            case state::name_or_end:
                if (c == '}') {
                    st = state::done;
                    break;
                }
                // After '{' a name is handled exactly as after a comma, except that '}' may also
                // close an empty object.
                [[fallthrough]];
            case state::name:
                if (c != '"')
                    fail(ctx, expected_opening_quote);
                ctx.begin_literal();
                read_string(ctx, true);
                name = ctx.current_literal();
                st = state::colon;
                break;
            case state::colon:
                if (c != ':')
                    fail(ctx, expected_colon);
                st = state::value;
                break;
            case state::value: {
                json_value v;
                // When have_byte is true, the next step reuses the bare literal's delimiter
                // instead of reading a new byte.
                have_byte = read_value(ctx, c, v);
                sink.call(sink.object, name, v);
                st = state::comma_or_end;
                break;
            }
            case state::comma_or_end:
                if (c == ',') {
                    st = state::name;
                } else if (c == '}') {
                    st = state::done;
                } else {
                    fail(ctx, expected_comma_or_closing);
                }
                break;
            case state::done:
                throw std::runtime_error(kNeverReached);
        }
    }
    // Nesting is left only after the closing bracket, so the enclosing reader's level check passes
    // again.
    ctx.leave_nested();
}

// Arrays follow the same steps as read_object, without the names and colons.
void read_array(parse_context& ctx, element_sink sink) {
    enum class state { begin, value_or_end, value, comma_or_end, done };
    const std::uint32_t level = ctx.level();
    unsigned char c = 0;
    bool have_byte = begin_container(ctx, level, c);
    state st = state::begin;

    while (st != state::done) {
        if (ctx.level() != level)
            fail(ctx, nested_not_parsed);
        if (!have_byte)
            c = ctx.read();
        have_byte = false;
        if (is_space(c))
            continue;
        switch (st) {
            case state::begin:
                if (c != '[')
                    fail(ctx, expected_opening_bracket);
                st = state::value_or_end;
                break;
            case state::value_or_end:
                if (c == ']') {
                    st = state::done;
                    break;
                }
                [[fallthrough]];
            case state::value: {
                json_value v;
                have_byte = read_value(ctx, c, v);
                sink.call(sink.object, v);
                st = state::comma_or_end;
                break;
            }
            case state::comma_or_end:
                if (c == ',') {
                    st = state::value;
                } else if (c == ']') {
                    st = state::done;
                } else {
                    fail(ctx, expected_comma_or_closing);
                }
                break;
            case state::done:
                throw std::runtime_error(kNeverReached);
        }
    }
    ctx.leave_nested();
}

}  // namespace detail

// A scalar was fully read by read_value(), so only a pending object or array needs consuming. Its
// sinks recurse into every element so that nested containers are consumed at each depth.
void skip_value(parse_context& ctx) {
    switch (ctx.status()) {
        case parse_context::nesting::object:
            read_object(ctx, [&ctx](const char*, const json_value&) { skip_value(ctx); });
            break;
        case parse_context::nesting::array:
            read_array(ctx, [&ctx](const json_value&) { skip_value(ctx); });
            break;
        case parse_context::nesting::none:
            break;
    }
}

}  // namespace minijson
