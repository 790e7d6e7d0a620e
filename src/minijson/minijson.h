// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON reader for the service's answers: event-driven, no tree, one allocation per answer text.
// Strings are decoded into a side buffer owned by the context; every text handed out points there.
//
// Reading an answer:
//
//     minijson::parse_context ctx(body.data(), body.size());
//     minijson::read_object(ctx, [&](const char* name, const minijson::json_value& value) {
//         minijson::field_router(name)
//             .on("success", [&] { ok = value.as_bool(); })
//             .on("res", [&] { minijson::read_object(ctx, resHandler); })
//             .any([&] { minijson::skip_value(ctx); });
//     });
//
// A handler that is given an object or array value must read it (read_object / read_array on the same
// context) or skip it (skip_value) before it returns; otherwise the read fails with code 11. Calling
// skip_value on a plain value does nothing, so `.any([&] { skip_value(ctx); })` is always right.
// Malformed input throws minijson::parse_error; the handler may already have seen earlier fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

namespace minijson {

enum class json_type : std::uint8_t { string = 0, number = 1, boolean = 2, object = 3, array = 4, null = 5 };

// One field or element as the handler sees it. `text` stays valid until the context is destroyed.
//   true / false / null      -> boolean 1 / boolean 0 / null 0, real likewise, text as written
//   number fitting int32     -> integer = value, real = value
//   any other valid number   -> integer = 0, real = value
//   string, object, array    -> integer 0, real 0.0; text is the decoded string, "" for containers
struct json_value {
    json_type kind = json_type::null;
    const char* text = "";
    std::int32_t integer = 0;
    double real = 0.0;

    // True when `integer` is not 0: the quoted string "true" reads as false.
    bool as_bool() const noexcept { return integer != 0; }
    const char* as_text() const noexcept { return text; }
};

// Error codes carried by parse_error; what() is the matching message.
enum parse_errc : int {
    unknown_error = 0,               // "Unknown parse error"
    expected_opening_quote = 1,      // "Expected opening quote"
    expected_low_surrogate = 2,      // "Expected UTF-16 low surrogate"
    invalid_escape = 3,              // "Invalid escape sequence"
    invalid_utf16 = 4,               // "Invalid UTF-16 character"
    expected_closing_quote = 5,      // "Expected closing quote"
    invalid_value = 6,               // "Invalid value"
    unterminated_value = 7,          // "Unterminated value"
    expected_opening_bracket = 8,    // "Expected opening bracket"
    expected_colon = 9,              // "Expected colon"
    expected_comma_or_closing = 10,  // "Expected comma or closing bracket"
    nested_not_parsed = 11,          // "Nested object or array not parsed"
    nesting_limit_exceeded = 12,     // "Exceeded nesting limit (32)"
};

// Malformed input. offset() is the index of the last byte read when the fault was found (0 when
// nothing was read). A code outside the table has an empty message.
class parse_error : public std::exception {
public:
    parse_error(int code, std::uint32_t offset) noexcept : code_(code), offset_(offset) {}
    int code() const noexcept { return code_; }
    std::uint32_t offset() const noexcept { return offset_; }
    const char* what() const noexcept override { return message(code_); }
    static const char* message(int code) noexcept;

private:
    int code_;
    std::uint32_t offset_;
};

// Deepest container nesting accepted below the outermost object or array.
constexpr std::uint32_t max_nesting = 32;

// Reading state over one answer text. The input is neither owned nor modified and need not be
// NUL-terminated. Not copyable: texts handed out point into its literal store. One thread at a time.
class parse_context {
public:
    enum class nesting : std::uint8_t { none = 0, object = 1, array = 2 };

    // Throws parse_error (code 0, offset 0) for inputs of 4 GiB and more, which offsets cannot address.
    parse_context(const char* input, std::size_t length);
    explicit parse_context(std::string_view input) : parse_context(input.data(), input.size()) {}
    parse_context(const parse_context&) = delete;
    parse_context& operator=(const parse_context&) = delete;

