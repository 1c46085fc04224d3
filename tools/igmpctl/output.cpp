// SPDX-License-Identifier: MIT
// igmpctl's output: a buffer of fixed size in front of its descriptor, and
// the records of the show commands through the record printer (text or
// JSON as -json says).  Nothing is held beyond the buffer and the printer's
// own room, however long a table is.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>


#include "igmpctl.h"
#include "record_printer.h"
#include "write_all.h"

// The record printer is made in place by an allocation function of this
// file's own: <new> is a header of the C++ runtime, which the toolchain of
// a C library alone (musl's, as a firmware build uses it) does not carry.
struct igmpctl_in_room {};
inline void* operator new(size_t, void* room, igmpctl_in_room) noexcept { return room; }

namespace igmpctl {

namespace {

char buf[8192];
size_t held = 0;

void write_out(const char* s, size_t n)
{
    if (ctx.write_failed || n == 0)
        return;
    if (!xpon::write_all(ctx.where.out, s, n)) {
        ctx.write_failed = true;
        ctx.write_errno = errno;
    }
}

void to_buffer(void*, const char* s, size_t n)
{
    if (held + n > sizeof buf) {
        out_flush();
        if (n > sizeof buf) {
            write_out(s, n);
            return;
        }
    }
    memcpy(buf + held, s, n);
    held += n;
}

// The printer in zeroed storage, made at its first use: as a constant of
// the program's data it would take its 40 KiB of room in the file too.
// Made in place (see igmpctl_in_room above).
alignas(xpon::record_printer) unsigned char printer_room[sizeof(xpon::record_printer)];
xpon::record_printer* printer = nullptr;

} // namespace

void out_begin(const field* fields, size_t n, layout how)
{
    using style = xpon::record_printer::style;
    if (printer == nullptr)
        printer = new (printer_room, igmpctl_in_room{}) xpon::record_printer(to_buffer, nullptr);
    printer->begin(fields, n, ctx.json ? style::json : how == layout::table ? style::table : style::list,
                   ctx.pretty);
}

void out_word(int32_t word) { printer->word(word); }
void out_address(const uint8_t a[16]) { printer->address(a); }
void out_absent() { printer->absent(); }
void out_record_end() { printer->end_record(); }
void out_end() { printer->end(); }

void out_text(const char* s) { to_buffer(nullptr, s, strlen(s)); }

void out_printf(const char* fmt, ...)
{
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > 0)
        to_buffer(nullptr, line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

void out_flush()
{
    size_t n = held;
    held = 0;
    write_out(buf, n);
}

} // namespace igmpctl
