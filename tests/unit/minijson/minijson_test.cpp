// SPDX-License-Identifier: GPL-3.0-or-later
// The JSON reader: error codes and offsets, nesting limit, numbers, strings, handler contract, routing.
#include "minijson/minijson.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using minijson::json_type;
using minijson::json_value;
using minijson::parse_context;
using minijson::parse_error;

// One-letter tags keep the trace strings short; null is "z". "?" appears only for a value outside
// the listed enumerators.
const char* kind_name(json_type t) {
    switch (t) {
        case json_type::string:
            return "s";
        case json_type::number:
            return "n";
        case json_type::boolean:
            return "b";
        case json_type::object:
            return "o";
        case json_type::array:
            return "a";
        case json_type::null:
            return "z";
    }
    return "?";
}

// Declared ahead because object and array tracing call each other for nested values.
void trace_array(parse_context& ctx, std::string& out);

// Reads an object fully (nested values by recursion) and writes one token per event.
void trace_object(parse_context& ctx, std::string& out) {
    out += '{';
    // For a nested object or array the handler gets the value first. It must read the contents
    // itself, inside the callback, through the same context; a nested value left unread fails with
    // code 11. Containers carry an empty text, giving tokens such as "k=a:;".
    minijson::read_object(ctx, [&](const char* name, const json_value& v) {
        out += std::string(name) + "=" + kind_name(v.kind) + ":" + v.text + ";";
        if (v.kind == json_type::object)
            trace_object(ctx, out);
        if (v.kind == json_type::array)
            trace_array(ctx, out);
    });
    out += '}';
}

void trace_array(parse_context& ctx, std::string& out) {
    out += '[';
    minijson::read_array(ctx, [&](const json_value& v) {
        out += std::string(kind_name(v.kind)) + ":" + v.text + ";";
        if (v.kind == json_type::object)
            trace_object(ctx, out);
        if (v.kind == json_type::array)
            trace_array(ctx, out);
    });
    out += ']';
}

// The array flag chooses the outermost reader. For example, {"a":1} traces to "{a=n:1;}".
std::string trace(const std::string& text, bool array = false) {
    parse_context ctx(text.data(), text.size());
    std::string out;
    array ? trace_array(ctx, out) : trace_object(ctx, out);
    return out;
}

// Reads `text` as one object (or array) and returns the error, or code -1 when the read succeeded.
struct outcome {
    // -1 means success, since the error codes start at 0.
    int code = -1;
    std::uint32_t offset = 0;
    std::string message;
};
// Only parse_error is caught. Any other exception still propagates and fails the test.
outcome read_fully(const std::string& text, bool array = false) {
    try {
        trace(text, array);
    } catch (const parse_error& e) {
        return {e.code(), e.offset(), e.what()};
    }
    return {};
}

// Messages are looked up by code, 0 through 12. A code outside that range gets an empty message
// instead of throwing, and the offset is kept exactly as given.
TEST(MinijsonTest, ErrorMessagesByCode) {
    const char* expected[] = {"Unknown parse error",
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
                              "Exceeded nesting limit (32)"};
    for (int code = 0; code <= 12; ++code) {
        EXPECT_STREQ(parse_error(code, 7).what(), expected[code]) << code;
    }
    EXPECT_STREQ(parse_error(13, 0).what(), "");
    EXPECT_STREQ(parse_error(-1, 0).what(), "");
    EXPECT_EQ(parse_error(5, 42).offset(), 42u);
}

// A length of 2^32 cannot be expressed in 32-bit offsets. Only one byte really backs the pointer,
// so the constructor has to refuse on the length alone, with unknown_error at offset 0.
TEST(MinijsonTest, RefusesInputsTooLongForItsOffsets) {
    static const char byte = '{';
    try {
        parse_context ctx(&byte, std::size_t{1} << 32);
        ADD_FAILURE() << "a 4 GiB input was accepted";
    } catch (const parse_error& e) {
        EXPECT_EQ(e.code(), minijson::unknown_error);
        EXPECT_EQ(e.offset(), 0u);
    }
}

