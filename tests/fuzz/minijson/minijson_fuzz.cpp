// SPDX-License-Identifier: GPL-3.0-or-later
// libFuzzer entry for the JSON reader. The first byte picks the outermost container and how the handler
// treats nested values; the rest is the JSON text, read from a buffer that has no NUL terminator.
// Besides memory faults (ASan/UBSan) it traps on broken invariants: an internal fault escaping, an
// error code or offset out of range, a value record that contradicts its text, a full read and a
// skipping read of the same text disagreeing.
#include "minijson/minijson.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

using minijson::json_type;
using minijson::json_value;
using minijson::parse_context;
using minijson::parse_error;

enum class policy { read_all, skip_all, leave_nested, route };

struct run {
    parse_context& ctx;
    std::size_t length;
    policy how;
    bool saw_container = false;
    std::uint64_t values = 0;
};

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

void check_value(const run& r, const json_value& v) {
    // Texts are NUL-terminated inside the context's store, which is as long as the input.
    check(std::strlen(v.text) <= r.length);
    switch (v.kind) {
        case json_type::boolean:
            check((v.integer == 1 && std::strcmp(v.text, "true") == 0) ||
                  (v.integer == 0 && std::strcmp(v.text, "false") == 0));
            check(v.real == v.integer);
            break;
        case json_type::null:
            check(v.integer == 0 && std::strcmp(v.text, "null") == 0);
            break;
        case json_type::number:
            check(v.text[0] != 0);
            check(v.integer == 0 || v.real == v.integer);
            break;
        case json_type::object:
        case json_type::array:
            check(v.text[0] == 0 && v.integer == 0);
            break;
        case json_type::string:
            check(v.integer == 0 && v.real == 0.0);
            break;
    }
}

void read_container(run& r, json_type kind);

void handle(run& r, const char* name, const json_value& v) {
    check_value(r, v);
    ++r.values;
    const bool nested = v.kind == json_type::object || v.kind == json_type::array;
    r.saw_container = r.saw_container || nested;
    switch (r.how) {
        case policy::read_all:
            if (nested)
                read_container(r, v.kind);
            break;
        case policy::skip_all:
            minijson::skip_value(r.ctx);
            break;
        case policy::leave_nested:
            break;
        case policy::route:
            if (name == nullptr) {
                if (nested)
                    read_container(r, v.kind);
                break;
            }
            minijson::field_router(name)
                .on("", [&] { minijson::skip_value(r.ctx); })
                .on("a",
                    [&] {
                        if (nested)
                            read_container(r, v.kind);
                    })
                .any([&] { minijson::skip_value(r.ctx); });
            break;
    }
}

void read_container(run& r, json_type kind) {
    if (kind == json_type::object) {
        minijson::read_object(r.ctx, [&](const char* name, const json_value& v) {
            check(std::strlen(name) <= r.length);
            handle(r, name, v);
        });
    } else {
        minijson::read_array(r.ctx, [&](const json_value& v) { handle(r, nullptr, v); });
    }
}

struct result {
    int code = -1;
    std::uint32_t offset = 0;
};

result read_text(const char* data, std::size_t size, json_type root, policy how) {
    parse_context ctx(data, size);
    run r{ctx, size, how};
    result out;
    try {
        read_container(r, root);
        check(ctx.level() == 0);
        check(ctx.status() == parse_context::nesting::none);
        // A handler that leaves nested values unread only gets through texts without any.
        check(how != policy::leave_nested || !r.saw_container);
    } catch (const parse_error& e) {
        check(e.code() >= 1 && e.code() <= 12);
        check(e.what()[0] != 0);
        check(e.offset() < size || e.offset() == 0);
        check(e.code() != minijson::nested_not_parsed || how == policy::leave_nested);
        out = {e.code(), e.offset()};
    } catch (const std::exception&) {
        __builtin_trap();  // internal faults must not be reachable from any input
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const std::uint8_t mode = data[0];
    const json_type root = (mode & 1) ? json_type::array : json_type::object;
    const policy how = static_cast<policy>((mode >> 1) & 3);

    // An exact-size copy: any read past the end lands in ASan's redzone.
    const std::size_t length = size - 1;
    char* text = static_cast<char*>(std::malloc(length ? length : 1));
    if (length)
        std::memcpy(text, data + 1, length);

    const result picked = read_text(text, length, root, how);
    const result full = read_text(text, length, root, policy::read_all);
    const result skipped = read_text(text, length, root, policy::skip_all);
    // Reading every nested value and skipping every one walk the same bytes.
    check(full.code == skipped.code && full.offset == skipped.offset);
    if (how == policy::route)
        check(picked.code == full.code && picked.offset == full.offset);

    std::free(text);
    return 0;
}
