// SPDX-License-Identifier: MIT
// Loops whose instructions bench/request_cost.sh counts one at a time under
// qemu-user, against an ioctl that does nothing (ioctl_stub.c):
//   request_cost LOOP N
// LOOP: lib_get bare_get lib_set bare_set port_set facade_set.  The two
// transports are measured beside the hand-written yardstick
// (bare_transport.cpp), a per-port setter and a facade setter beside the
// transport.  It also counts the allocations made inside the loop.
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "bare_transport.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

static unsigned long allocations;

extern "C" void* malloc(size_t n)
{
    allocations++;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m)
{
    allocations++;
    return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n)
{
    allocations++;
    return __libc_realloc(p, n);
}

namespace {

// Each call once before the loops: the first call of a function through
// its dynamic symbol is bound then, not inside a loop.
int warm_up()
{
    return igmp_get_val(IGMP_CMD_GET_ROBUST, 1) + bare_get_val(IGMP_CMD_GET_ROBUST, 1) +
           igmp_set_val(IGMP_CMD_SET_ROBUST, 1, 2) + bare_set_val(IGMP_CMD_SET_ROBUST, 1, 2) +
           igmp_set_robust(1, 2) + igmpONUSetRobustness(1, 2);
}

} // namespace

#define LOOP(name, body)                                 \
    extern "C" __attribute__((noinline)) int name(int n) \
    {                                                    \
        int sum = 0;                                     \
        for (int i = 0; i < n; i++)                      \
            sum += body;                                 \
        return sum;                                      \
    }

LOOP(loop_lib_get, igmp_get_val(IGMP_CMD_GET_ROBUST, 1))
LOOP(loop_bare_get, bare_get_val(IGMP_CMD_GET_ROBUST, 1))
LOOP(loop_lib_set, igmp_set_val(IGMP_CMD_SET_ROBUST, 1, 2))
LOOP(loop_bare_set, bare_set_val(IGMP_CMD_SET_ROBUST, 1, 2))
LOOP(loop_port_set, igmp_set_robust(1, 2))
LOOP(loop_facade_set, igmpONUSetRobustness(1, 2))
#undef LOOP

int main(int argc, char** argv)
{
    struct Loop {
        const char* name;
        int (*run)(int);
    };
    const Loop loops[] = {{"lib_get", loop_lib_get},   {"bare_get", loop_bare_get}, {"lib_set", loop_lib_set},
                          {"bare_set", loop_bare_set}, {"port_set", loop_port_set}, {"facade_set", loop_facade_set}};
    if (argc != 3) {
        fprintf(stderr, "usage: request_cost lib_get|bare_get|lib_set|bare_set|port_set|facade_set N\n");
        return 2;
    }
    std::string_view wanted = argv[1];
    int n = atoi(argv[2]);
    if (warm_up() != 0)
        return 1;
    for (const Loop& loop : loops) {
        if (wanted != loop.name)
            continue;
        unsigned long before = allocations;
        loop.run(n);
        printf("%s: %d requests, %lu allocations\n", loop.name, n, allocations - before);
        return 0;
    }
    return 2;
}
