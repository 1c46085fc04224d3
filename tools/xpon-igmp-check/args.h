/* SPDX-License-Identifier: MIT */
// The command line of xpon-igmp-check.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace check {

struct options {
    int port = 1;         // user port whose lists and VLAN table the checks use
    int key = -1;         // first spare row key (it, key - 1, key - 2); -1: found
    int vlan = -1;        // first unused VLAN id (it and vlan - 1); -1: found
    bool help = false;
    bool version = false;
};

// Parses argv (argv[0] is the program) with getopt_long: true, or false with
// a reason in why.  Options only; any other word is refused.
bool parse_args(int argc, const char* const* argv, options* out, char* why, size_t why_size);

extern const char usage_text[];

} // namespace check
