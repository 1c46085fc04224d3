// SPDX-License-Identifier: MIT
#include "args.h"

#include <getopt.h>
#include <stdio.h>
#include <string.h>

namespace check {

// Turns the command line into an options record, or into a one-line reason for refusing it.
// parse_args resets the record, then lets getopt_long split the words; numeric options are looked
// up in one rule table that gives the range and the member to fill, so they share a single branch.
// The usage text is only stored here for the caller to print.
const char usage_text[] =
    "usage: xpon-igmp-check [--port N] [--key K] [--vlan V]\n"
    "       xpon-igmp-check -h|--help|-V|--version\n"
    "Checks that the IGMP snooping module answers as libxpon_igmp expects, without\n"
    "changing what it holds: it uses spare row keys and unused VLAN ids on one port\n"
    "and removes whatever it added.  One line per check, then a line\n"
    "\"N passed, N failed, N skipped\"; exit status 1 when one failed, 2 on a usage\n"
    "error.  Numbers are decimal.\n"
    "  --port N       user port to use (default 1)\n"
    "  --key K        spare row keys K, K-1 and K-2 (default: the highest unused)\n"
    "  --vlan V       unused VLAN ids V and V-1 (default: the highest unused)\n"
    "  -h, --help     print this and exit\n"
    "  -V, --version  print the version and exit\n";

namespace {

// A decimal number from lo to hi, nothing else.
bool number(const char* text, long lo, long hi, int* out)
{
    // Testing against hi after each digit keeps v small, so a long string of digits cannot
    // overflow: 70000 with hi 65535 stops at its last digit. Leading zeros pass, and *out is
    // written only on success.
    long v = 0;
    if (*text == '\0')
        return false;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + (*p - '0');
        if (v > hi)
            return false;
    }
    if (v < lo)
        return false;
    *out = static_cast<int>(v);
    return true;
}

// Starting at 256 keeps these values clear of the character codes that getopt_long returns, such
// as 'h', ':' and '?'.
enum { opt_port = 256, opt_key, opt_vlan };

// The options that take a number, by their getopt_long value.
struct option_rule {
    int val;
    const char* name;
    long lo, hi;
    // A pointer to member, so one line in parse_args can store into whichever option the rule
    // names.
    int options::*field;
};

const option_rule rules[] = {
    {opt_port, "--port", 1, 65535, &options::port},
    {opt_key, "--key", 2, 65535, &options::key},
    {opt_vlan, "--vlan", 1, 4095, &options::vlan},
};

const option long_options[] = {
    {"port", required_argument, nullptr, opt_port},
    {"key", required_argument, nullptr, opt_key},
    {"vlan", required_argument, nullptr, opt_vlan},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};

const option_rule* rule_of(int val)
{
    for (const option_rule& r : rules)
        if (r.val == val)
            return &r;
    // Null is an expected answer: it sends '?' on to the error branches of parse_args.
    return nullptr;
}

} // namespace

bool parse_args(int argc, const char* const* argv, options* out, char* why, size_t why_size)
{
    *out = options();
    // "+": no reordering of argv (which stays as it is); ":": a missing
    // value is told apart from an unknown option.  optind 0 starts afresh.
    char* const* args = const_cast<char* const*>(argv);
    optind = 0;
    // Stops getopt_long from printing its own messages; the reason goes to why instead.
    opterr = 0;
    int opt;
    while ((opt = getopt_long(argc, args, "+:hV", long_options, nullptr)) != -1) {
        const char* word = optind > 0 && optind <= argc ? argv[optind - 1] : "?";
        if (opt == 'h') {
            // The loop goes on, so a bad word after -h still makes the whole command line fail.
            out->help = true;
        } else if (opt == 'V') {
            out->version = true;
        } else if (opt == ':') {
            // On a missing value opt is ':' and optopt holds the option's own value, so "--key" as
            // the last word gives "--key needs a value".
            const option_rule* r = rule_of(optopt);
            snprintf(why, why_size, "%s needs a value", r ? r->name : word);
            return false;
        } else if (const option_rule* r = rule_of(opt)) {
            if (!number(optarg, r->lo, r->hi, &(out->*(r->field)))) {
                snprintf(why, why_size, "%s takes a number from %ld to %ld", r->name, r->lo, r->hi);
                return false;
            }
        } else if (strncmp(word, "--", 2) == 0) {
            snprintf(why, why_size, "option '%.40s' is unknown, ambiguous or takes no value", word);
            return false;
        } else {
            snprintf(why, why_size, "unknown option '-%c'", optopt);
            return false;
        }
    }
    // Parsing stops at the first word that is no option: in "--port 2 x --key 5" it is x that gets
    // refused, and --key is not read.
    if (optind < argc) {
        snprintf(why, why_size, "unexpected argument '%.40s'", argv[optind]);
        return false;
    }
    return true;
}

} // namespace check
