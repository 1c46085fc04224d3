/* SPDX-License-Identifier: MIT */
// A small streaming JSON writer: values go out as they are given, through a
// sink function, with the commas, colons and (when pretty) newlines and
// indentation of four that JSON wants.  No allocation; the caller nests at
// most max_depth containers and gives every value in an object a key.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon {

class json_writer {
public:
    using sink = void (*)(void* ctx, const char* text, size_t len);
    static constexpr int max_depth = 16;

    constexpr json_writer(sink out, void* ctx, bool pretty) : out_(out), ctx_(ctx), pretty_(pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The key of the next value in an object.
    void key(const char* k);
    void string(const char* s);
    void string(const char* s, size_t len);
    void number(int64_t v);
    void number(uint64_t v);
    void boolean(bool v);
    void null();

    // Escapes s (len bytes) into a JSON string body: quote, backslash and the
    // control characters escaped, valid UTF-8 kept, any other byte U+FFFD.
    static void escape(const char* s, size_t len, sink out, void* ctx);
    // Decimal digits of v into buf (room for 21 bytes); returns the length.
    static size_t format(int64_t v, char* buf);
    static size_t format(uint64_t v, char* buf);

private:
    void open(char c);
    void close(char c);
    void value_start();
    void put(const char* s, size_t n) { out_(ctx_, s, n); }
    void newline();

    sink out_;
    void* ctx_;
    bool pretty_;
    int depth_ = 0;
    bool after_key_ = false;
    bool empty_[max_depth + 1] = {true};
};

} // namespace xpon
