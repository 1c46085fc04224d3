// SPDX-License-Identifier: MIT
// The grammar: OBJECT [ID] [COMMAND] [NAME VALUE...], every name by unique
// prefix; the values are read by values.cpp.
#include <stdio.h>
#include <string.h>

#include "igmpctl.h"

namespace igmpctl {

namespace {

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
            refuse("%s \"%s\" is unknown, try \"igmpctl help\".", noun, echoed(word).text);
        else
            refuse("%s \"%s\" is unknown, try \"igmpctl %s help\".", noun, echoed(word).text, object);
    } else if (i == -2) {
        char buf[512];
        refuse("%s \"%s\" is ambiguous: %s.", noun, echoed(word).text, candidates(word, n, name, buf, sizeof buf));
    }
    return i;
}

// The names a command takes: its fields (never an id), its keywords, and
// help, the last.
struct names_of {
    const command_def& d;
    field f[sc::field_count];
    size_t nfields = 0;
    explicit names_of(const command_def& def) : d(def)
    {
        for (field g : d.names)
            if (sc::info(g).acc != sc::access::id)
                f[nfields++] = g;
    }
    size_t total() const { return nfields + d.nkeywords + 1; }
    const char* operator()(size_t i) const
    {
        if (i < nfields)
            return sc::info(f[i]).name();
        if (i < nfields + d.nkeywords)
            return d.keywords[i - nfields].name;
        return "help";
    }
};

bool parse_port_id(const char* text, command& c)
{
    value v{};
    if (!parse_value(sc::port, text, v))
        return false;
    c.has_id = true;
    c.port = static_cast<int>(v.n);
    return true;
}

const command_def* show_of(const object_def& o)
{
    for (size_t k = 0; k < o.ncommands; k++)
        if (strcmp(o.commands[k].name, "show") == 0)
            return &o.commands[k];
    return nullptr;
}

// help [OBJECT [COMMAND]]: the help of what it names.
bool parse_help(words& w, command& c)
{
    c.run = print_help;
    if (w.done())
        return true;
    const char* word = w.next();
    int i = select(
        word, nobjects, [](size_t k) { return objects[k]->name; }, false, "Object", nullptr);
    if (i < 0)
        return false;
    const object_def& o = *objects[i];
    c.object = &o;
    if (!w.done()) {
        word = w.next();
        int j = select(
            word, o.ncommands, [&](size_t n) { return o.commands[n].name; }, true, "Command", o.name);
        if (j < 0)
            return false;
        c.def = &o.commands[j];
    }
    return w.done() || refuse("Argument \"%s\" is unknown, try \"igmpctl %s help\".", echoed(w.peek()).text, o.name);
}

} // namespace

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

bool parse_pairs(words& w, command& c)
{
    const command_def& d = *c.def;
    const char* noun = strcmp(d.name, "set") == 0 ? "Setting" : d.names.size() != 0 ? "Field" : "Argument";
    names_of name(d);
    size_t total = name.total();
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
        if (k >= name.nfields) {
            const keyword& kw = d.keywords[k - name.nfields];
            for (size_t j = 0; j < d.nkeywords; j++)
                if (c.keywords & d.keywords[j].bit)
                    return refuse("Argument \"%s\" is given after \"%s\".", kw.name, d.keywords[j].name);
            c.keywords |= kw.bit;
            continue;
        }
        field f = name.f[k];
        const sc::field_info& fi = sc::info(f);
        if (fi.acc == sc::access::ro)
            return refuse("%s \"%s\" is read only.", noun, fi.name());
        if (c.find(f) != nullptr)
            return refuse("%s \"%s\" is given twice.", noun, fi.name());
        const char* text = w.next();
        if (text == nullptr)
            return refuse("%s \"%s\" has no value.", noun, fi.name());
        if (c.nvalues >= command::max_values)
            return refuse("Too many names and values.");
        if (!parse_value(f, text, c.values[c.nvalues]))
            return false;
        c.nvalues++;
    }
    return true;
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
    if (static_cast<size_t>(i) == nobjects)
        return parse_help(w, c);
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
    // The command; show when none is given, and when the word is none of
    // the commands but one of the names that show takes (acl 2 static).
    const command_def* show = show_of(o);
    const command_def* d = show != nullptr ? show : &o.commands[0];
    if (!w.done()) {
        word = w.peek();
        auto command_name = [&](size_t n) { return n < o.ncommands ? o.commands[n].name : "help"; };
        int j = match(word, o.ncommands + 1, command_name, true);
        bool is_command = j >= 0 && strcmp(command_name(static_cast<size_t>(j)), word) == 0;
        if (show != nullptr && !is_command) {
            // A name of show's given whole (fwd group G, though groups is a
            // command), or a prefix that no command has (acl 2 stat).
            names_of name(*show);
            int k = match(word, name.total() - 1, name, false);
            if (k >= 0 && (j == -1 || strcmp(name(static_cast<size_t>(k)), word) == 0))
                j = static_cast<int>(show - o.commands);
            else if (j != -1)
                w.next();
        } else if (j != -1) {
            w.next();
        }
        if (j < 0)
            j = select(word, o.ncommands + 1, command_name, true, "Command", o.name);
        if (j < 0)
            return false;
        if (static_cast<size_t>(j) == o.ncommands) {
            c.run = print_help;
            return w.done() ||
                   refuse("Argument \"%s\" is unknown, try \"igmpctl %s help\".", echoed(w.peek()).text, o.name);
        }
        d = &o.commands[j];
    }
    c.def = d;
    c.run = d->run;
    if (!parse_pairs(w, c))
        return false;
    if (c.run == print_help)
        return true;
    if (ctx.statistics && d->stats == nullptr)
        return refuse("Command \"%s %s\" has no statistics (-s), try \"igmpctl help\".", o.name, d->name);
    if (ctx.statistics)
        c.run = d->stats;
    if (o.has_id && !c.has_id) {
        if (d->needs_id)
            return refuse("Command \"%s\" needs a port: igmpctl %s ID %s", d->name, o.name, d->usage);
        if (!resolve_ports(c.ports))
            return false;
    }
    return d->check == nullptr || d->check(c);
}

} // namespace igmpctl
