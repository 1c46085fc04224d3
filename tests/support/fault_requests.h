/* SPDX-License-Identifier: MIT */
// Requests whose value address the kernel's module cannot reach (not
// mapped, or not writable where the answer goes): each must fail with
// EFAULT, as copy_from_user and copy_to_user make it, and crash nothing.
// For the probes that run against a stand-in.
#pragma once

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/mman.h>

#include "igmp_proto.h"

// send(command, index, value) makes one request: its ioctl result, errno set.
// 0 when every request failed with EFAULT, else 1 (said on standard error).
template <class Send> int check_fault_requests(const char* who, Send send)
{
    void* read_only = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (read_only == MAP_FAILED) {
        fprintf(stderr, "%s: mmap failed\n", who);
        return 1;
    }
    const intptr_t unmapped = static_cast<intptr_t>(0xdead0000u);
    const struct {
        const char* what;
        int command;
        int index;
        intptr_t value;
    } cases[] = {
        {"a value read into an unmapped address", IGMP_CMD_GET_ROBUST, 2, unmapped},
        {"a value read into a read-only page", IGMP_CMD_GET_ROBUST, 2, reinterpret_cast<intptr_t>(read_only)},
        {"a block in from an unmapped address", IGMP_CMD_ADD_DYN, 1, unmapped},
        {"a block in and out at an unmapped address", IGMP_CMD_GET_DYN, 1, unmapped},
    };
    int failed = 0;
    for (const auto& c : cases) {
        errno = 0;
        int rc = send(c.command, c.index, c.value);
        if (rc != -1 || errno != EFAULT) {
            fprintf(stderr, "%s: %s: %d, errno %d, not -1 and EFAULT\n", who, c.what, rc, errno);
            failed = 1;
        }
    }
    munmap(read_only, 4096);
    return failed;
}