struct error_case {
    const char* what;
    std::string input;
    bool array;
    int code;
    std::uint32_t offset;
};

// Lets gtest print a parameter as its description instead of a raw byte dump.
void PrintTo(const error_case& c, std::ostream* os) {
    *os << c.what;
}

class MinijsonErrorTest : public ::testing::TestWithParam<error_case> {};

// Besides code and offset, what() must equal the fixed message for the expected code.
TEST_P(MinijsonErrorTest, FailsWithCodeAtOffset) {
    const error_case& c = GetParam();
    const outcome o = read_fully(c.input, c.array);
    EXPECT_EQ(o.code, c.code) << c.what << ": " << o.message;
    EXPECT_EQ(o.offset, c.offset) << c.what;
    EXPECT_STREQ(o.message.c_str(), parse_error::message(c.code)) << c.what;
}

// Offsets are the index of the last byte read; at the end of the input that is the last byte.
INSTANTIATE_TEST_SUITE_P(
    Codes, MinijsonErrorTest,
    ::testing::Values(error_case{"empty input", "", false, 8, 0},
                      error_case{"array read as object", "[]", false, 8, 0},
                      error_case{"object read as array", " {}", true, 8, 1},
                      error_case{"unquoted name", R"({a:1})", false, 1, 1},
                      error_case{"comma before closing brace", R"({"a":1,})", false, 1, 7},
                      error_case{"input ends after opening brace", "{", false, 1, 0},
                      error_case{"missing colon", R"({"a" 1})", false, 9, 5},
                      error_case{"input ends after name", R"({"a")", false, 9, 3},
                      error_case{"missing comma", R"({"a":1 "b":2})", false, 10, 7},
                      error_case{"missing comma in array", R"(["a" "b"])", true, 10, 5},
                      error_case{"array closed by brace", R"([1,2})", true, 10, 4},
                      error_case{"input ends after number", R"({"a":12)", false, 7, 6},
                      error_case{"input ends before value", R"({"a":)", false, 7, 4},
                      error_case{"input ends inside string", R"({"a":"xy)", false, 5, 7},
                      error_case{"input ends inside name", R"({"ab)", false, 5, 3},
                      error_case{"NUL byte inside string", std::string("{\"a\":\"x\0y\"}", 11), false, 5, 7},
                      error_case{"input ends inside escape", R"({"a":"\u12)", false, 5, 9},
                      error_case{"bare word", R"({"a":tru})", false, 6, 8},
                      error_case{"hex number", R"({"a":0x10})", false, 6, 9},
                      error_case{"bad element", R"([1,Infinity])", true, 6, 11},
                      error_case{"plain character after high surrogate", R"({"a":"\uD83Dx"})", false, 2, 12},
                      error_case{"closing quote after high surrogate", R"({"a":"\uD83D"})", false, 2, 12},
                      error_case{"short escape after high surrogate", R"({"a":"\uD83D\n"})", false, 2, 13},
                      error_case{"lone low surrogate", R"({"a":"\uDE00"})", false, 4, 11},
                      error_case{"high surrogate then high surrogate", R"({"a":"\uD83D\uD83D"})", false, 4,
                                 17},
                      error_case{"non-hex digit", R"({"a":"\u12G4"})", false, 4, 11},
                      error_case{"unknown escape", R"({"a":"\q"})", false, 3, 7},
                      error_case{"escape in name", R"({"\x":1})", false, 3, 3}),
    [](const ::testing::TestParamInfo<error_case>& info) {
        // Parameter names may contain only letters, digits and underscores, so every other
        // character becomes '_'. For example, "empty input" becomes "empty_input".
        std::string name;
        for (char ch : std::string(info.param.what))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

// Leading whitespace is skipped and anything after the closing brace is ignored. Duplicate names
// are each reported, in order. \v inside the object is accepted as whitespace.
TEST(MinijsonTest, ReadsFieldsInOrderWithDuplicatesAndIgnoresSurroundings) {
    EXPECT_EQ(trace(" \t\r\n{ }trailing garbage"), "{}");
    EXPECT_EQ(trace(R"({"a":1,"a":"x","b":true,"c":false,"d":null,"e":-1.5})"),
              "{a=n:1;a=s:x;b=b:true;c=b:false;d=z:null;e=n:-1.5;}");
    EXPECT_EQ(trace("{ \"k\" :\t[ 1 , {\"x\" : [] } ,\n\"s\" ] , \"o\":{}\v}\f"),
              "{k=a:;[n:1;o:;{x=a:;[]}s:s;]o=o:;{}}");
    EXPECT_EQ(trace(R"([[],{},"",0])", true), "[a:;[]o:;{}s:;n:0;]");
}

// integer is 0 whenever the literal is not a whole number that fits in 32 bits; real holds the
// double value.
struct number_case {
    const char* literal;
    json_type kind;
    std::int32_t integer;
    double real;
    bool valid;
};

// Each literal is wrapped as the single element of an array. A rejected literal fails with
// invalid_value at the closing ']', which is text.size() - 1. For example, "[0x10]" fails at
// offset 5. "+5", "007", ".5" and "5." are accepted, while values beyond double range such as
// 1e999 and 1e-400 are not.
TEST(MinijsonTest, InterpretsBareLiterals) {
    const number_case cases[] = {
        {"2147483647", json_type::number, 2147483647, 2147483647.0, true},
        {"2147483648", json_type::number, 0, 2147483648.0, true},
        {"-2147483648", json_type::number, INT32_MIN, -2147483648.0, true},
        {"-2147483649", json_type::number, 0, -2147483649.0, true},
        {"99999999999999999999", json_type::number, 0, 1e20, true},
        {"007", json_type::number, 7, 7.0, true},
        {"+5", json_type::number, 5, 5.0, true},
        {"-0", json_type::number, 0, 0.0, true},
        {".5", json_type::number, 0, 0.5, true},
        {"5.", json_type::number, 0, 5.0, true},
        {"1.5", json_type::number, 0, 1.5, true},
        {"-2e3", json_type::number, 0, -2000.0, true},
        {"1E+2", json_type::number, 0, 100.0, true},
        {"true", json_type::boolean, 1, 1.0, true},
        {"false", json_type::boolean, 0, 0.0, true},
        {"null", json_type::null, 0, 0.0, true},
        {"0x10", json_type::number, 0, 0, false},
        {"Infinity", json_type::number, 0, 0, false},
        {"nan", json_type::number, 0, 0, false},
        {"1e999", json_type::number, 0, 0, false},
        {"1e-400", json_type::number, 0, 0, false},
        {"tru", json_type::number, 0, 0, false},
        {"True", json_type::number, 0, 0, false},
        {"-", json_type::number, 0, 0, false},
        {"1e", json_type::number, 0, 0, false},
        {"1.2.3", json_type::number, 0, 0, false},
        {"+-1", json_type::number, 0, 0, false},
    };
    for (const number_case& c : cases) {
        const std::string text = std::string("[") + c.literal + "]";
        parse_context ctx(text);
        json_value got;
        // A sentinel errno, checked after the read, proves that converting numbers leaves the
        // caller's errno as it was.
        errno = 4321;
        try {
            minijson::read_array(ctx, [&](const json_value& v) { got = v; });
        } catch (const parse_error& e) {
            EXPECT_FALSE(c.valid) << c.literal << ": " << e.what();
            EXPECT_EQ(e.code(), minijson::invalid_value) << c.literal;
            EXPECT_EQ(e.offset(), text.size() - 1) << c.literal;
            continue;
        }
        EXPECT_EQ(errno, 4321) << c.literal << ": the caller's errno must survive";
        ASSERT_TRUE(c.valid) << c.literal << " was accepted";
        EXPECT_EQ(got.kind, c.kind) << c.literal;
        EXPECT_EQ(got.integer, c.integer) << c.literal;
        EXPECT_DOUBLE_EQ(got.real, c.real) << c.literal;
        // text keeps the literal as written, so "007" stays "007" even though integer is 7.
        EXPECT_STREQ(got.text, c.literal) << c.literal;
    }
}

TEST(MinijsonTest, DecodesEscapesAndUtf16) {
    const struct {
        const char* json;
        std::string bytes;
    } cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u20AC")", "aA\xC3\xA9\xE2\x82\xAC"},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\udbff\udfff!")", "\xF4\x8F\xBF\xBF!"},
        {"\"raw \xD0\xBF\x01\x7F\"", "raw \xD0\xBF\x01\x7F"},
        {R"("cut\u0000here")", "cut"},
        {R"("")", ""},
    };
    for (const auto& c : cases) {
        // Builds {X:X}, so name decoding and value decoding are checked by the same case.
        const std::string text = std::string("{") + c.json + ":" + c.json + "}";
        parse_context ctx(text);
        int calls = 0;
        minijson::read_object(ctx, [&](const char* name, const json_value& v) {
            ++calls;
            EXPECT_EQ(std::string(name), c.bytes) << c.json;
            EXPECT_EQ(v.kind, json_type::string);
            EXPECT_EQ(std::string(v.as_text()), c.bytes) << c.json;
        });
        EXPECT_EQ(calls, 1);
    }
}

