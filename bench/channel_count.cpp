// SPDX-License-Identifier: MIT
// Loops that callgrind counts one at a time (bench/run.sh):
//   channel_count LOOP N     LOOP: lib_get bare_get lib_set bare_set
// It also counts the allocations made inside the loop.
#include <stdio.h>
#include <stdlib.h>

#include <string_view>

#include "bare_request.h"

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

#define LOOP(name, body)                                 \
    extern "C" __attribute__((noinline)) int name(int n) \
    {                                                    \
        int sum = 0;                                     \
        for (int i = 0; i < n; i++)                      \
            sum += body;                                 \
        return sum;                                      \
    }

LOOP(loop_lib_get, igmp_get_val(IGMP_CMD_GET_ROBUST, 1))
LOOP(loop_bare_get, bare_get(igmp_socket_fd, IGMP_CMD_GET_ROBUST, 1))
LOOP(loop_lib_set, igmp_set_val(IGMP_CMD_SET_ROBUST, 1, 2))
LOOP(loop_bare_set, bare_set(igmp_socket_fd, IGMP_CMD_SET_ROBUST, 1, 2))

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: channel_count lib_get|bare_get|lib_set|bare_set N\n");
        return 2;
    }
    std::string_view loop = argv[1];
    int n = atoi(argv[2]);
    if (igmp_init() < 0)
        return 1;
    igmp_get_val(IGMP_CMD_GET_ROBUST, 1); // the stand-in sets itself up
    unsigned long before = allocations;
    if (loop == "lib_get")
        loop_lib_get(n);
    else if (loop == "bare_get")
        loop_bare_get(n);
    else if (loop == "lib_set")
        loop_lib_set(n);
    else if (loop == "bare_set")
        loop_bare_set(n);
    else
        return 2;
    printf("%s: %d requests, %lu allocations\n", argv[1], n, allocations - before);
    return 0;
}