    // The reader's primitives. read() returns 0 without advancing at the end of the input.
    unsigned char read() noexcept {
        if (read_offset_ >= length_)
            return 0;
        return static_cast<unsigned char>(input_[read_offset_++]);
    }
    void append(char c);
    void begin_literal() noexcept { current_literal_ = store_.get() + write_offset_; }
    const char* current_literal() const noexcept { return current_literal_; }
    void enter_nested(nesting kind) noexcept {
        status_ = kind;
        ++level_;
    }
    void leave_nested() noexcept {
        if (level_ > 0)
            --level_;
    }
    void reset_status() noexcept { status_ = nesting::none; }

    nesting status() const noexcept { return status_; }
    std::uint32_t level() const noexcept { return level_; }
    std::uint32_t read_offset() const noexcept { return read_offset_; }
    // The offset a parse_error found now carries: the last byte read.
    std::uint32_t error_offset() const noexcept { return read_offset_ ? read_offset_ - 1 : 0; }

private:
    nesting status_ = nesting::none;
    std::uint32_t level_ = 0;
    const char* input_;
    std::unique_ptr<char[]> store_;
    std::uint32_t length_;
    std::uint32_t read_offset_ = 0;
    std::uint32_t write_offset_ = 0;
    char* current_literal_;
};

namespace detail {

// Thrown by the UTF-16 and number helpers; the reader turns them into parse_error codes 4 and 6.
struct encoding_error {};
struct number_parse_error {};

// Non-owning references to the caller's handler, so the state machines live in one translation unit
// and no handler is copied or allocated.
struct field_sink {
    void* object;
    void (*call)(void* object, const char* name, const json_value& value);
};
struct element_sink {
    void* object;
    void (*call)(void* object, const json_value& value);
};

void read_object(parse_context& ctx, field_sink sink);
void read_array(parse_context& ctx, element_sink sink);

}  // namespace detail

// Reads one object, calling handler(const char* name, const json_value& value) per field in input
// order (duplicate names as often as they occur). Bytes after the closing brace are not looked at.
template <class Handler>
void read_object(parse_context& ctx, Handler&& handler) {
    using H = std::remove_reference_t<Handler>;
    detail::read_object(ctx, {const_cast<void*>(static_cast<const void*>(&handler)),
                              [](void* h, const char* name, const json_value& value) {
                                  (*static_cast<H*>(h))(name, value);
                              }});
}

// Reads one array, calling handler(const json_value& value) per element in order.
template <class Handler>
void read_array(parse_context& ctx, Handler&& handler) {
    using H = std::remove_reference_t<Handler>;
    detail::read_array(ctx, {const_cast<void*>(static_cast<const void*>(&handler)),
                             [](void* h, const json_value& value) { (*static_cast<H*>(h))(value); }});
}

// Passes over the object or array value the handler was just given; does nothing for other values.
void skip_value(parse_context& ctx);

// Dispatch on a field name inside an object handler. Arms are tried in order; the first arm whose name
// equals the field name byte for byte, or an any() arm, runs and ends the chain.
//     field_router(name).on("a", [&] {...}).on("b", [&] {...}).any([&] { skip_value(ctx); });
class field_router {
public:
    explicit field_router(const char* name) noexcept : name_(name) {}

    template <class Action>
    field_router& on(const char* field, Action&& action) {
        if (!matched_ && std::strcmp(name_, field) == 0) {
            matched_ = true;
            std::forward<Action>(action)();
        }
        return *this;
    }

    template <class Action>
    field_router& any(Action&& action) {
        if (!matched_) {
            matched_ = true;
            std::forward<Action>(action)();
        }
        return *this;
    }

    // Whether an arm has run.
    bool matched() const noexcept { return matched_; }

private:
    const char* name_;
    bool matched_ = false;
};

}  // namespace minijson