// The expected string shows that as_bool() is true for the literal true and for the non-zero
// numbers 1 and 2. It is false for the string "true", for 0 and for false.
TEST(MinijsonTest, BooleanAccessorReadsOnlyTheLiteralTrue) {
    parse_context ctx(R"({"lit":true,"str":"true","one":1,"two":2,"zero":0,"no":false})");
    std::string seen;
    minijson::read_object(ctx, [&](const char* name, const json_value& v) {
        seen += std::string(name) + (v.as_bool() ? "+" : "-");
    });
    EXPECT_EQ(seen, "lit+str-one+two+zero-no-");
}

// Builds {"a": [ x depth ... ] x depth}: `depth` arrays nested below the outermost object.
std::string nested_arrays(int depth) {
    return "{\"a\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// The limit counts containers below the outermost object: 32 nested arrays pass and the 33rd
// fails. "{\"a\":" takes indices 0 to 4, so the 33rd '[' sits at 5 + 32 = 37. skip_value obeys the
// same limit, and after a successful skip the context is back at level 0.
TEST(MinijsonTest, NestingLimitCountsContainersBelowTheOutermost) {
    EXPECT_EQ(read_fully(nested_arrays(32)).code, -1);
    const outcome o = read_fully(nested_arrays(33));
    EXPECT_EQ(o.code, minijson::nesting_limit_exceeded);
    EXPECT_EQ(o.offset, 5u + 32u) << "offset of the 33rd opening bracket";

    for (int depth : {32, 33}) {
        const std::string text = nested_arrays(depth);
        parse_context ctx(text);
        auto skip = [&] {
            minijson::read_object(ctx, [&](const char*, const json_value&) { minijson::skip_value(ctx); });
        };
        if (depth == 32) {
            EXPECT_NO_THROW(skip());
            EXPECT_EQ(ctx.level(), 0u);
        } else {
            EXPECT_THROW(skip(), parse_error);
        }
    }
}

// Handlers that ignore nested values fail with code 11 at the offset of the unread value's opening
// bracket. For example, in {"a":{"b":1},"c":2} that is the '{' at 5. An empty {} must be read too.
TEST(MinijsonTest, NestedValueLeftUnreadFailsWithCode11) {
    const struct {
        const char* input;
        bool array;
        std::uint32_t offset;
    } cases[] = {
        {R"({"a":{"b":1},"c":2})", false, 5},
        {R"({"a":[1]})", false, 5},
        {R"([1,{}])", true, 3},
        {R"({"a":{}})", false, 5},
    };
    for (const auto& c : cases) {
        parse_context ctx(c.input);
        try {
            if (c.array) {
                minijson::read_array(ctx, [](const json_value&) {});
            } else {
                minijson::read_object(ctx, [](const char*, const json_value&) {});
            }
            ADD_FAILURE() << c.input << " was accepted";
        } catch (const parse_error& e) {
            EXPECT_EQ(e.code(), minijson::nested_not_parsed) << c.input;
            EXPECT_EQ(e.offset(), c.offset) << c.input;
        }
    }
}

// skip_value does nothing after a plain value. After a container it passes over everything to the
// matching close, and brackets inside strings such as "]" and "}" do not count. The container x
// has an empty text, so it traces as "x=;".
TEST(MinijsonTest, SkipValuePassesOverNestedValuesAndIgnoresPlainOnes) {
    parse_context ctx(R"({"x":{"deep":[1,{"y":[[],"]"]}],"z":"}"},"n":5,"after":"yes"})");
    std::string seen;
    minijson::read_object(ctx, [&](const char* name, const json_value& v) {
        seen += std::string(name) + "=" + v.text + ";";
        minijson::skip_value(ctx);
    });
    EXPECT_EQ(seen, "x=;n=5;after=yes;");
}

