/* SPDX-License-Identifier: MIT */
// igmpctl's pieces and where they are:
//   main.cpp         main(): igmpctl's own output descriptor
//   run.cpp          run(): the options, one command, the batch
//   grammar.cpp      OBJECT [ID] [COMMAND] [NAME VALUE...], names by prefix
//   values.cpp       a value from its text, the list of ports
//   diagnostics.cpp  the messages: refusals, failed requests, cut tables
//   help.cpp         the help, from the objects' tables and the name table
//   output.cpp       the output buffer, records through the record printer
//   port.cpp ... fwd.cpp   an object each: its commands and library calls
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
    bool statistics = false;  // -s
    bool quiet = false;       // refusals are not reported (the second batch pass)
    int line = 0;             // batch line being parsed or run, 0 outside a batch
    const char* ports_option = nullptr;
    bool write_failed = false;
    int write_errno = 0;
    bool hinted = false;      // the hint for a missing module was given
};
extern context ctx;

// "igmpctl: [line N: ]MESSAGE\n" on the error output.
void say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A refusal: reported unless quiet; returns false for `return refuse(...)`.
bool refuse(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A word of the input as a message echoes it: at most 64 bytes of it
// (marked "..." when cut), anything unprintable as '?'.
struct echoed {
    char text[72];
    explicit echoed(const char* word);
};

// ---- a parsed command ----------------------------------------------------------

struct command;
using runner = bool (*)(const command&);

// One NAME VALUE of a command line, its value checked.
struct value {
    field f;
    int64_t n;       // numbers, words, IPv4 words
    uint8_t a[16];   // addresses and prefixes
    bool v6;         // an address given as IPv6 text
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
    const char* about = nullptr; // lines under the command in its help
    runner stats = nullptr;     // what it shows with -s (null: no statistics)
};

struct object_def {
    const char* name;
    bool has_id;
    const command_def* commands;
    size_t ncommands;
    const char* about;          // a line under the usage of the object's whole help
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

// Runs fn for the command's port, or for every port of its list; a port
// that fails (reported by fn) does not stop the others.  False when any
// failed.
template <class F> bool for_each_port(const command& c, F fn)
{
    if (c.has_id)
        return fn(c.port);
    bool all = true;
    for (int r = 0; r < c.ports.n; r++)
        for (int p = c.ports.lo[r]; p <= c.ports.hi[r]; p++)
            all = fn(p) && all;
    return all;
}

// ---- statistics (stats.cpp) ----------------------------------------------------
//
// What the service counts beside the module, from its stats answer: a
// port's drops and refusals by reason (port show), the service's requests
// and the bridge agent's own counts (system show).
bool port_statistics(const command& c);
bool system_statistics(const command& c);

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
// call_errno, or otherwise when there is none); where no module answers,
// once per run, what to start and how to reach it (the service's shim,
// XPON_IGMP_SOCKET).
bool request_failed(const char* otherwise, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ---- walks ---------------------------------------------------------------------
//
// A table is read by a count and then position by position.  A walk reads at
// most 65536 positions, whatever the count says, as the library's own walks
// do: no module's table comes near that, so a count beyond it is a broken
// module, and the walk says so where it stops short rather than go on for
// billions of requests.  A table may shrink while it is read (clients leave): a
// read that fails at or beyond a fresh count ends the table, and what was
// read is what the table holds.

inline constexpr int max_positions = 65536;

// "igmpctl: TABLE: the module counts N; only the first 65536 are read".
bool table_cut(const char* table, int count);

// count(n) counts (false: its request failed); read(i) reads position i
// (false: its request failed, call_errno says why); failed(i) reports a
// failed count (i = -1) or read and returns false.
template <class Count, class Read, class Failed>
bool walk(const char* table, Count count, Read read, Failed failed)
{
    int n = 0;
    if (!count(n))
        return failed(-1);
    int last = n < max_positions ? n : max_positions;
    for (int i = 0; i < last; i++) {
        if (read(i))
            continue;
        int err = call_errno, now = 0;
        if (count(now) && i >= now)
            return true; // the table shrank under the walk
        call_errno = err;
        return failed(i);
    }
    return n <= max_positions || table_cut(table, n);
}

// ---- output ------------------------------------------------------------------------
//
// What a command shows goes out as it is read (through a buffer of fixed
// size), so that a long table is never held whole: a command that fails has
// shown what it read before the failure.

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
// Ends the records (text: writes the columns held; JSON: closes the array).
void out_end();
// Writes what the buffer holds.
void out_flush();
// Text straight to the output buffer (help).
void out_text(const char* s);
void out_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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
