// SPDX-License-Identifier: MIT
// xpon_igmpd's command line: getopt_long over one table of options per
// command, which gives the help as well.  A word that reads as a negative
// number is a value, never an option (onu-type -7).
#include "cli.h"

#include <getopt.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "address.h"
#include "number.h"
#include "igmp_model.h"
#include "wire.h"

#ifndef XPON_IGMPD_VERSION
// Fallback for a build that does not define the version itself; --version prints it after the
// program's name.
#define XPON_IGMPD_VERSION "0"
#endif

namespace xpond::cli {
namespace {

constexpr const char* program = "xpon_igmpd";

// ---- the tables ---------------------------------------------------------------

// An option's key: the letter of a short option, else a number above 255.
enum key : int {
    k_help = 'h',
    k_version = 'V',
    k_socket = 's',
    k_verbose = 'v',
    // From here on the keys have no letter. option_column and read_options test key < 256 to
    // decide whether a short form exists, so a new key without a letter belongs after this one.
    k_state = 256,
    k_log,
    k_syslog,
    k_pidfile,
    k_detach,
    k_ready_fd,
    k_exit_with_fd,
    k_port,
    k_vlan,
    k_group,
    k_source,
    k_client,
    k_ago,
    k_compact,
    k_bridge,
    // Spelled --port like k_port, but in serve's table alone. The separate key lets
    // reading::option collect interfaces here and parse a port number there.
    k_bridge_port,
    // Has to stay the largest key, because reading::seen is sized from it and indexed by key.
    k_uplink,
};

// One row feeds three places: the help text, the arrays handed to getopt_long, and the check for
// required options in reading::finish.
struct option_def {
    const char* name; // the long option
    int key;
    const char* arg;  // the value's name; null for a flag
    bool required;
    const char* help;
};

// Stands in every table, so a command whose table has one row has no options of its own;
// command_help relies on that.
constexpr option_def help_option = {"help", k_help, nullptr, false, "Print this help and exit"};

constexpr option_def top_options[] = {
    help_option,
    {"socket", k_socket, "SOCKET", false,
     "Unix socket of the service (default: $XPON_IGMP_SOCKET, else xpon_igmp.sock in $XDG_RUNTIME_DIR, "
     "else in ${TMPDIR:-/tmp}/xpon_igmp-UID)"},
    {"version", k_version, nullptr, false, "Print the version and exit"},
};

constexpr option_def serve_table[] = {
    help_option,
    {"state", k_state, "FILE", false, "Keep the state in this file across restarts"},
    {"log", k_log, "FILE", false, "Append the log to this file (SIGHUP reopens it)"},
    {"syslog", k_syslog, nullptr, false, "Log to syslog"},
    {"pidfile", k_pidfile, "FILE", false, "Write the service's pid to this file while it runs"},
    {"detach", k_detach, nullptr, false,
     "Run in the background, its standard streams away from the caller's (the log goes to --log FILE, "
     "else to syslog); print its pid once it listens"},
    {"ready-fd", k_ready_fd, "N", false, "Write a line to this descriptor once listening"},
    {"exit-with-fd", k_exit_with_fd, "N", false, "Stop when this descriptor reaches its end (its writer is gone)"},
    {"verbose", k_verbose, nullptr, false, "Log every request"},
    {"bridge", k_bridge, "BRIDGE", false, "Snoop for this Linux bridge's ports (the bridge agent)"},
    {"port", k_bridge_port, "N=INTERFACE", false, "A user port of the bridge, N from 1 to 4 (once for each)"},
    {"uplink", k_uplink, "INTERFACE", false, "The bridge's port to the router"},
};

// join's options; leave takes all but the last.
constexpr option_def join_table[] = {
    help_option,
    {"port", k_port, "P", true, "User port (1-4)"},
    {"vlan", k_vlan, "V", true, "VLAN id (0-4095)"},
    {"group", k_group, "ADDRESS", true, "Multicast group address"},
    {"source", k_source, "ADDRESS", false, "Source address (default 0.0.0.0, any)"},
    {"client", k_client, "ADDRESS", true, "Address of the client"},
    {"ago", k_ago, "SECONDS", false, "The join happened this many seconds ago"},
};
constexpr size_t join_options = sizeof join_table / sizeof join_table[0];
// leave drops the last row by passing join_options - 1, so this stops the build if another option
// is put after --ago, which would otherwise take the wrong one away from leave.
static_assert(join_table[join_options - 1].key == k_ago);

constexpr option_def counter_table[] = {help_option, {"port", k_port, "P", true, "User port (1-4)"}};
constexpr option_def plain_table[] = {help_option};
constexpr option_def dump_table[] = {help_option, {"compact", k_compact, nullptr, false, "One line"}};

// Tells apart commands that share an action: join, leave, counter and onu_type are all
// action::send and differ in the body that finish builds.
enum class cmd { serve, join, leave, counter, onu_type, dump, stats };

struct command_def {
    const char* name;
    cmd id;
    action what;
    // Starts with a space when not empty, since the usage line appends it directly to what
    // precedes it.
    const char* words; // its words after the options, in the usage line
    // Exact count, not a maximum: reading::word refuses a word beyond it and reading::finish
    // refuses fewer.
    size_t n_words;
    const char* summary;
    const option_def* options;
    size_t n_options;
};

// Expands to two initializers, the pointer and the count, so it fills both options and n_options;
// t must be an array, not a pointer.
#define XPON_TABLE(t) t, sizeof t / sizeof t[0]
constexpr command_def commands[] = {
    {"serve", cmd::serve, action::serve, "", 0, "Run the service", XPON_TABLE(serve_table)},
    {"join", cmd::join, action::send, "", 0, "Simulate a client joining a group", XPON_TABLE(join_table)},
    {"leave", cmd::leave, action::send, "", 0, "Simulate a client leaving a group", join_table, join_options - 1},
    {"counter", cmd::counter, action::send, " NAME VALUE", 2,
     "Set a counter of a port: NAME is current-multicast-bandwidth, join-messages or bandwidth-exceeded, "
     "VALUE 0 to 4294967295",
     XPON_TABLE(counter_table)},
    {"onu-type", cmd::onu_type, action::send, " TYPE", 1, "Set the ONU type that the module reports",
     XPON_TABLE(plain_table)},
    {"dump", cmd::dump, action::dump, "", 0, "Print the whole module state as JSON", XPON_TABLE(dump_table)},
    {"stats", cmd::stats, action::stats, "", 0, "Print the service's request counts as JSON", XPON_TABLE(plain_table)},
};
#undef XPON_TABLE

struct counter_name {
    const char* name;
    int which;
};
constexpr counter_name counter_names[] = {
    {"current-multicast-bandwidth", IGMP_MODEL_CURR_MCAST_BW},
    {"join-messages", IGMP_MODEL_JOIN_MSG},
    {"bandwidth-exceeded", IGMP_MODEL_BW_EXCEEDED},
};

// ---- help ------------------------------------------------------------------------

// "  -s, --socket SOCKET", "      --state FILE"
void option_column(const option_def& o, text<96>* out)
{
    // Both forms put the long name at column 6, so the names line up whether or not there is a
    // letter.
    if (o.key < 256)
        out->addf("  -%c, --%s", o.key, o.name);
    else
        out->addf("      --%s", o.name);
    if (o.arg != nullptr)
        out->addf(" %s", o.arg);
}

// Text after a column of width, in lines of at most 79 characters: the
// words that do not fit go on lines of their own, indented to the column.
void wrapped(const char* s, size_t width, text<8192>* out)
{
    constexpr size_t line = 79;
    // The caller has already printed the first line up to width, so counting starts there; at ==
    // width means that no word is on the line yet.
    size_t at = width;
    while (*s != '\0') {
        size_t n = strcspn(s, " ");
        // The 1 is the space before the word. With at = 70, a word of 8 gives 79 and stays, while
        // one of 9 gives 80 and moves down. A word too long for any line is written whole, because
        // the first word of a line is never moved.
        if (at > width && at + 1 + n > line) {
            out->addf("\n%*s", static_cast<int>(width), "");
            at = width;
        } else if (at > width) {
            out->add(" ");
            at++;
        }
        out->add(s, n);
        at += n;
        s += n;
        // Skips a whole run of spaces, so several in the source text come out as one, or as a line
        // break.
        s += strspn(s, " ");
    }
    out->add("\n");
}

// Goes over the table twice: first to find the widest option column, then to print each row padded
// to it. For the top options the widest is "  -s, --socket SOCKET" with 21 characters, so the help
// text starts at column 23.
void options_help(const option_def* opts, size_t n, text<8192>* out)
{
    size_t width = 0;
    for (size_t i = 0; i < n; i++) {
        text<96> col;
        option_column(opts[i], &col);
        width = col.size() > width ? col.size() : width;
    }
    out->add("\nOptions:\n");
    for (size_t i = 0; i < n; i++) {
        text<96> col;
        option_column(opts[i], &col);
        text<512> help;
        help.addf("%s%s", opts[i].help, opts[i].required ? " (required)" : "");
        out->addf("%-*s  ", static_cast<int>(width), col.c_str());
        // The 2 counts the two spaces printed after the padded column; both have to change
        // together for continuation lines to stay aligned.
        wrapped(help.c_str(), width + 2, out);
    }
}

void top_help(text<8192>* out)
{
    wrapped("The IGMP snooping module's state as a service for every process of the machine, and with "
            "--bridge the IGMP and MLD snooping agent of a Linux bridge. "
            "Programs reach it with LD_PRELOAD=libxpon_igmp_service.so.",
            0, out);
    out->add("\n");
    out->addf("Usage: %s [OPTIONS] COMMAND [COMMAND OPTIONS]\n", program);
    options_help(top_options, sizeof top_options / sizeof top_options[0], out);
    out->add("\nCommands:\n");
    for (const command_def& c : commands) {
        // Two spaces, nine for the name and one more make the 12 passed to wrapped below. A
        // command name longer than nine characters would push its summary out of line.
        out->addf("  %-9s ", c.name);
        wrapped(c.summary, 12, out);
    }
    out->addf("\n%s COMMAND --help gives the options of a command.\n", program);
}

void command_help(const command_def& c, text<8192>* out)
{
    out->addf("%s\n\nUsage: %s [-s SOCKET] %s%s%s\n", c.summary, program, c.name, c.n_options > 1 ? " [OPTIONS]" : "",
              c.words);
    options_help(c.options, c.n_options, out);
}

// ---- values ----------------------------------------------------------------------

bool negative_number(const char* w) { return w[0] == '-' && w[1] >= '0' && w[1] <= '9'; }

// What the words of the command line have said so far.
struct reading {
    invocation* inv;
    // Null while the top options are read, which is how read_options chooses the general help and
    // leaves the command's name out of its messages. word and finish dereference it, so they may
    // run only once it is set.
    const command_def* command = nullptr;
    // Indexed by option key; finish uses it to find required options that were not given and
    // options that exclude each other.
    bool seen[k_uplink + 1] = {};
    size_t words = 0;
    // Shared by join and leave. It starts zeroed, so an option that was not given, such as
    // --source or --ago, is sent as zeros.
    wire::membership_body member{};
    wire::counter_body counter{};
    wire::onu_type_body onu{};

