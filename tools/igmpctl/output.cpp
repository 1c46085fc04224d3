// SPDX-License-Identifier: MIT
// The output layer: a show command describes its records once (the fields
// of the name table, in order) and gives their values; this builds the text
// table or the JSON document from that.  A command's output is kept until
// the command has succeeded, so a failed command prints nothing.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "igmpctl.h"
#include "json_writer.h"

namespace igmpctl {

namespace {

// A growing byte buffer; a failed allocation drops what follows and is
// reported when the buffer is written.
struct buffer {
    char* p = nullptr;
    size_t n = 0, cap = 0;
    bool lost = false;

    void append(const char* s, size_t len)
    {
        if (lost)
            return;
        if (n + len > cap) {
            size_t want = cap == 0 ? 4096 : cap;
            while (want < n + len)
                want *= 2;
            char* q = static_cast<char*>(realloc(p, want));
            if (q == nullptr) {
                lost = true;
                return;
            }
            p = q;
            cap = want;
        }
        memcpy(p + n, s, len);
        n += len;
    }
    void append(const char* s) { append(s, strlen(s)); }
    void reset()
    {
        n = 0;
        lost = false;
    }
    void release()
    {
        free(p);
        *this = buffer{};
    }
};

buffer pending; // the current command's output
buffer cells;   // text cells, each followed by a zero byte
buffer offsets; // where each cell starts in cells (uint32 each)
buffer widths;  // the columns of a list (size_t each)

const field* rec_fields = nullptr;
size_t rec_n = 0;
layout rec_layout = layout::table;
size_t at = 0;       // the field of the current record
size_t records = 0;  // records completed

void to_pending(void*, const char* s, size_t len) { pending.append(s, len); }

xpon::json_writer jw(to_pending, nullptr, false);

void add_cell(const char* s)
{
    auto off = static_cast<uint32_t>(cells.n);
    offsets.append(reinterpret_cast<const char*>(&off), sizeof off);
    cells.append(s, strlen(s) + 1);
}

const char* cell(size_t record, size_t f)
{
    uint32_t off = 0;
    size_t i = record * rec_n + f;
    if (cells.lost || offsets.lost || (i + 1) * sizeof off > offsets.n)
        return "";
    memcpy(&off, offsets.p + i * sizeof off, sizeof off);
    return cells.p + off;
}

// The name of a field in a text heading: upper case.
void heading(field f, char* buf, size_t size)
{
    const char* name = sc::info(f).name;
    size_t i = 0;
    for (; name[i] != '\0' && i + 1 < size; i++)
        buf[i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
    buf[i] = '\0';
}

void pad(size_t n)
{
    static const char spaces[] = "                                ";
    while (n > 0) {
        size_t k = n < 32 ? n : 32;
        pending.append(spaces, k);
        n -= k;
    }
}

// A line of cells, each but the last padded to its width and two blanks.
template <class Cell> void line(size_t ncols, const size_t* width, Cell text)
{
    for (size_t c = 0; c < ncols; c++) {
        const char* s = text(c);
        pending.append(s);
        if (c + 1 < ncols)
            pad(width[c] - strlen(s) + 2);
    }
    pending.append("\n", 1);
}

void render_table()
{
    size_t width[sc::field_count];
    char head[sc::field_count][48];
    for (size_t f = 0; f < rec_n; f++) {
        heading(rec_fields[f], head[f], sizeof head[f]);
        width[f] = strlen(head[f]);
        for (size_t r = 0; r < records; r++) {
            size_t len = strlen(cell(r, f));
            if (len > width[f])
                width[f] = len;
        }
    }
    line(rec_n, width, [&](size_t c) { return head[c]; });
    for (size_t r = 0; r < records; r++)
        line(rec_n, width, [&](size_t c) { return cell(r, c); });
}

void render_list()
{
    // Column 0 holds the names, column r + 1 record r.
    size_t ncols = records + 1;
    widths.reset();
    for (size_t c = 0; c < ncols; c++) {
        size_t w = 0;
        for (size_t f = 0; f < rec_n; f++) {
            size_t len = strlen(c == 0 ? sc::info(rec_fields[f]).name : cell(c - 1, f));
            if (len > w)
                w = len;
        }
        widths.append(reinterpret_cast<const char*>(&w), sizeof w);
    }
    if (widths.lost)
        return;
    const auto* width = reinterpret_cast<const size_t*>(widths.p);
    for (size_t f = 0; f < rec_n; f++)
        line(ncols, width, [&](size_t c) { return c == 0 ? sc::info(rec_fields[f]).name : cell(c - 1, f); });
}

void value_start()
{
    if (at == 0 && ctx.json)
        jw.begin_object();
}

void value_end() { at++; }

} // namespace

void out_begin(const field* fields, size_t n, layout how)
{
    rec_fields = fields;
    rec_n = n;
    rec_layout = how;
    at = 0;
    records = 0;
    cells.reset();
    offsets.reset();
    if (ctx.json) {
        jw = xpon::json_writer(to_pending, nullptr, ctx.pretty);
        jw.begin_array();
    }
}

void out_word(int32_t word)
{
    value_start();
    field f = rec_fields[at];
    sc::shown s = sc::show_word(f, word, !ctx.json);
    if (ctx.json) {
        jw.key(sc::info(f).key);
        if (s.is_text)
            jw.string(s.text);
        else
            jw.number(s.number);
    } else if (s.is_text) {
        add_cell(s.text);
    } else {
        char buf[24];
        buf[xpon::json_writer::format(s.number, buf)] = '\0';
        add_cell(buf);
    }
    value_end();
}

void out_address(const uint8_t a[16])
{
    value_start();
    field f = rec_fields[at];
    sc::shown s;
    if (!sc::show_address(f, a, &s)) {
        if (!ctx.json)
            add_cell("-");
    } else if (ctx.json) {
        jw.key(sc::info(f).key);
        jw.string(s.text);
    } else {
        add_cell(s.text);
    }
    value_end();
}

void out_absent()
{
    value_start();
    if (!ctx.json)
        add_cell("-");
    value_end();
}

void out_record_end()
{
    value_start(); // a record of no fields is still an object
    if (ctx.json)
        jw.end_object();
    at = 0;
    records++;
}

void out_end()
{
    if (ctx.json) {
        jw.end_array();
        pending.append("\n", 1);
    } else if (rec_layout == layout::table) {
        render_table();
    } else {
        render_list();
    }
}

void out_text(const char* s) { pending.append(s); }

void out_printf(const char* fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0)
        pending.append(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

void out_flush()
{
    if (pending.lost || cells.lost || offsets.lost || widths.lost) {
        say("out of memory for the output");
        ctx.write_failed = true;
        ctx.write_errno = ENOMEM;
    }
    const char* s = pending.p;
    size_t n = pending.n;
    while (n > 0 && !ctx.write_failed) {
        ssize_t w = write(ctx.where.out, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0) {
            ctx.write_failed = true;
            ctx.write_errno = w < 0 ? errno : EIO;
            break;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
    pending.reset();
}

void out_drop() { pending.reset(); }

void out_release()
{
    pending.release();
    cells.release();
    offsets.release();
    widths.release();
}

} // namespace igmpctl
