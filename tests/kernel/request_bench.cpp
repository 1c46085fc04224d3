// SPDX-License-Identifier: MIT
// The cost of one request through the reference module against the
// kernel's own cheapest ioctl on the same device: igmp_get_val on br0
// against SIOCGIFFLAGS on br0, alternated round by round in one run so that
// both see the same machine.  Prints the per-call times and the minimum and
// median ratio; asserts nothing (vm-test.sh runs it in the VMs).
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <vector>

#include "igmp_proto.h"
#include "xpon_igmp.h"

namespace {

double now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e9 + t.tv_nsec;
}

template <class Fn> double per_call_ns(int calls, Fn&& fn)
{
    double t0 = now_ns();
    for (int i = 0; i < calls; i++)
        fn();
    return (now_ns() - t0) / calls;
}

struct Figures {
    double min, median;
};

Figures figures(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

} // namespace

int main(int argc, char** argv)
{
    int rounds = argc > 1 ? atoi(argv[1]) : 31;
    int calls = argc > 2 ? atoi(argv[2]) : 500;
    // Both on the library's own socket.
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, IGMP_IFNAME, sizeof ifr.ifr_name - 1);
    if (igmp_init() != 0 || ioctl(igmp_socket_fd, SIOCGIFFLAGS, &ifr) != 0) {
        perror("request_bench: no " IGMP_IFNAME);
        return 1;
    }
    const int fd = igmp_socket_fd;
    // A command early in the code space and one at its end.
    const struct {
        int code, index;
    } commands[] = {{IGMP_CMD_GET_ROBUST, 1}, {IGMP_CMD_GET_GROUP_NUM, 0}};
    for (const auto& c : commands) {
        const int code = c.code, index = c.index;
        volatile int sink = 0;
        std::vector<double> ours, theirs, ratio;
        for (int r = 0; r < rounds; r++) {
            double a, b;
            // Alternate which goes first, so that neither always runs warm.
            if (r % 2 == 0) {
                a = per_call_ns(calls, [&] { sink = igmp_get_val(code, index); });
                b = per_call_ns(calls, [&] { sink = ioctl(fd, SIOCGIFFLAGS, &ifr); });
            } else {
                b = per_call_ns(calls, [&] { sink = ioctl(fd, SIOCGIFFLAGS, &ifr); });
                a = per_call_ns(calls, [&] { sink = igmp_get_val(code, index); });
            }
            ours.push_back(a);
            theirs.push_back(b);
            ratio.push_back(a / b);
        }
        (void)sink;
        Figures o = figures(ours), t = figures(theirs), q = figures(ratio);
        printf("igmp_get_val(%d) %.0f ns, SIOCGIFFLAGS %.0f ns (medians of %d rounds of %d calls): "
               "ratio min %.2f median %.2f\n",
               code, o.median, t.median, rounds, calls, q.min, q.median);
    }
    return 0;
}
