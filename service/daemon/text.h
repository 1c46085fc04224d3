/* SPDX-License-Identifier: MIT */
// Text built in a buffer of its own: a message, a path.  Nothing is
// allocated and nothing can fail; what does not fit is cut short, and
// cut() says so (a path that was cut short must be refused, not used).
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

namespace xpond {

template <size_t N> class text {
    static_assert(N > 1);

public:
    text() = default;
    text(const char* s) { add(s); } // NOLINT: text from a literal reads as one

    text& add(const char* s) { return add(s, strlen(s)); }
    text& add(const char* s, size_t n)
    {
        size_t room = N - 1 - len_;
        if (n > room) {
            n = room;
            cut_ = true;
        }
        memcpy(buf_ + len_, s, n);
        len_ += n;
        buf_[len_] = '\0';
        return *this;
    }
    text& addf(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(buf_ + len_, N - len_, fmt, ap);
        va_end(ap);
        if (n < 0)
            n = 0;
        if (static_cast<size_t>(n) >= N - len_) {
            cut_ = true;
            len_ = N - 1;
        } else {
            len_ += static_cast<size_t>(n);
        }
        buf_[len_] = '\0';
        return *this;
    }
    text& operator=(const char* s)
    {
        clear();
        return add(s);
    }
    text& operator+=(const char* s) { return add(s); }
    void clear()
    {
        len_ = 0;
        cut_ = false;
        buf_[0] = '\0';
    }

    const char* c_str() const { return buf_; }
    char* data() { return buf_; } // for a call that fills in a template (mkostemp)
    size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    // Whether something did not fit.
    bool cut() const { return cut_; }
    static constexpr size_t capacity = N - 1;

private:
    char buf_[N] = {};
    size_t len_ = 0;
    bool cut_ = false;
};

// A line of the log or of an error: room enough for two paths and a reason.
using message = text<1024>;

} // namespace xpond