// Only the first arm that matches runs, and later arms, any() included, are skipped. any() matches
// whatever is still unmatched, so for "c" the "*" arm wins over the later on("c"). Names must
// match exactly, so "ab" does not match "a". matched() is true once any arm has run.
TEST(MinijsonTest, FieldRouterRunsOnlyTheFirstMatchingArm) {
    const struct {
        const char* name;
        const char* expected;
    } cases[] = {{"a", "A1"}, {"b", "B"}, {"c", "*"}, {"", "*"}, {"ab", "*"}};
    for (const auto& c : cases) {
        std::string ran;
        const bool matched = minijson::field_router(c.name)
                                 .on("a", [&] { ran += "A1"; })
                                 .on("b", [&] { ran += "B"; })
                                 .on("a", [&] { ran += "A2"; })
                                 .any([&] { ran += "*"; })
                                 .on("c", [&] { ran += "C"; })
                                 .any([&] { ran += "**"; })
                                 .matched();
        EXPECT_EQ(ran, c.expected) << c.name;
        EXPECT_TRUE(matched);
    }
    // With no any() and no matching arm, matched() is false.
    EXPECT_FALSE(minijson::field_router("z").on("a", [] {}).matched());
}

// The inner any() skips "extra" and the outer any() skips "x". Without them the unread containers
// would fail with code 11. The "\/" escapes decode to '/'.
TEST(MinijsonTest, ReadsAServiceAnswerThroughFieldRouter) {
    parse_context ctx(
        R"({"success":true,"code":200,"res":{"url":"rtmp:\/\/host\/live\/k","extra":{"q":[1]}},"errors":["a","b"],"x":{}})");
    bool success = false;
    int code = 0;
    const char* url = nullptr;
    std::vector<std::string> errors;
    minijson::read_object(ctx, [&](const char* name, const json_value& v) {
        minijson::field_router(name)
            .on("success", [&] { success = v.as_bool(); })
            .on("code", [&] { code = v.integer; })
            .on("res",
                [&] {
                    minijson::read_object(ctx, [&](const char* field, const json_value& r) {
                        minijson::field_router(field).on("url", [&] { url = r.as_text(); }).any([&] {
                            minijson::skip_value(ctx);
                        });
                    });
                })
            .on("errors",
                [&] { minijson::read_array(ctx, [&](const json_value& e) { errors.push_back(e.text); }); })
            .any([&] { minijson::skip_value(ctx); });
    });
    EXPECT_TRUE(success);
    EXPECT_EQ(code, 200);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(url, "rtmp://host/live/k");
    EXPECT_EQ(errors, (std::vector<std::string>{"a", "b"}));
}

