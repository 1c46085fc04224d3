// SPDX-License-Identifier: MIT
// The grammar: OBJECT [ID] [COMMAND] [NAME VALUE...], keywords by unique
// prefix, values checked against the name table.
#include <arpa/inet.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "address.h"
#include "igmpctl.h"

namespace igmpctl {

context ctx;

namespace {

void write_all(int fd, const char* s, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

void vsay(const char* fmt, va_list ap)
{
    char msg[1024];
    int n = 0;
    if (ctx.line > 0)
        n = snprintf(msg, sizeof msg, "igmpctl: line %d: ", ctx.line);
    else
        n = snprintf(msg, sizeof msg, "igmpctl: ");
    int m = vsnprintf(msg + n, sizeof msg - static_cast<size_t>(n) - 1, fmt, ap);
    size_t len = static_cast<size_t>(n) + (m < 0 ? 0 : static_cast<size_t>(m));
    if (len > sizeof msg - 2)
        len = sizeof msg - 2;
    msg[len++] = '\n';
    write_all(ctx.where.err, msg, len);
}

// The index of the name that word selects, -1 (unknown) or -2
// (ambiguous); name(i) for i below n.  An exact name wins over the names it
// is a prefix of; with show_wins an ambiguous prefix of "show" selects it.
template <class Name> int match(const char* word, size_t n, Name name, bool show_wins)
{
    size_t len = strlen(word);
    if (len == 0)
        return -1;
    int found = -1, count = 0, show = -1;
    for (size_t i = 0; i < n; i++) {
        const char* s = name(i);
        if (strcmp(s, word) == 0)
            return static_cast<int>(i);
        if (strncmp(s, word, len) == 0) {
            found = static_cast<int>(i);
            count++;
            if (strcmp(s, "show") == 0)
                show = found;
        }
    }
    if (count == 1)
        return found;
    if (count > 1 && show_wins && show >= 0)
        return show;
    return count == 0 ? -1 : -2;
}

// The names that a prefix matches, for the refusal of an ambiguous one.
template <class Name> const char* candidates(const char* word, size_t n, Name name, char* buf, size_t size)
{
    size_t len = strlen(word), used = 0;
    buf[0] = '\0';
    for (size_t i = 0; i < n; i++) {
        const char* s = name(i);
        if (strncmp(s, word, len) != 0)
            continue;
        int m = snprintf(buf + used, size - used, "%s%s", used == 0 ? "" : ", ", s);
        if (m < 0 || static_cast<size_t>(m) >= size - used)
            break;
        used += static_cast<size_t>(m);
    }
    return buf;
}

template <class Name>
int select(const char* word, size_t n, Name name, bool show_wins, const char* noun, const char* object)
{
    int i = match(word, n, name, show_wins);
    if (i == -1) {
        if (object == nullptr)
            refuse("%s \"%s\" is unknown, try \"igmpctl help\".", noun, word);
        else
            refuse("%s \"%s\" is unknown, try \"igmpctl %s help\".", noun, word, object);
    } else if (i == -2) {
        char buf[512];
        refuse("%s \"%s\" is ambiguous: %s.", noun, word, candidates(word, n, name, buf, sizeof buf));
    }
    return i;
}

// A decimal or 0x-hexadecimal number, optionally negative.
bool parse_integer(const char* text, int64_t* out)
{
    const char* p = text;
    bool negative = *p == '-';
    if (negative)
        p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && p[2] != '\0') {
        base = 16;
        p += 2;
    }
    if (*p == '\0')
        return false;
    uint64_t v = 0;
    bool big = false;
    for (; *p != '\0'; p++) {
        int d;
        if (*p >= '0' && *p <= '9')
            d = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            d = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            d = *p - 'A' + 10;
        else
            return false;
        if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
            big = true;
        else
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
    // Beyond any range: a value that every range check refuses.
    if (big || v > static_cast<uint64_t>(INT64_MAX))
        v = static_cast<uint64_t>(INT64_MAX);
    *out = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
    return true;
}

bool in_range(field f, const char* text, int64_t v)
{
    const sc::field_info& fi = sc::info(f);
    if (v < fi.lo || v > fi.hi)
        return refuse("%s: %s is out of range %lld-%lld", fi.name, text, static_cast<long long>(fi.lo),
                      static_cast<long long>(fi.hi));
    return true;
}

bool parse_prefix(field f, const char* text, uint8_t out[16])
{
    const char* name = sc::info(f).name;
    char addr[64];
    const char* slash = strchr(text, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - text) : strlen(text);
    if (slash != nullptr && strcmp(slash + 1, "96") != 0)
        return refuse("%s: '%s': the prefix is 96 bits long (/96)", name, text);
    if (len >= sizeof addr)
        return refuse("%s: '%s' is not an IPv6 prefix", name, text);
    memcpy(addr, text, len);
    addr[len] = '\0';
    memset(out, 0, 16);
    if (inet_pton(AF_INET6, addr, out) != 1)
        return refuse("%s: '%s' is not an IPv6 prefix", name, text);
    if (out[12] || out[13] || out[14] || out[15])
        return refuse("%s: '%s' has bits beyond the 96-bit prefix", name, text);
    return true;
}

// The words of an enumeration for a refusal: "gpon, epon".
const char* word_names(field f, char* buf, size_t size)
{
    size_t used = 0;
    buf[0] = '\0';
    for (const sc::word& w : sc::words)
        if (w.f == f) {
            int m = snprintf(buf + used, size - used, "%s%s", used != 0 ? ", " : "", w.text);
            if (m > 0 && static_cast<size_t>(m) < size - used)
                used += static_cast<size_t>(m);
        }
    return buf;
}

bool parse_port_id(const char* text, command& c)
{
    value v{};
    if (!parse_value(sc::port, text, v))
        return false;
    c.has_id = true;
    c.port = static_cast<int>(v.n);
    return true;
}

} // namespace

void say(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsay(fmt, ap);
    va_end(ap);
}

int call_errno = 0;

bool request_failed(const char* otherwise, const char* fmt, ...)
{
    char what[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    say("%s: %s", what, call_errno != 0 ? strerror(call_errno) : otherwise);
    return false;
}

bool refuse(const char* fmt, ...)
{
    if (!ctx.quiet) {
        va_list ap;
        va_start(ap, fmt);
        vsay(fmt, ap);
        va_end(ap);
    }
    return false;
}

const value* command::find(field f) const
{
    for (int i = 0; i < nvalues; i++)
        if (values[i].f == f)
            return &values[i];
    return nullptr;
}

int64_t command::number(field f, int64_t otherwise) const
{
    const value* v = find(f);
    return v != nullptr ? v->n : otherwise;
}

bool parse_value(field f, const char* text, value& out)
{
    const sc::field_info& fi = sc::info(f);
    out.f = f;
    out.n = 0;
    memset(out.a, 0, sizeof out.a);
    switch (fi.k) {
    case sc::kind::address:
        if (!xpon::parse_address(text, out.a))
            return refuse("%s: '%s' is not an IPv4 or IPv6 address", fi.name, text);
        return true;
    case sc::kind::prefix:
        return parse_prefix(f, text, out.a);
    case sc::kind::ipv4_word: {
        uint32_t word = 0;
        if (inet_pton(AF_INET, text, &word) != 1)
            return refuse("%s: '%s' is not an IPv4 address", fi.name, text);
        out.n = word;
        return true;
    }
    case sc::kind::on_off:
    case sc::kind::enumeration:
        if (sc::value_of_word(f, text, &out.n))
            return true;
        if (!parse_integer(text, &out.n)) {
            char buf[128];
            if (fi.k == sc::kind::on_off)
                return refuse("%s: '%s' is not on, off or a number", fi.name, text);
            return refuse("%s: '%s' is not %s or a number", fi.name, text, word_names(f, buf, sizeof buf));
        }
        return in_range(f, text, out.n);
    case sc::kind::number:
        if (!parse_integer(text, &out.n))
            return refuse("%s: '%s' is not a number", fi.name, text);
        return in_range(f, text, out.n);
    }
    return false;
}

bool parse_pairs(words& w, command& c)
{
    const command_def& d = *c.def;
    const char* noun = strcmp(d.name, "set") == 0 ? "Setting" : d.names.size() != 0 ? "Field" : "Argument";
    // The names a command takes: its fields (never an id), its keywords,
    // and help.
    field names[sc::field_count];
    size_t nnames = 0;
    for (field f : d.names)
        if (sc::info(f).acc != sc::access::id)
            names[nnames++] = f;
    size_t total = nnames + d.nkeywords + 1;
    auto name = [&](size_t i) -> const char* {
        if (i < nnames)
            return sc::info(names[i]).name;
        if (i < nnames + d.nkeywords)
            return d.keywords[i - nnames].name;
        return "help";
    };
    while (!w.done()) {
        const char* word = w.next();
        int i = select(word, total, name, false, noun, c.object->name);
        if (i < 0)
            return false;
        size_t k = static_cast<size_t>(i);
        if (k == total - 1) {
            c.run = print_help;
            return true;
        }
        if (k >= nnames) {
            const keyword& kw = d.keywords[k - nnames];
            for (size_t j = 0; j < d.nkeywords; j++)
                if (c.keywords & d.keywords[j].bit)
                    return refuse("Argument \"%s\" is given after \"%s\".", kw.name, d.keywords[j].name);
            c.keywords |= kw.bit;
            continue;
        }
        field f = names[k];
        const sc::field_info& fi = sc::info(f);
        if (fi.acc == sc::access::ro)
            return refuse("%s \"%s\" is read only.", noun, fi.name);
        if (c.find(f) != nullptr)
            return refuse("%s \"%s\" is given twice.", noun, fi.name);
        const char* text = w.next();
        if (text == nullptr)
            return refuse("%s \"%s\" has no value.", noun, fi.name);
        if (c.nvalues >= command::max_values)
            return refuse("Too many names and values.");
        if (!parse_value(f, text, c.values[c.nvalues]))
            return false;
        c.nvalues++;
    }
    return true;
}

bool resolve_ports(port_list& out)
{
    const char* text = ctx.ports_option;
    const char* what = "-ports";
    if (text == nullptr) {
        text = getenv("XPON_IGMP_PORTS");
        what = "XPON_IGMP_PORTS";
    }
    out.n = 0;
    if (text == nullptr || text[0] == '\0') {
        out.n = 1;
        out.lo[0] = 1;
        out.hi[0] = 4;
        return true;
    }
    // LIST: PORT or LO-HI, separated by commas.
    char item[32];
    for (const char* p = text;;) {
        size_t len = strcspn(p, ",");
        if (len == 0 || len >= sizeof item)
            return refuse("%s: '%s' is not a list of ports (1,2,5-8)", what, text);
        memcpy(item, p, len);
        item[len] = '\0';
        if (out.n == port_list::max_ranges)
            return refuse("%s: more than %d ranges of ports", what, port_list::max_ranges);
        char* dash = strchr(item + 1, '-');
        if (dash != nullptr)
            *dash = '\0';
        value lo{}, hi{};
        if (!parse_value(sc::port, item, lo) || !parse_value(sc::port, dash != nullptr ? dash + 1 : item, hi))
            return false;
        if (hi.n < lo.n)
            return refuse("%s: %lld-%lld is an empty range", what, static_cast<long long>(lo.n),
                          static_cast<long long>(hi.n));
        out.lo[out.n] = static_cast<int>(lo.n);
        out.hi[out.n] = static_cast<int>(hi.n);
        out.n++;
        if (p[len] == '\0')
            return true;
        p += len + 1;
    }
}

bool parse_command(words& w, command& c)
{
    c = command{};
    const char* word = w.next();
    if (word == nullptr)
        return refuse("No object given, try \"igmpctl help\".");
    int i = select(
        word, nobjects + 1, [](size_t k) { return k < nobjects ? objects[k]->name : "help"; }, false, "Object",
        nullptr);
    if (i < 0)
        return false;
    if (static_cast<size_t>(i) == nobjects) {
        c.run = print_help;
        return w.done() || refuse("Argument \"%s\" is unknown, try \"igmpctl help\".", w.peek());
    }
    const object_def& o = *objects[i];
    c.object = &o;
    if (o.has_id && !w.done()) {
        const char* id = w.peek();
        if ((id[0] >= '0' && id[0] <= '9') || id[0] == '-' || id[0] == '+') {
            w.next();
            if (!parse_port_id(id, c))
                return false;
        } else if (strcmp(id, "all") == 0) {
            w.next();
        }
    }
    // The command; show when none is given.
    size_t show = 0;
    for (size_t k = 0; k < o.ncommands; k++)
        if (strcmp(o.commands[k].name, "show") == 0)
            show = k;
    size_t k = show;
    if (!w.done()) {
        word = w.next();
        int j = select(
            word, o.ncommands + 1, [&](size_t n) { return n < o.ncommands ? o.commands[n].name : "help"; }, true,
            "Command", o.name);
        if (j < 0)
            return false;
        if (static_cast<size_t>(j) == o.ncommands) {
            c.run = print_help;
            return w.done() || refuse("Argument \"%s\" is unknown, try \"igmpctl %s help\".", w.peek(), o.name);
        }
        k = static_cast<size_t>(j);
    }
    const command_def& d = o.commands[k];
    c.def = &d;
    c.run = d.run;
    if (!parse_pairs(w, c))
        return false;
    if (c.run == print_help)
        return true;
    if (o.has_id && !c.has_id) {
        if (d.needs_id)
            return refuse("Command \"%s\" needs a port: igmpctl %s ID %s", d.name, o.name, d.usage);
        if (!resolve_ports(c.ports))
            return false;
    }
    return d.check == nullptr || d.check(c);
}

// ---- help ---------------------------------------------------------------------------

namespace {

// The values a name takes, for the help.
const char* value_form(field f, char* buf, size_t size)
{
    const sc::field_info& fi = sc::info(f);
    if (fi.acc == sc::access::ro)
        return "(read only)";
    switch (fi.k) {
    case sc::kind::address:
        return "ADDRESS";
    case sc::kind::prefix:
        return "PREFIX[/96]";
    case sc::kind::ipv4_word:
        return "IPV4-ADDRESS";
    case sc::kind::on_off:
        snprintf(buf, size, "on|off|%lld-%lld", static_cast<long long>(fi.lo), static_cast<long long>(fi.hi));
        return buf;
    case sc::kind::enumeration: {
        size_t used = 0;
        for (const sc::word& w : sc::words)
            if (w.f == f)
                used += static_cast<size_t>(snprintf(buf + used, size - used, "%s|", w.text));
        snprintf(buf + used, size - used, "%lld-%lld", static_cast<long long>(fi.lo), static_cast<long long>(fi.hi));
        return buf;
    }
    case sc::kind::number:
        break;
    }
    snprintf(buf, size, "%lld-%lld", static_cast<long long>(fi.lo), static_cast<long long>(fi.hi));
    return buf;
}

void command_help(const object_def& o, const command_def& d)
{
    if (d.names.size() == 0 && d.nkeywords == 0)
        return;
    out_printf("\n%s:\n", d.usage);
    for (size_t k = 0; k < d.nkeywords; k++)
        out_printf("    %s\n", d.keywords[k].name);
    for (field f : d.names) {
        const sc::field_info& fi = sc::info(f);
        if (fi.acc == sc::access::id)
            continue;
        char buf[64];
        out_printf("    %-29s %-22s %s%s%s%s\n", fi.name, value_form(f, buf, sizeof buf), fi.help,
                   fi.g988[0] != '\0' ? " (G.988: " : "", fi.g988, fi.g988[0] != '\0' ? ")" : "");
    }
    (void)o;
}

void usage_of(const object_def& o, const command_def* only)
{
    bool first = true;
    for (size_t k = 0; k < o.ncommands; k++) {
        const command_def& d = o.commands[k];
        if (only != nullptr && only != &d)
            continue;
        const char* id = !o.has_id ? "" : d.needs_id ? "ID " : "[ID] ";
        out_printf("%s igmpctl %s %s%s\n", first ? "Usage:" : "      ", o.name, id, d.usage);
        first = false;
    }
    if (only == nullptr)
        out_printf("       igmpctl %s help\n", o.name);
    if (o.has_id)
        out_printf("ID is a user port (1-65535); without one, the ports of -ports LIST or\n"
                   "XPON_IGMP_PORTS (default 1-4).\n");
    if (o.about != nullptr)
        out_printf("%s\n", o.about);
    for (size_t k = 0; k < o.ncommands; k++)
        if (only == nullptr || only == &o.commands[k])
            command_help(o, o.commands[k]);
}

} // namespace

bool print_help(const command& c)
{
    if (c.object != nullptr) {
        usage_of(*c.object, c.def);
        return true;
    }
    out_text("Usage: igmpctl [OPTIONS] OBJECT [ID] [COMMAND [NAME VALUE...]]\n"
             "       igmpctl [OPTIONS] -batch FILE|-\n"
             "       igmpctl OBJECT help\n"
             "OBJECT: ");
    for (size_t k = 0; k < nobjects; k++)
        out_printf("%s%s", objects[k]->name, k + 1 < nobjects ? ", " : "\n");
    out_text("OPTIONS: -j[son] -p[retty] -b[atch] FILE|- -force -ports LIST -V[ersion] -h[elp]\n"
             "Names may be shortened to any unique prefix; COMMAND defaults to show.\n");
    return true;
}

} // namespace igmpctl
