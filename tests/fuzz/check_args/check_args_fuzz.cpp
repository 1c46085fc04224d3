// SPDX-License-Identifier: MIT
// Any argument vector (NUL-separated words) to xpon-igmp-check's parser:
// an accepted one is within the ranges, a refused one says why.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> words(1, "xpon-igmp-check");
    std::string cur;
    for (size_t i = 0; i < size && words.size() < 16; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += static_cast<char>(data[i]);
        }
    }
    words.push_back(cur);
    std::vector<const char*> argv;
    for (auto& w : words)
        argv.push_back(w.c_str());
    check::options o;
    char why[128];
    why[0] = '\0';
    if (check::parse_args(static_cast<int>(argv.size()), argv.data(), &o, why, sizeof why)) {
        if (o.port < 1 || o.port > 65535 || (o.key != -1 && (o.key < 2 || o.key > 65535)) ||
            (o.vlan != -1 && (o.vlan < 1 || o.vlan > 4095)))
            abort();
    } else if (why[0] == '\0' || strlen(why) >= sizeof why) {
        abort();
    }
    return 0;
}