// handler is a std::function so that it can pass itself to read_object for nested objects. The
// collected pointers are compared only after the input has been overwritten.
TEST(MinijsonTest, TextsStayValidUntilTheContextIsDestroyed) {
    std::string text =
        R"({"first":"one","n":12,"nested":{"inner":"two\n"},"list":["three",true],"last":"four"})";
    parse_context ctx(text);
    std::vector<const char*> names;
    std::vector<const char*> texts;
    std::function<void(const char*, const json_value&)> handler;
    handler = [&](const char* name, const json_value& v) {
        names.push_back(name);
        texts.push_back(v.text);
        if (v.kind == json_type::object)
            minijson::read_object(ctx, handler);
        if (v.kind == json_type::array) {
            minijson::read_array(ctx, [&](const json_value& e) { texts.push_back(e.text); });
        }
    };
    minijson::read_object(ctx, handler);
    // Overwriting at the same size keeps the buffer in place. Pointers into the input would now
    // read 'X', so matching texts show they are stored in the context.
    text.assign(text.size(), 'X');  // the texts live in the context, not in the input
    std::vector<std::string> got_names(names.begin(), names.end());
    std::vector<std::string> got_texts(texts.begin(), texts.end());
    EXPECT_EQ(got_names, (std::vector<std::string>{"first", "n", "nested", "inner", "list", "last"}));
    EXPECT_EQ(got_texts, (std::vector<std::string>{"one", "12", "", "two\n", "", "three", "true", "four"}));
}

