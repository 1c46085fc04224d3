// SPDX-License-Identifier: MIT
#include "args.h"

#include <stdio.h>
#include <string.h>

namespace check {

const char usage_text[] =
    "usage: xpon-igmp-check [--port N] [--key K] [--vlan V]\n"
    "Checks that the IGMP snooping module answers as libxpon_igmp expects, without\n"
    "changing what it holds: it uses spare row keys and unused VLAN ids on one port\n"
    "and removes whatever it added.  One line per check; exit status 1 when one\n"
    "failed, 2 on a usage error.\n"
    "  --port N   user port to use (default 1)\n"
    "  --key K    spare row keys K, K-1 and K-2 (default: the highest unused)\n"
    "  --vlan V   unused VLAN ids V and V-1 (default: the highest unused)\n";

namespace {

// A decimal number from lo to hi, nothing else.
bool number(const char* text, long lo, long hi, int* out)
{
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

struct option_rule {
    const char* name;
    long lo, hi;
    int options::*field;
};

const option_rule rules[] = {
    {"--port", 1, 65535, &options::port},
    {"--key", 2, 65535, &options::key},
    {"--vlan", 1, 4095, &options::vlan},
};

} // namespace

bool parse_args(int argc, const char* const* argv, options* out, char* why, size_t why_size)
{
    *out = options();
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "-h") == 0 || strcmp(a, "--help") == 0) {
            out->help = true;
            continue;
        }
        const option_rule* s = nullptr;
        const char* value = nullptr;
        for (const option_rule& c : rules) {
            size_t n = strlen(c.name);
            if (strncmp(a, c.name, n) == 0 && (a[n] == '\0' || a[n] == '=')) {
                s = &c;
                value = a[n] == '=' ? a + n + 1 : nullptr;
            }
        }
        if (s == nullptr) {
            snprintf(why, why_size, "unknown argument '%.40s'", a);
            return false;
        }
        if (value == nullptr) {
            if (i + 1 >= argc) {
                snprintf(why, why_size, "%s needs a value", s->name);
                return false;
            }
            value = argv[++i];
        }
        if (!number(value, s->lo, s->hi, &(out->*(s->field)))) {
            snprintf(why, why_size, "%s takes a number from %ld to %ld", s->name, s->lo, s->hi);
            return false;
        }
    }
    return true;
}

} // namespace check
