/* SPDX-License-Identifier: MIT */
// igmpctl's pieces: the run context, a command as parsed, the objects'
// command tables, the keyword and value parsing they share, the library
// calls with their error reports, and the output layer.
//
// Every command line (and every batch line) is parsed into a command first,
// which checks all of its input; only then does the command run.  A
// refusal is reported where it is found and sends nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "schema.h"

namespace igmpctl {

namespace sc = xpon::schema;
using sc::field;

// Exit statuses.
enum status { ok = 0, failed = 1, refused = 2 };

// The row of an object's table of library calls that serves field f, or
// null.
template <class T, size_t N> constexpr const T* find(const T (&table)[N], field f)
{
    for (const T& e : table)
        if (e.f == f)
            return &e;
    return nullptr;
}

// Where a run reads and writes, and what the fuzz target may restrict.
struct io {
    int out = 1;
    int err = 2;
    int in = 0;              // "-batch -"
    bool open_files = true;  // false: "-batch FILE" is refused for any FILE but "-"
};

// Runs igmpctl as its main would, returning the exit status; callable again.
int run(int argc, char** argv, const io& where);
// Whether the last run had -force (for the fuzz target's check).
bool last_run_forced();

// ---- the context of one run --------------------------------------------------

// A list of ports as -ports or XPON_IGMP_PORTS give it ("1-4,6").
struct port_list {
    static constexpr int max_ranges = 32;
    int n = 0;
    int lo[max_ranges], hi[max_ranges];
};

struct context {
    io where;
    bool json = false;
    bool pretty = false;
    bool force = false;
    bool quiet = false;       // refusals are not reported (the second batch pass)
    int line = 0;             // batch line being parsed or run, 0 outside a batch
    const char* ports_option = nullptr;
    bool write_failed = false;
    int write_errno = 0;
};
extern context ctx;

// "igmpctl: [line N: ]MESSAGE\n" on the error output.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A refusal: reported unless quiet; returns false for `return refuse(...)`.
bool refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- a parsed command ----------------------------------------------------------

struct command;
using runner = bool (*)(const command&);

// One NAME VALUE of a command line, its value checked.
struct value {
    field f;
    int64_t n;       // numbers, words, IPv4 words
    uint8_t a[16];   // addresses and prefixes
};

struct command {
    static constexpr int max_values = 32;
    runner run = nullptr;
    const struct object_def* object = nullptr;
    const struct command_def* def = nullptr;
    bool has_id = false;       // a port was given
    int port = 0;
    port_list ports;           // the ports of a command without one
    int nvalues = 0;
    value values[max_values];
    unsigned keywords = 0;     // bits of the bare keywords given (dynamic, ipv4, ...)

    const value* find(field f) const;
    int64_t number(field f, int64_t otherwise) const;
};

// ---- the command line's words ---------------------------------------------------

struct words {
    char** v;
    int n;
    int i = 0;
    bool done() const { return i >= n; }
    const char* peek() const { return i < n ? v[i] : nullptr; }
    const char* next() { return i < n ? v[i++] : nullptr; }
};

// A bare word that a command takes besides NAME VALUE pairs.
struct keyword {
    const char* name;
    unsigned bit;
};

struct command_def {
    const char* name;
    bool needs_id;              // refused without a port
    bool changes;               // changes the module's state
    sc::field_list names;       // the NAME VALUE pairs it takes
    const keyword* keywords;    // and the bare words
    size_t nkeywords;
    bool (*check)(command&);    // what the pairs must satisfy together (or null)
    runner run;
    const char* usage;          // after "igmpctl OBJECT "
};

struct object_def {
    const char* name;
    bool has_id;
    const command_def* commands;
    size_t ncommands;
    const char* about;          // a line under the usage in its help
};

// The objects' tables (one file each), and the table of objects (main.cpp).
extern const object_def port_object, system_object, acl_object, vlan_object, mvlan_object, fwd_object;
extern const object_def* const objects[];
extern const size_t nobjects;

// Parses one command line (OBJECT [ID] COMMAND ...) into c.
bool parse_command(words& w, command& c);

// NAME VALUE pairs (and the keywords) until the words end: the names of
// c.def, each at most once, id fields never, read-only ones refused.
bool parse_pairs(words& w, command& c);
// A value of field f from its text.
bool parse_value(field f, const char* text, value& out);
// The ports of a command without an ID (-ports, XPON_IGMP_PORTS, or 1-4).
bool resolve_ports(port_list& out);

// Runs fn for the command's port, or for every port of its list.
template <class F> bool for_each_port(const command& c, F fn)
{
    if (c.has_id)
        return fn(c.port);
    for (int r = 0; r < c.ports.n; r++)
        for (int p = c.ports.lo[r]; p <= c.ports.hi[r]; p++)
            if (!fn(p))
                return false;
    return true;
}

// ---- help ----------------------------------------------------------------------

// Prints the help of c.object (all of it, or c.def's), or the usage.
bool print_help(const command& c);

// ---- library calls ----------------------------------------------------------------
//
// errno is cleared before a call and read right after it.  The library keeps
// the errno of a failed request across its own message, so errno set after
// the call means that a request failed, also where the library's result
// cannot tell (a getter's 0, the walks that go on past a failed read).

extern int call_errno;

// A getter: false when a request failed (its value may be anything).
template <class F> bool get(F fn, int& v);
// A setter or an operation: false when a request failed or the result is
// negative (call_errno 0: the library refused without a request).
template <class F> bool perform(F fn);

// Reports the request that failed: "igmpctl: WHAT: REASON" (REASON from
// call_errno, or otherwise when there is none).
bool request_failed(const char* otherwise, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- output ------------------------------------------------------------------------

enum class layout {
    table, // a heading of the field names, a row per record
    list   // a line per field, a column per record
};

// Starts the output of a show command: records of these fields.
void out_begin(const field* fields, size_t n, layout how);
inline void out_begin(sc::field_list rec, layout how) { out_begin(rec.begin(), rec.size(), how); }
// The next field's value in the current record, in the record's order.
void out_word(int32_t word);         // numbers, flags, words, IPv4 words
void out_address(const uint8_t a[16]); // absent when a source is all zero
void out_absent();
// Ends a record.
void out_record_end();
// Renders what was given and keeps it until the command has succeeded.
void out_end();
// Writes the output kept (out_flush) or drops it (out_drop).
void out_flush();
void out_drop();
// Text straight to the output buffer (help).
void out_text(const char* s);
void out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Frees the buffers at the end of a run.
void out_release();

} // namespace igmpctl

#include <errno.h>

namespace igmpctl {

template <class F> bool get(F fn, int& v)
{
    errno = 0;
    v = fn();
    call_errno = errno;
    return call_errno == 0;
}

template <class F> bool perform(F fn)
{
    errno = 0;
    int rc = fn();
    call_errno = errno;
    return call_errno == 0 && rc >= 0;
}

} // namespace igmpctl
