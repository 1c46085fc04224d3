/* SPDX-License-Identifier: MIT */
// What the kernel tests need of the module besides the library: a reset, the
// control side and the request counts.  Two backends: the test host in the
// test process (backend_host.cpp, run by ctest everywhere) and the reference
// module through debugfs (backend_vm.cpp, run in the VMs by vm-test.sh).
#pragma once

#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "xpon_igmp.h"

namespace kernel_test {

// An empty module, a library without a socket.
void reset_module();

// Runs one control line ("join --port 1 ..."): 0, or a negative errno.
int control(const std::string& line);

// Requests received by command code since the last reset.
std::map<int, uint64_t> request_counts();

// The module's dump (kmod/dump.c): one record a line, "TABLE key=value ...".
std::string dump_text();

// True when the module is the real kernel's.
bool real_kernel();

// Path of one of the module's debugfs files (the reference module only).
std::string debugfs_file(const char* name);

// The library's socket closed, so the next request opens a new one.
inline void close_library_socket()
{
    if (igmp_socket_fd >= 0)
        close(igmp_socket_fd);
    igmp_socket_fd = -1;
}

// Every test starts on an empty module.
class ThroughModule : public testing::Test {
protected:
    void SetUp() override { reset_module(); }
};

} // namespace kernel_test
