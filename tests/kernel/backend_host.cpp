// SPDX-License-Identifier: MIT
// The kernel tests against the test host: the model in this process, its
// control side through the module's own control-word parser.
#include <errno.h>
#include <time.h>

#include "backend.h"
#include "igmp_control.h"
#include "testhost.h"

namespace kernel_test {

void reset_module()
{
    close_library_socket();
    standin::test::reset();
}

int control(const std::string& line)
{
    igmp_control c;
    const char* why = nullptr;
    if (igmp_control_parse(line.data(), line.size(), &c, &why) < 0) {
        ADD_FAILURE() << "control line \"" << line << "\": " << why;
        return -EINVAL;
    }
    if (c.op == IGMP_CONTROL_RESET) {
        reset_module();
        return 0;
    }
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return igmp_control_apply(&standin::test::model(), &c, static_cast<uint32_t>(now.tv_sec));
}

std::map<int, uint64_t> request_counts()
{
    std::map<int, uint64_t> counts;
    for (int code : standin::test::commands())
        counts[code]++;
    return counts;
}

bool real_kernel() { return false; }

} // namespace kernel_test
