/* SPDX-License-Identifier: MIT */
// The one printer of records (the rows of the name table's records) for
// the service and the tools: text or JSON from the same calls.  A caller
// describes its records once (the fields of a schema record, in order) and
// gives each record's values; the printer writes through a sink.
//
//   text table  a heading of the field names in upper case, a row per record
//   text list   a line per field, a column per record
//   JSON        an array of flat objects keyed by the fields' JSON keys (or,
//               through begin_into, objects into a document of the caller's)
//
// Text columns are as wide as their widest cell, so text is held until
// end() within a fixed room of the printer's own (no allocation); when a
// table outgrows it, the rows held are written and the next rows keep (or
// widen) the columns; a list starts a new block of columns after a blank
// line.  JSON goes out as it is given.  Text shows a flag's 0 and 1 as off
// and on, JSON as false and true; other values of a flag stay numbers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "json_writer.h"
#include "schema.h"

namespace xpon {

class record_printer {
public:
    using sink = json_writer::sink;
    enum class style : uint8_t { table, list, json };

    static constexpr size_t text_room = 32768; // bytes of text cells held
    static constexpr size_t max_cells = 4096;  // cells held

    constexpr record_printer(sink out, void* ctx) : out_(out), ctx_(ctx), own_(out, ctx, false) {}

    // Starts records of these fields (at most schema::field_count).  JSON:
    // one array, pretty or on one line.
    void begin(const schema::field* fields, size_t n, style how, bool pretty = false);
    void begin(schema::field_list rec, style how, bool pretty = false) { begin(rec.begin(), rec.size(), how, pretty); }
    // JSON objects into w, whose caller opens and closes what holds them.
    void begin_into(json_writer& w, schema::field_list rec);

    // The next field's value in the current record, in the record's order.
    void word(int32_t w);                // numbers, flags, words, IPv4 words
    void address(const uint8_t a[16]);   // absent when a source is all zero
    void absent();                       // "-" in text, left out of JSON
    void end_record();
    // Writes what is held and closes the array (begin_into: nothing to close).
    void end();

    size_t records() const { return total_; }

private:
    void cell(const char* s);
    void flush_text();
    void start_value();
    void put(const char* s, size_t n) { out_(ctx_, s, n); }
    void pad(size_t n);
    const char* held(size_t record, size_t f) const;

    sink out_;
    void* ctx_;
    json_writer own_;
    json_writer* jw_ = nullptr;
    bool close_array_ = false;

    const schema::field* fields_ = nullptr;
    size_t n_ = 0;
    style style_ = style::table;
    size_t at_ = 0;        // field of the current record
    size_t total_ = 0;     // records given
    size_t blocks_ = 0;    // text blocks written

    // Text held: cells_ holds zero-terminated cells, offset_ where each starts.
    size_t used_ = 0, ncells_ = 0, rows_ = 0;
    size_t width_[schema::field_count] = {};
    uint16_t offset_[max_cells] = {};
    char cells_[text_room] = {};
};

} // namespace xpon
