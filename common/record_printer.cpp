// SPDX-License-Identifier: MIT
#include "record_printer.h"

#include <string.h>

#include "address.h"

namespace xpon {

namespace sc = schema;

namespace {

// The longest cell: an address's text (a number's is shorter).
constexpr size_t max_cell = address_text_size; // its zero included
static_assert(sizeof(sc::shown{}.text) == max_cell);

} // namespace

void record_printer::begin(const sc::field* fields, size_t n, style how, bool pretty)
{
    fields_ = fields;
    n_ = n < size_t{sc::field_count} ? n : size_t{sc::field_count};
    style_ = how;
    at_ = total_ = blocks_ = 0;
    used_ = ncells_ = rows_ = 0;
    memset(width_, 0, sizeof width_);
    close_array_ = false;
    if (how == style::json) {
        own_ = json_writer(out_, ctx_, pretty);
        jw_ = &own_;
        jw_->begin_array();
        close_array_ = true;
    }
}

void record_printer::begin_into(json_writer& w, sc::field_list rec)
{
    begin(rec.begin(), rec.size(), style::table);
    style_ = style::json;
    jw_ = &w;
}

void record_printer::start_value()
{
    if (at_ != 0)
        return;
    if (style_ == style::json) {
        jw_->begin_object();
        return;
    }
    // A record's cells are held whole: room for its longest first.
    if (used_ + n_ * max_cell > text_room || ncells_ + n_ > max_cells)
        flush_text();
}

void record_printer::cell(const char* s)
{
    size_t len = strnlen(s, max_cell - 1);
    offset_[ncells_++] = static_cast<uint16_t>(used_);
    memcpy(cells_ + used_, s, len);
    cells_[used_ + len] = '\0';
    used_ += len + 1;
}

const char* record_printer::held(size_t record, size_t f) const { return cells_ + offset_[record * n_ + f]; }

void record_printer::word(int32_t w)
{
    if (at_ >= n_)
        return;
    start_value();
    sc::field f = fields_[at_++];
    bool json = style_ == style::json;
    sc::shown s = sc::show_word(f, w, !json);
    if (json) {
        char key[32];
        jw_->key(sc::key_of(f, key));
        if (s.is_text)
            jw_->string(s.text);
        else if (sc::info(f).k == sc::kind::on_off && (s.number == 0 || s.number == 1))
            jw_->boolean(s.number != 0);
        else
            jw_->number(s.number);
    } else if (s.is_text) {
        cell(s.text);
    } else {
        char buf[24];
        buf[json_writer::format(s.number, buf)] = '\0';
        cell(buf);
    }
}

void record_printer::address(const uint8_t a[16])
{
    if (at_ >= n_)
        return;
    start_value();
    sc::field f = fields_[at_++];
    sc::shown s;
    if (!sc::show_address(f, a, &s)) {
        if (style_ != style::json)
            cell("-");
    } else if (style_ == style::json) {
        char key[32];
        jw_->key(sc::key_of(f, key));
        jw_->string(s.text);
    } else {
        cell(s.text);
    }
}

void record_printer::absent()
{
    if (at_ >= n_)
        return;
    start_value();
    at_++;
    if (style_ != style::json)
        cell("-");
}

void record_printer::end_record()
{
    start_value(); // a record of no fields is still an object
    if (style_ == style::json) {
        jw_->end_object();
    } else {
        while (at_ < n_) {
            cell("");
            at_++;
        }
        rows_++;
    }
    at_ = 0;
    total_++;
}

void record_printer::pad(size_t n)
{
    static const char spaces[] = "                                ";
    while (n > 0) {
        size_t k = n < 32 ? n : 32;
        put(spaces, k);
        n -= k;
    }
}

void record_printer::flush_text()
{
    if (rows_ == 0)
        return;
    if (style_ == style::table) {
        char head[sc::field_count][48];
        for (size_t f = 0; f < n_; f++) {
            const char* name = sc::info(fields_[f]).name();
            size_t i = 0;
            for (; name[i] != '\0' && i + 1 < sizeof head[f]; i++)
                head[f][i] = name[i] >= 'a' && name[i] <= 'z' ? static_cast<char>(name[i] - 'a' + 'A') : name[i];
            head[f][i] = '\0';
            if (i > width_[f])
                width_[f] = i;
            for (size_t r = 0; r < rows_; r++) {
                size_t len = strlen(held(r, f));
                if (len > width_[f])
                    width_[f] = len;
            }
        }
        auto line = [&](auto text) {
            for (size_t f = 0; f < n_; f++) {
                const char* s = text(f);
                size_t len = strlen(s);
                put(s, len);
                if (f + 1 < n_)
                    pad(width_[f] - len + 2);
            }
            put("\n", 1);
        };
        if (blocks_ == 0)
            line([&](size_t f) { return static_cast<const char*>(head[f]); });
        for (size_t r = 0; r < rows_; r++)
            line([&](size_t f) { return held(r, f); });
    } else {
        // Column 0 holds the names, column r + 1 record r.
        if (blocks_ != 0)
            put("\n", 1);
        uint8_t colw[max_cells + 1];
        size_t ncols = rows_ + 1;
        for (size_t c = 0; c < ncols; c++) {
            size_t w = 0;
            for (size_t f = 0; f < n_; f++) {
                size_t len = strlen(c == 0 ? sc::info(fields_[f]).name() : held(c - 1, f));
                if (len > w)
                    w = len;
            }
            colw[c] = static_cast<uint8_t>(w);
        }
        for (size_t f = 0; f < n_; f++) {
            for (size_t c = 0; c < ncols; c++) {
                const char* s = c == 0 ? sc::info(fields_[f]).name() : held(c - 1, f);
                size_t len = strlen(s);
                put(s, len);
                if (c + 1 < ncols)
                    pad(colw[c] - len + 2);
            }
            put("\n", 1);
        }
    }
    blocks_++;
    used_ = ncells_ = rows_ = 0;
}

void record_printer::end()
{
    if (style_ != style::json) {
        flush_text();
        return;
    }
    if (at_ != 0) {
        jw_->end_object();
        at_ = 0;
    }
    if (close_array_) {
        jw_->end_array();
        put("\n", 1);
        close_array_ = false;
    }
}

} // namespace xpon