    // Always returns false, so that a caller can report and stop in one return statement. The
    // format attribute counts from 2 because the hidden this is argument 1.
    bool usage(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        char why[512];
        va_list ap;
        va_start(ap, fmt);
        // A reason longer than the buffer is cut off at 511 characters, which can happen when it
        // quotes a long argument.
        vsnprintf(why, sizeof why, fmt, ap);
        va_end(ap);
        inv->what = action::exit;
        inv->status = 2;
        inv->err.clear();
        inv->err.addf("%s: %s\nRun with --help for more information.\n", program, why);
        return false;
    }

    // Both bounds are inclusive, and *out is written only on success. Callers pick bounds that fit
    // the field they then cast to.
    bool number(const char* what, const char* value, int64_t lo, int64_t hi, int64_t* out)
    {
        int64_t v = 0;
        switch (xpon::parse_number(value, lo, hi, &v)) {
        case xpon::number_status::ok: *out = v; return true;
        case xpon::number_status::not_a_number: return usage("%s: not a number: %s", what, value);
        case xpon::number_status::out_of_range: break;
        }
        return usage("%s: %s is out of range %lld-%lld", what, value, static_cast<long long>(lo),
                     static_cast<long long>(hi));
    }

    bool address(const char* what, const char* value, uint8_t out[16])
    {
        if (xpon::parse_address(value, out))
            return true;
        return usage("%s: not an IPv4 or IPv6 address: %s", what, value);
    }

