// SPDX-License-Identifier: MIT
#include "json_writer.h"

#include <string.h>

namespace xpon {

namespace {

// Length of the valid UTF-8 sequence at s (at most n bytes), 0 if none.
size_t utf8_length(const unsigned char* s, size_t n)
{
    unsigned c = s[0];
    size_t len;
    unsigned min;
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        len = 2, min = 0x80;
    else if (c >= 0xe0 && c <= 0xef)
        len = 3, min = 0x800;
    else if (c >= 0xf0 && c <= 0xf4)
        len = 4, min = 0x10000;
    else
        return 0;
    if (len > n)
        return 0;
    unsigned cp = c & (0x7f >> len);
    for (size_t i = 1; i < len; i++) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        cp = cp << 6 | (s[i] & 0x3f);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if (cp < min || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff)
        return 0;
    return len;
}

} // namespace

void json_writer::escape(const char* text, size_t len, sink out, void* ctx)
{
    static const char hex[] = "0123456789abcdef";
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t run = 0; // bytes at s[i - run, i) that need no escape
    for (size_t i = 0; i < len;) {
        unsigned char c = s[i];
        char esc[7];
        const char* e = nullptr;
        size_t elen = 2;
        size_t step = 1;
        if (c == '"')
            e = "\\\"";
        else if (c == '\\')
            e = "\\\\";
        else if (c == '\n')
            e = "\\n";
        else if (c == '\r')
            e = "\\r";
        else if (c == '\t')
            e = "\\t";
        else if (c == '\b')
            e = "\\b";
        else if (c == '\f')
            e = "\\f";
        else if (c < 0x20 || c == 0x7f) {
            memcpy(esc, "\\u00", 4);
            esc[4] = hex[c >> 4];
            esc[5] = hex[c & 15];
            e = esc;
            elen = 6;
        } else if (c >= 0x80) {
            step = utf8_length(s + i, len - i);
            if (step == 0) {
                e = "\\ufffd";
                elen = 6;
                step = 1;
            }
        }
        if (e == nullptr) {
            run += step;
            i += step;
            continue;
        }
        if (run != 0)
            out(ctx, text + i - run, run);
        run = 0;
        out(ctx, e, elen);
        i += step;
    }
    if (run != 0)
        out(ctx, text + len - run, run);
}

size_t json_writer::format(uint64_t v, char* buf)
{
    // Digit by digit in 32-bit arithmetic (a 64-bit division is a call
    // into the compiler's runtime on 32-bit targets): v = h * 2^32 + l, and
    // 2^32 = 429496729 * 10 + 6.
    char tmp[20];
    size_t n = 0;
    do {
        uint32_t h = static_cast<uint32_t>(v >> 32), l = static_cast<uint32_t>(v);
        uint32_t rh = h % 10, s = rh * 6 + l % 10;
        uint32_t low = rh * 429496729u + l / 10 + s / 10;
        tmp[n++] = static_cast<char>('0' + s % 10);
        v = static_cast<uint64_t>(h / 10) << 32 | low;
    } while (v != 0);
    for (size_t i = 0; i < n; i++)
        buf[i] = tmp[n - 1 - i];
    return n;
}

size_t json_writer::format(int64_t v, char* buf)
{
    if (v >= 0)
        return format(static_cast<uint64_t>(v), buf);
    buf[0] = '-';
    // The magnitude in unsigned arithmetic: INT64_MIN has no positive twin.
    return 1 + format(0 - static_cast<uint64_t>(v), buf + 1);
}

void json_writer::newline()
{
    static const char spaces[] = "                                ";
    put("\n", 1);
    for (int left = depth_ * 4; left > 0;) {
        int n = left < 32 ? left : 32;
        put(spaces, static_cast<size_t>(n));
        left -= n;
    }
}

void json_writer::value_start()
{
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (depth_ == 0)
        return;
    if (!empty_[depth_])
        put(",", 1);
    empty_[depth_] = false;
    if (pretty_)
        newline();
}

void json_writer::open(char c)
{
    value_start();
    put(&c, 1);
    if (depth_ < max_depth)
        depth_++;
    empty_[depth_] = true;
}

void json_writer::close(char c)
{
    bool empty = empty_[depth_];
    if (depth_ > 0)
        depth_--;
    if (pretty_ && !empty)
        newline();
    put(&c, 1);
}

void json_writer::key(const char* k)
{
    value_start();
    put("\"", 1);
    escape(k, strlen(k), out_, ctx_);
    put(pretty_ ? "\": " : "\":", pretty_ ? 3 : 2);
    after_key_ = true;
}

void json_writer::string(const char* s, size_t len)
{
    value_start();
    put("\"", 1);
    escape(s, len, out_, ctx_);
    put("\"", 1);
}

void json_writer::string(const char* s) { string(s, strlen(s)); }

void json_writer::number(int64_t v)
{
    char buf[21];
    value_start();
    put(buf, format(v, buf));
}

void json_writer::number(uint64_t v)
{
    char buf[21];
    value_start();
    put(buf, format(v, buf));
}

void json_writer::boolean(bool v)
{
    value_start();
    put(v ? "true" : "false", v ? 4 : 5);
}

void json_writer::null()
{
    value_start();
    put("null", 4);
}

} // namespace xpon
