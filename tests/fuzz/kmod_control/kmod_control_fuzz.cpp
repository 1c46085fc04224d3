// SPDX-License-Identifier: MIT
// Any line to the module's control-word parser: it reads only the bytes it
// is given, a refusal leaves the command all zero and says why, an accepted
// command stays within the module's ranges, and applying it to a model keeps
// the model's tables within their capacities.  Addresses are also compared
// with inet_pton, which takes the same text forms.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "igmp_control.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

void check_address(const uint8_t* data, size_t size)
{
    uint8_t ours[16];
    int rc = igmp_control_parse_address(reinterpret_cast<const char*>(data), size, ours);
    std::string text(reinterpret_cast<const char*>(data), size);
    if (text.find('\0') != std::string::npos)
        return;
    uint8_t theirs[16] = {};
    bool v6 = text.find(':') != std::string::npos;
    int want = inet_pton(v6 ? AF_INET6 : AF_INET, text.c_str(), theirs) == 1 ? 0 : -1;
    check(rc == want);
    check(memcmp(ours, theirs, 16) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An exact-size copy, so that a read past the end is caught.
    std::unique_ptr<char[]> line(new char[size ? size : 1]);
    memcpy(line.get(), data, size);
    igmp_control c;
    const char* why = nullptr;
    if (igmp_control_parse(line.get(), size, &c, &why) < 0) {
        check(why != nullptr && why[0] != '\0');
        igmp_control zero;
        memset(&zero, 0, sizeof zero);
        check(memcmp(&c, &zero, sizeof c) == 0);
    } else {
        check(c.op >= IGMP_CONTROL_NONE && c.op <= IGMP_CONTROL_RESET);
        if (c.op == IGMP_CONTROL_JOIN || c.op == IGMP_CONTROL_LEAVE || c.op == IGMP_CONTROL_COUNTER)
            check(c.port >= IGMP_MODEL_FIRST_PORT && c.port < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS);
        check(c.vlan >= 0 && c.vlan <= 4095);
        check(c.counter >= 0 && c.counter < IGMP_MODEL_COUNTERS);
        static igmp_model* m = [] {
            auto* p = new igmp_model;
            igmp_model_reset(p);
            return p;
        }();
        check(igmp_control_apply(m, &c, 100) <= 0);
        check(m->n_fwd <= IGMP_MODEL_MAX_FWD);
        for (const auto& p : m->port)
            check(p.n_subs <= IGMP_MODEL_MAX_SUBS);
    }
    check_address(data, size < 64 ? size : 64);
    return 0;
}