    bool option(int k, const char* value);
    bool word(const char* w);
    bool finish();
};

bool reading::option(int k, const char* v)
{
    serve_options& so = inv->serve;
    int64_t n = 0;
    // Marked before the value is checked; that does no harm, as a bad value ends the whole reading
    // and finish is not reached.
    seen[k] = true;
    switch (k) {
    // Strings are kept as pointers to the argument, not copied. When such an option is repeated,
    // the last one wins.
    case k_socket: inv->socket = v; return true;
    case k_state: so.state = v; return true;
    case k_log: so.log = v; return true;
    case k_syslog: so.syslog = true; return true;
    case k_pidfile: so.pidfile = v; return true;
    case k_detach: so.detach = true; return true;
    case k_verbose: so.verbose = true; return true;
    case k_ready_fd:
    case k_exit_with_fd:
        if (!number(k == k_ready_fd ? "--ready-fd" : "--exit-with-fd", v, 0, INT_MAX, &n))
            return false;
        (k == k_ready_fd ? so.ready_fd : so.lifeline) = static_cast<int>(n);
        return true;
    case k_port:
        if (!number("--port", v, IGMP_MODEL_FIRST_PORT, IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS - 1, &n))
            return false;
        // join, leave and counter share this key, so the port goes into both bodies; finish sends
        // just the one that belongs to the command.
        member.port = counter.port = static_cast<int32_t>(n);
        return true;
    case k_vlan:
        if (!number("--vlan", v, 0, 4095, &n))
            return false;
        member.vlan = static_cast<int32_t>(n);
        return true;
    case k_ago:
        if (!number("--ago", v, 0, UINT32_MAX, &n))
            return false;
        member.ago = static_cast<uint32_t>(n);
        return true;
    case k_group: return address("--group", v, member.group);
    case k_source: return address("--source", v, member.source);
    case k_client: return address("--client", v, member.client);
    case k_compact: inv->compact = true; return true;
    case k_bridge: so.bridge = v; return true;
    case k_uplink: so.uplink = v; return true;
    case k_bridge_port:
        // Unlike the other options this one accumulates, so the count is checked before the array
        // is written: with 8 entries stored, a ninth is refused.
        if (so.n_ports == serve_options::max_ports)
            return usage("serve: --port at most %zu times", serve_options::max_ports);
        so.ports[so.n_ports++] = v;
        return true;
    // --help and --version do not get here, because read_options answers them itself.
    default: return usage("unknown option");
    }
}

bool reading::word(const char* w)
{
    // Commands with n_words of 0 stop here at their first word, so the code below deals with
    // onu-type and counter alone.
    if (words >= command->n_words)
        return usage("%s: unexpected argument %s", command->name, w);
    int64_t n = 0;
    // Position of this word, counted from 0. For counter, 0 is NAME and 1 is VALUE, whatever
    // options stand between them.
    size_t at = words++;
    if (command->id == cmd::onu_type) {
        if (!number("TYPE", w, INT32_MIN, INT32_MAX, &n))
            return false;
        onu.type = static_cast<int32_t>(n);
        return true;
    }
    if (at == 1) {
        if (!number("VALUE", w, 0, UINT32_MAX, &n))
            return false;
        counter.value = static_cast<uint32_t>(n);
        return true;
    }
    for (const counter_name& c : counter_names)
        if (strcmp(w, c.name) == 0) {
            counter.which = c.which;
            return true;
        }
    return usage("NAME: %s is not one of current-multicast-bandwidth, join-messages, bandwidth-exceeded", w);
}

template <class Body> void put_body(invocation* inv, uint16_t op, const Body& b, const char* name)
{
    // The body has a fixed size in the invocation, so a wire struct that outgrows it fails to
    // compile instead of overrunning it in the memcpy.
    static_assert(sizeof b <= sizeof inv->body);
    inv->what = action::send;
    inv->op = op;
    memcpy(inv->body, &b, sizeof b);
    inv->body_len = sizeof b;
    // Ends up in the message when the service refuses the command, as in "ONU type refused: ...".
    inv->name = name;
}

// Runs after all words are read, since options and words may come in any order. Missing options
// are reported first, then missing words, then the conflict between --log and --syslog.
bool reading::finish()
{
    for (size_t i = 0; i < command->n_options; i++)
        if (command->options[i].required && !seen[command->options[i].key])
            return usage("%s: --%s is required", command->name, command->options[i].name);
    if (words < command->n_words) {
        // With one word given, counter has words == 1 and the message names VALUE; with none it
        // names NAME.
        const char* missing = command->id == cmd::onu_type ? "TYPE" : words == 0 ? "NAME" : "VALUE";
        return usage("%s: %s is required", command->name, missing);
    }
    if (seen[k_log] && seen[k_syslog])
        return usage("serve: --log and --syslog exclude each other");
    inv->what = command->what;
    switch (command->id) {
    case cmd::join: put_body(inv, wire::op_join, member, "join"); break;
    case cmd::leave: put_body(inv, wire::op_leave, member, "leave"); break;
    case cmd::counter: put_body(inv, wire::op_counter, counter, "counter"); break;
    case cmd::onu_type: put_body(inv, wire::op_onu_type, onu, "ONU type"); break;
    // Nothing to build for these three: reading::option has already stored their settings in the
    // invocation.
    case cmd::serve:
    case cmd::dump:
    case cmd::stats: break;
    }
    return true;
}

// ---- getopt_long over a table ----------------------------------------------------

constexpr size_t max_options = 16;
// Counts the program's name too, so 63 arguments are accepted after it.
constexpr int max_words = 64;

// Starts getopt afresh (glibc, musl and uClibc all start over at optind 0),
// so that each table is read on its own.
void restart_getopt(char* name)
{
    static const option none[] = {{nullptr, 0, nullptr, 0}};
    char* only[] = {name, nullptr};
    // The call below turns this 0 into 1. Without that call read_options, which looks at
    // argv[optind] before it calls getopt_long, would take the command's own name for its first
    // word.
    optind = 0;
    // Silences getopt's own messages, as read_options words the errors itself.
    opterr = 0;
    (void)getopt_long(1, only, "+", none, nullptr);
}

// Reads argv[1..argc) (argv[0] names the command) with the options of the
// table: each option goes to r.option, each other word to r.word, or, when
// top, the first other word ends the options and its index is returned in
// *stop.  False with the usage error set.
bool read_options(reading& r, int argc, char** argv, const option_def* opts, size_t n, bool top, int* stop)
{
    // One entry more than the largest table, left zeroed, because getopt_long finds the end of the
    // array by it.
    option longs[max_options + 1] = {};
    // "+" stops getopt at the first word that is no option instead of moving words around, and ":"
    // makes a missing value come back as ':' rather than '?'. The size allows for these two, a
    // letter and a colon per option, and the terminator. The top options give "+:hs:V".
    char shorts[2 * max_options + 3] = "+:";
    size_t s = 2;
    for (size_t i = 0; i < n; i++) {
        // With a null flag pointer getopt_long returns the key itself, so long and short forms
        // arrive as the same value.
        longs[i] = {opts[i].name, opts[i].arg != nullptr ? required_argument : no_argument, nullptr, opts[i].key};
        if (opts[i].key < 256) {
            shorts[s++] = static_cast<char>(opts[i].key);
            if (opts[i].arg != nullptr)
                shorts[s++] = ':';
        }
    }
    shorts[s] = '\0';

    restart_getopt(argv[0]);
    bool only_words = false;
    while (optind < argc) {
        // Has to be tested before getopt_long sees the word, which would read -7 as an option
        // named 7. Before the command no value is expected, so there it stays an option error.
        if (only_words || (!top && negative_number(argv[optind]))) {
            if (!r.word(argv[optind++]))
                return false;
            continue;
        }
        int before = optind;
        int c = getopt_long(argc, argv, shorts, longs, nullptr);
        if (c == -1) {
            // getopt_long returns -1 both at a plain word and at "--", but it steps past "--"
            // alone. Comparing with the index from before the call tells the two apart.
            if (optind == before + 1 && strcmp(argv[before], "--") == 0) {
                if (top) { // the command follows
                    *stop = optind;
                    return true;
                }
                only_words = true;
                continue;
            }
            if (optind >= argc)
                break;
            if (top) {
                *stop = optind;
                return true;
            }
            // The loop goes on after the word, so options may follow it: "counter join-messages
            // --port 1 5" works.
            if (!r.word(argv[optind++]))
                return false;
            continue;
        }
        // "serve: ", or nothing before the command.
        text<32> where;
        if (r.command != nullptr)
            where.addf("%s: ", r.command->name);
        // The word getopt has just consumed, quoted in the messages about long options.
        const char* word = argv[optind - 1];
        if (c == '?' && optopt > 0 && optopt < 256)
            return r.usage("%sunknown option -%c", where.c_str(), optopt);
        // A key of 256 or more comes back with '?' when a known flag was given a value:
        // "--detach=1" is cut at the "=" and reported as --detach.
        if (c == '?' && optopt >= 256)
            return r.usage("%soption %.*s takes no value", where.c_str(), static_cast<int>(strcspn(word, "=")), word);
        if (c == '?')
            return r.usage("%sunknown option %s", where.c_str(), word);
        if (c == ':' && optopt > 0 && optopt < 256)
            return r.usage("%soption -%c needs a value", where.c_str(), optopt);
        if (c == ':')
            return r.usage("%soption %s needs a value", where.c_str(), word);
        // Returning false here means that reading ends, not that it failed. finish is then
        // skipped, so "join --help" works without join's required options.
        if (c == k_help) {
            r.inv->what = action::exit;
            r.inv->status = 0;
            if (r.command != nullptr)
                command_help(*r.command, &r.inv->out);
            else
                top_help(&r.inv->out);
            return false;
        }
        if (c == k_version) {
            r.inv->what = action::exit;
            r.inv->status = 0;
            r.inv->out.addf("%s %s\n", program, XPON_IGMPD_VERSION);
            return false;
        }
        if (!r.option(c, optarg))
            return false;
    }
    *stop = argc;
    return true;
}

} // namespace

namespace {

void read_command_line(int argc, const char* const* argv, invocation* inv)
{
    reading r;
    r.inv = inv;
    // getopt takes its words as char*; it changes none of them, and the
    // array is a copy (the options are read in order: nothing is moved).
    if (argc > max_words) {
        // Checked before the copy below, which has room for max_words pointers and a closing null.
        r.usage("too many arguments (%d; at most %d)", argc - 1, max_words - 1);
        return;
    }
    char* args[max_words + 1] = {};
    for (int i = 0; i < argc; i++)
        args[i] = const_cast<char*>(argv[i]);
    char name[] = "xpon_igmpd";
    // An empty argv gets a program name, so that it ends in the message that a command is required
    // instead of reading a null argv[0].
    if (argc < 1) {
        args[0] = name;
        argc = 1;
    }

    int at = argc;
    if (!read_options(r, argc, args, top_options, sizeof top_options / sizeof top_options[0], true, &at))
        return;
    if (at >= argc) {
        r.usage("a command is required: serve, join, leave, counter, onu-type, dump or stats");
        return;
    }
    for (const command_def& c : commands)
        if (strcmp(args[at], c.name) == 0)
            r.command = &c;
    if (r.command == nullptr) {
        r.usage("unknown command %s", args[at]);
        return;
    }
    int stop = 0;
    // The command's word becomes argv[0] of the second pass: for "xpon_igmpd -s S dump --compact"
    // at is 3 and the pass gets two words. Top options are therefore refused after the command.
    // The result of finish can be dropped, since the outcome is already in inv.
    if (read_options(r, argc - at, args + at, r.command->options, r.command->n_options, false, &stop))
        r.finish();
}

} // namespace

invocation parse(int argc, const char* const* argv)
{
    // Starts as action::exit with status 0; every path through read_command_line then sets the
    // action and, for a usage error, the status.
    invocation inv;
    read_command_line(argc, argv, &inv);
    return inv;
}

} // namespace xpond::cli