// The input ends exactly at a page followed by an inaccessible page: reading one byte past the end
// crashes the test.
class guarded_buffer {
public:
    // Maps two pages and makes the second inaccessible. The content is copied so that its last
    // byte sits just before the guard page, so it must fit in one page. Any read past the end then
    // faults.
    explicit guarded_buffer(const std::string& content) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(
            mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED)
            throw std::runtime_error("mmap failed");
        mprotect(base_ + page_, page_, PROT_NONE);
        data_ = base_ + page_ - content.size();
        std::memcpy(data_, content.data(), content.size());
    }
    // Unmaps both pages, the guard page included.
    ~guarded_buffer() { munmap(base_, 2 * page_); }
    const char* data() const { return data_; }

private:
    std::size_t page_ = 0;
    char* base_ = nullptr;
    char* data_ = nullptr;
};

// The input has no terminating NUL; the guard page follows it directly. Ending inside a string or
// an escape reports expected_closing_quote, and ending inside a number or an open array reports
// unterminated_value. The first case is complete and must succeed.
TEST(MinijsonTest, NeverReadsPastTheEndOfAnUnterminatedInput) {
    const struct {
        std::string input;
        int code;
    } cases[] = {
        {R"({"a":[1,"x",{"b":null}]})", -1},
        {R"({"a":12)", minijson::unterminated_value},
        {R"({"a":"x)", minijson::expected_closing_quote},
        {R"({"a":"\u00)", minijson::expected_closing_quote},
        {R"({"a":"\)", minijson::expected_closing_quote},
        {R"({"a")", minijson::expected_colon},
        {R"({"a":1,)", minijson::expected_opening_quote},
        {R"({"a":[)", minijson::unterminated_value},
        {"{", minijson::expected_opening_quote},
    };
    for (const auto& c : cases) {
        guarded_buffer buffer(c.input);
        // The exact content length is passed, so the parser can learn where the input ends only
        // from this size.
        parse_context ctx(buffer.data(), c.input.size());
        std::string out;
        int code = -1;
        try {
            trace_object(ctx, out);
        } catch (const parse_error& e) {
            code = e.code();
        }
        EXPECT_EQ(code, c.code) << c.input;
    }
}

}  // namespace
