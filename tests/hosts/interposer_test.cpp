// SPDX-License-Identifier: MIT
// The ioctl interposer of the in-process hosts, over a host of this test's
// own that leaves errno changed on purpose: a request that succeeds hands
// the caller its errno back as it was, one that fails carries the host's.
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "host.h"

extern "C" int __ioctl_time64(int fd, unsigned long int request, ...) __THROW;

namespace {

// What the host answers next, and the errno it leaves behind either way.
int host_result = 0;
int host_errno = 0;
int host_calls = 0;

ifreq br0_request()
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name - 1);
    return ifr;
}

using entry_fn = int (*)(int, unsigned long int, ifreq*);

struct Entry {
    const char* name;
    entry_fn call;
};

const Entry entries[] = {
    {"ioctl", [](int fd, unsigned long int r, ifreq* ifr) { return ioctl(fd, r, ifr); }},
    {"__ioctl_time64", [](int fd, unsigned long int r, ifreq* ifr) { return __ioctl_time64(fd, r, ifr); }},
};

struct Case {
    const char* name;
    int result;    // the host's answer
    int left;      // the errno the host leaves
    int want_errno; // what the caller sees; kCallers: its own
};

constexpr int kCallers = -1;
constexpr int callers_errno = EDOM;

const Case cases[] = {
    {"success keeps the caller's errno", 0, EAGAIN, kCallers},
    {"positive result keeps the caller's errno", 5, ENOENT, kCallers},
    {"failure carries the host's errno", -1, ENODEV, ENODEV},
};

TEST(Interposer, ErrnoOfARequestAnsweredByTheHost)
{
    for (const Entry& e : entries) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(e.name) + ": " + c.name);
            host_result = c.result;
            host_errno = c.left;
            host_calls = 0;
            ifreq ifr = br0_request();
            errno = callers_errno;
            EXPECT_EQ(e.call(-1, SIOCDEVPRIVATE, &ifr), c.result);
            EXPECT_EQ(errno, c.want_errno == kCallers ? callers_errno : c.want_errno);
            EXPECT_EQ(host_calls, 1);
        }
    }
}

TEST(Interposer, OtherInterfacesReachTheSystem)
{
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.name);
        host_calls = 0;
        ifreq ifr = br0_request();
        strncpy(ifr.ifr_name, "br00", sizeof ifr.ifr_name - 1);
        errno = 0;
        EXPECT_EQ(e.call(-1, SIOCDEVPRIVATE, &ifr), -1);
        // The system's answer: EBADF for descriptor -1 (qemu-user, which
        // carries no SIOCDEVPRIVATE, answers ENOSYS).
        EXPECT_TRUE(errno == EBADF || errno == ENOSYS) << errno;
        EXPECT_EQ(host_calls, 0);
    }
}

} // namespace

int xpon_host::handle_request(int, ifreq*)
{
    host_calls++;
    errno = host_errno;
    return host_result;
}
