// SPDX-License-Identifier: MIT
// The kernel tests against the reference module: its debugfs control side
// (XPON_IGMP_DEBUGFS, default /sys/kernel/debug/xpon_igmp).
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>

#include "backend.h"

namespace kernel_test {
std::string debugfs_file(const char* name)
{
    const char* dir = getenv("XPON_IGMP_DEBUGFS");
    return std::string(dir ? dir : "/sys/kernel/debug/xpon_igmp") + "/" + name;
}

int control(const std::string& line)
{
    std::string path = debugfs_file("control");
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        // Recorded as a failure here because the errno alone could mislead: a missing file gives
        // -ENOENT, which is also what a test expects from a leave with no matching join.
        ADD_FAILURE() << path << ": " << strerror(errno);
        return -errno;
    }
    ssize_t n = write(fd, line.data(), line.size());
    // Saved before close, which may overwrite errno.
    int err = errno;
    close(fd);
    return n == static_cast<ssize_t>(line.size()) ? 0 : -err;
}

void reset_module()
{
    close_library_socket();
    // A fatal failure here, when called from SetUp, makes gtest skip the test body, so no test
    // runs on leftover state.
    ASSERT_EQ(control("reset"), 0) << "the module's control side did not take reset";
}

std::map<int, uint64_t> request_counts()
{
    std::map<int, uint64_t> counts;
    std::ifstream in(debugfs_file("requests"));
    EXPECT_TRUE(in.good()) << debugfs_file("requests");
    std::string key;
    uint64_t n = 0;
    while (in >> key >> n) {
        // Zero counts are dropped so the map holds only codes received, as the test host's does:
        // "7 0" adds nothing, "7 2" gives counts[7] = 2. Keys that are not all digits are passed
        // over.
        if (n != 0 && key.find_first_not_of("0123456789") == std::string::npos)
            counts[atoi(key.c_str())] = n;
    }
    return counts;
}

std::string dump_text()
{
    std::ifstream in(debugfs_file("dump"));
    EXPECT_TRUE(in.good()) << debugfs_file("dump");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool real_kernel() { return true; }

} // namespace kernel_test
