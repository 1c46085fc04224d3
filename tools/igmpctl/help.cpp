// SPDX-License-Identifier: MIT
// The help: the usage of every object and command from their tables, and
// the names each command takes with their values from the name table.
#include <stdio.h>
#include <string.h>

#include "igmpctl.h"
#include "schema_help.h"

namespace igmpctl {

namespace {

// A range as the help shows it: "0-255"; "-5..5" where it reaches below 0;
// the whole of a signed 32-bit word as "INT32".
void range_text(const sc::field_info& fi, char* buf, size_t size)
{
    if (fi.lo == INT32_MIN && fi.hi == INT32_MAX)
        snprintf(buf, size, "INT32");
    else if (fi.lo < 0)
        snprintf(buf, size, "%lld..%lld", static_cast<long long>(fi.lo), static_cast<long long>(fi.hi));
    else
        snprintf(buf, size, "%lld-%lld", static_cast<long long>(fi.lo), static_cast<long long>(fi.hi));
}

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
    case sc::kind::enumeration: {
        size_t used = 0;
        if (fi.k == sc::kind::on_off)
            used = static_cast<size_t>(snprintf(buf, size, "on|off|"));
        for (const sc::word& w : sc::words)
            if (w.f == f && used < size)
                used += static_cast<size_t>(snprintf(buf + used, size - used, "%s|", w.text));
        if (used < size)
            range_text(fi, buf + used, size - used);
        return buf;
    }
    case sc::kind::number:
        break;
    }
    range_text(fi, buf, size);
    return buf;
}

void command_help(const command_def& d)
{
    if (d.names.size() == 0 && d.nkeywords == 0 && d.about == nullptr)
        return;
    out_printf("\n%s:\n", d.usage);
    if (d.about != nullptr)
        out_printf("%s\n", d.about);
    for (size_t k = 0; k < d.nkeywords; k++)
        out_printf("    %s\n", d.keywords[k].name);
    // The values' column as wide as its widest.
    int width = 0;
    for (field f : d.names) {
        char buf[64];
        int len = static_cast<int>(strlen(value_form(f, buf, sizeof buf)));
        if (sc::info(f).acc != sc::access::id && len > width)
            width = len;
    }
    for (field f : d.names) {
        const sc::field_info& fi = sc::info(f);
        if (fi.acc == sc::access::id)
            continue;
        char buf[64];
        out_printf("    %-29s %-*s %s%s%s%s\n", fi.name(), width, value_form(f, buf, sizeof buf), sc::help_of(f),
                   sc::g988_of(f)[0] != '\0' ? " (G.988: " : "", sc::g988_of(f), sc::g988_of(f)[0] != '\0' ? ")" : "");
    }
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
    for (size_t k = 0; k < o.ncommands; k++) {
        const command_def& d = o.commands[k];
        if (d.stats != nullptr && (only == nullptr || only == &d))
            out_printf("       igmpctl -s %s %s%s: the service's statistics\n", o.name, o.has_id ? "[ID] " : "",
                       d.usage);
    }
    if (only == nullptr)
        out_printf("       igmpctl %s help\n", o.name);
    if (o.has_id)
        out_printf("ID is a user port (1-65535); without one, the ports of -ports LIST or\n"
                   "XPON_IGMP_PORTS (default 1-4).\n");
    if (only == nullptr && o.about != nullptr)
        out_printf("%s\n", o.about);
    for (size_t k = 0; k < o.ncommands; k++)
        if (only == nullptr || only == &o.commands[k])
            command_help(o.commands[k]);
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
             "       igmpctl help [OBJECT [COMMAND]]\n"
             "OBJECT: ");
    for (size_t k = 0; k < nobjects; k++)
        out_printf("%s%s", objects[k]->name, k + 1 < nobjects ? ", " : "\n");
    out_text("OPTIONS: -j[son] -p[retty] -s[tatistics] -b[atch] FILE|- -force -ports LIST -V[ersion] -h[elp]\n"
             "-s: the service's statistics of ");
    const char* sep = "";
    for (size_t k = 0; k < nobjects; k++)
        for (size_t j = 0; j < objects[k]->ncommands; j++)
            if (objects[k]->commands[j].stats != nullptr) {
                out_printf("%s%s %s", sep, objects[k]->name, objects[k]->commands[j].name);
                sep = ", ";
            }
    out_text(".\n"
             "Names may be shortened to any unique prefix; COMMAND defaults to show.\n"
             "Numbers are read as strtoul(3) reads them: 0x hexadecimal, 0 octal, else decimal;\n"
             "INT32 is any number from -2147483648 to 2147483647.\n");
    return true;
}

} // namespace igmpctl
