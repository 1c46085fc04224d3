// SPDX-License-Identifier: MIT
// igmpctl: the IGMP snooping module's state from the shell, in the grammar
// of iproute2:
//
//   igmpctl [OPTIONS] OBJECT [ID] [COMMAND [NAME VALUE...]]
//   igmpctl [OPTIONS] -batch FILE|-
//
// run(): the options, one command, the batch.  The objects are in a file
// each (port.cpp, system.cpp, acl.cpp, vlan.cpp, fwd.cpp); igmpctl.h says
// where the rest is.
#include <fcntl.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "igmpctl.h"

#ifndef IGMPCTL_VERSION
#define IGMPCTL_VERSION "0"
#endif

namespace igmpctl {

const object_def* const objects[] = {&port_object, &system_object, &acl_object,
                                     &vlan_object, &mvlan_object,  &fwd_object};
const size_t nobjects = sizeof objects / sizeof objects[0];

namespace {

bool forced = false;

// One command: parsed (which checks it whole), then run.  A refused command
// sends nothing.
status one(int argc, char** argv)
{
    words w{argv, argc};
    command c;
    if (!parse_command(w, c))
        return refused;
    bool done = c.run(c);
    out_flush();
    return done ? ok : failed;
}

// ---- batch ---------------------------------------------------------------------------

constexpr int max_words = 128;

struct batch_text {
    char* p = nullptr;
    size_t n = 0;
};

bool read_all(int fd, batch_text& b)
{
    size_t cap = 0;
    for (;;) {
        if (b.n + 4096 + 1 > cap) {
            size_t want = cap == 0 ? 8192 : cap * 2;
            char* q = static_cast<char*>(realloc(b.p, want));
            if (q == nullptr) {
                errno = ENOMEM;
                return false;
            }
            b.p = q;
            cap = want;
        }
        ssize_t r = read(fd, b.p + b.n, cap - b.n - 1);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        b.n += static_cast<size_t>(r);
    }
    b.p[b.n] = '\0';
    return true;
}

enum { past_end = -1, too_many_words = -2, unterminated = -3 };

// The words of the line that starts at *pos, zero-terminated in place.  A
// word that starts with a double or a single quote runs to the same quote
// (blanks and '#' included), as iproute2 reads a batch; '#' at the start of
// any other word starts a comment.  Returns the count, or past_end,
// too_many_words or unterminated (a quote without its end on the line).
int line_words(batch_text& b, size_t* pos, char** v)
{
    if (*pos >= b.n)
        return past_end;
    auto blank = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\0'; };
    int n = 0;
    bool comment = false, too_many = false, open_quote = false;
    size_t i = *pos;
    while (i < b.n && b.p[i] != '\n') {
        if (blank(b.p[i])) {
            i++;
            continue;
        }
        comment = comment || b.p[i] == '#';
        size_t start = i;
        if (!comment && (b.p[i] == '"' || b.p[i] == '\'')) {
            char quote = b.p[i++];
            start = i;
            while (i < b.n && b.p[i] != '\n' && b.p[i] != quote)
                i++;
            if (i >= b.n || b.p[i] != quote) {
                open_quote = true;
                continue;
            }
        } else {
            while (i < b.n && b.p[i] != '\n' && !blank(b.p[i]))
                i++;
        }
        if (comment)
            continue;
        if (n == max_words)
            too_many = true;
        else
            v[n++] = b.p + start;
        if (i < b.n && b.p[i] != '\n')
            b.p[i++] = '\0';
    }
    if (i < b.n)
        b.p[i++] = '\0'; // the newline
    *pos = i;
    return open_quote ? unterminated : too_many ? too_many_words : n;
}

status batch(const char* file)
{
    int fd = ctx.where.in;
    if (strcmp(file, "-") != 0) {
        fd = ctx.where.open_files ? open(file, O_RDONLY | O_CLOEXEC) : -1;
        if (fd < 0) {
            say("cannot open the batch %s: %s", file, strerror(ctx.where.open_files ? errno : EPERM));
            return refused;
        }
    }
    batch_text b;
    bool read = read_all(fd, b);
    int err = errno;
    if (fd != ctx.where.in)
        close(fd);
    if (!read) {
        free(b.p);
        say("cannot read the batch %s: %s", file, strerror(err));
        return refused;
    }

    // Every line is parsed (and so checked) before anything is sent, on a
    // copy of the text: splitting the words ends them in place.
    batch_text first{static_cast<char*>(malloc(b.n + 1)), b.n};
    if (first.p == nullptr) {
        free(b.p);
        say("cannot read the batch %s: %s", file, strerror(ENOMEM));
        return refused;
    }
    memcpy(first.p, b.p, b.n + 1);
    char* v[max_words];
    bool any_refused = false;
    size_t pos = 0;
    int n;
    for (ctx.line = 1; (n = line_words(first, &pos, v)) != past_end; ctx.line++) {
        if (n == too_many_words) {
            refuse("more than %d words", max_words);
            any_refused = true;
        } else if (n == unterminated) {
            refuse("a quoted word has no closing quote");
            any_refused = true;
        } else if (n > 0) {
            words w{v, n};
            command c;
            any_refused = !parse_command(w, c) || any_refused;
        }
    }
    free(first.p);
    status result = any_refused ? refused : ok;
    if (any_refused && !ctx.force) {
        ctx.line = 0;
        free(b.p);
        return refused;
    }

    // Then the lines run in order; the first failed one stops the rest
    // unless -force.  Refused lines (-force) were reported and are skipped.
    ctx.quiet = true;
    pos = 0;
    for (ctx.line = 1; (n = line_words(b, &pos, v)) != past_end; ctx.line++) {
        if (n <= 0)
            continue;
        words w{v, n};
        command c;
        if (!parse_command(w, c))
            continue;
        ctx.quiet = false;
        bool done = c.run(c);
        ctx.quiet = true;
        out_flush();
        if (done)
            continue;
        if (result == ok)
            result = failed;
        if (!ctx.force)
            break;
    }
    ctx.quiet = false;
    ctx.line = 0;
    free(b.p);
    return result;
}

// ---- options -------------------------------------------------------------------------

enum { opt_force = 256, opt_ports };

const option options[] = {
    {"json", no_argument, nullptr, 'j'},
    {"pretty", no_argument, nullptr, 'p'},
    {"statistics", no_argument, nullptr, 's'},
    {"batch", required_argument, nullptr, 'b'},
    {"force", no_argument, nullptr, opt_force},
    {"ports", required_argument, nullptr, opt_ports},
    {"Version", no_argument, nullptr, 'V'},
    {"version", no_argument, nullptr, 'V'},
    {"help", no_argument, nullptr, 'h'},
    {nullptr, 0, nullptr, 0},
};

} // namespace

bool last_run_forced() { return forced; }

int run(int argc, char** argv, const io& where)
{
    ctx = context{};
    ctx.where = where;
    forced = false;
    const char* batch_file = nullptr;

    // "+": options end at the first word that is none (the object).  A word
    // may hold several one-letter options ("-jp"); every letter is read, so
    // that "-Vx" is refused for its x as "-jx" is.
    optind = 0;
    opterr = 0;
    int opt;
    int result = -1;
    bool version = false, help = false;
    for (;;) {
        const int word = optind < 1 ? 1 : optind; // the word getopt reads now
        if ((opt = getopt_long_only(argc, argv, "+jpsb:Vh", options, nullptr)) == -1)
            break;
        switch (opt) {
        case 'j':
            ctx.json = true;
            continue;
        case 'p':
            ctx.pretty = true;
            continue;
        case 's':
            ctx.statistics = true;
            continue;
        case 'b':
            batch_file = optarg;
            continue;
        case opt_force:
            ctx.force = forced = true;
            continue;
        case opt_ports:
            ctx.ports_option = optarg;
            continue;
        case 'V':
            version = true;
            continue;
        case 'h':
            help = true;
            continue;
        default:
            break;
        }
        // The word of the option at fault; and the letter, where it stood
        // among others in one word ("-jsn": "-s").
        const char* in = word < argc ? argv[word] : "?";
        bool letter = optopt > 0 && optopt < 256 && in[0] == '-' && in[1] != '-' && in[1] != '\0' && in[2] != '\0';
        char name[3] = {'-', static_cast<char>(optopt), '\0'};
        const bool needs_value = optopt == 'b' || optopt == opt_ports;
        const char* what = needs_value ? "needs a value" : "is unknown";
        if (letter && (optopt != 'b' || strchr(in + 1, 'b') != in + 1))
            refuse("Option \"%s\" in \"%s\" %s, try \"igmpctl help\".", name, echoed(in).text, what);
        else
            refuse("Option \"%s\" %s, try \"igmpctl help\".", echoed(in).text, what);
        result = refused;
        break;
    }
    if (result < 0 && version) {
        out_text("igmpctl " IGMPCTL_VERSION "\n");
        out_flush();
        result = ok;
    } else if (result < 0 && help) {
        command c;
        print_help(c);
        out_flush();
        result = ok;
    }
    if (result < 0 && ctx.ports_option != nullptr) {
        port_list check;
        if (!resolve_ports(check))
            result = refused;
    }
    if (result < 0) {
        if (batch_file != nullptr && optind < argc) {
            refuse("-batch takes no command on the command line, try \"igmpctl help\".");
            result = refused;
        } else if (batch_file != nullptr) {
            result = batch(batch_file);
        } else if (optind >= argc) {
            command c;
            ctx.where.out = ctx.where.err;
            print_help(c);
            out_flush();
            result = refused;
        } else {
            result = one(argc - optind, argv + optind);
        }
    }
    out_flush();
    if (ctx.write_failed) {
        say("writing the output: %s", strerror(ctx.write_errno));
        if (result == ok)
            result = failed;
    }
    return result;
}

} // namespace igmpctl
