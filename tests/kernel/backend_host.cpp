// SPDX-License-Identifier: MIT
// The kernel tests against the test host: the model in this process, its
// control side through the module's own control-word parser, its dump
// through the module's own dump (kmod/dump.c) printed as debugfs prints it.
#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <time.h>

#include "address.h"
#include "backend.h"
#include "dump.h"
#include "igmp_control.h"
#include "testhost.h"

namespace kernel_test {

void reset_module()
{
    close_library_socket();
    xpon_host::test::reset();
}

int control(const std::string& line)
{
    igmp_control c;
    const char* why = nullptr;
    if (igmp_control_parse(line.data(), line.size(), &c, &why) < 0)
        return -EINVAL; // as the module's write answers
    if (c.op == IGMP_CONTROL_RESET) {
        reset_module();
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return igmp_control_apply(&xpon_host::test::model(), &c, static_cast<uint32_t>(now.tv_sec));
}

std::map<int, uint64_t> request_counts()
{
    std::map<int, uint64_t> counts;
    for (int code : xpon_host::test::commands())
        counts[code]++;
    return counts;
}

std::string dump_text()
{
    std::string text;
    const xig_dump_sink sink = {
        &text,
        [](void* t, const char* table) { *static_cast<std::string*>(t) += table; },
        [](void* t, const char* key, int64_t v) {
            char buf[64];
            snprintf(buf, sizeof buf, " %s=%" PRId64, key, v);
            *static_cast<std::string*>(t) += buf;
        },
        [](void* t, const char* key, const char* word) {
            *static_cast<std::string*>(t) += std::string(" ") + key + "=" + word;
        },
        [](void* t, const char* key, const uint8_t a[16]) {
            char buf[xpon::address_text_size];
            *static_cast<std::string*>(t) += std::string(" ") + key + "=" + xpon::address_text(a, buf);
        },
        [](void* t) { *static_cast<std::string*>(t) += "\n"; },
    };
    xig_dump(&xpon_host::test::model(), &sink);
    return text;
}

bool real_kernel() { return false; }

} // namespace kernel_test
