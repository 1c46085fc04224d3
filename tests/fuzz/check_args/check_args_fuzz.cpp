// SPDX-License-Identifier: MIT
// Any argument vector (NUL-separated words) to xpon-igmp-check's parser:
// an accepted one is within the ranges, a refused one says why, and the
// vector stays in its order.
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "args.h"
#include "fuzz_argv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_argv args("xpon-igmp-check", data, size, 16);
    std::vector<const char*> before(args.argv(), args.argv() + args.argc());
    check::options o;
    char why[128];
    why[0] = '\0';
    bool ok = check::parse_args(args.argc(), args.argv(), &o, why, sizeof why);
    if (!std::equal(before.begin(), before.end(), args.argv())) // getopt_long must not reorder
        abort();
    if (ok) {
        if (o.port < 1 || o.port > 65535 || (o.key != -1 && (o.key < 2 || o.key > 65535)) ||
            (o.vlan != -1 && (o.vlan < 1 || o.vlan > 4095)))
            abort();
    } else if (why[0] == '\0' || strlen(why) >= sizeof why) {
        abort();
    }
    return 0;
}
