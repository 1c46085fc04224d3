// SPDX-License-Identifier: MIT
// In-process copies and clock for the stand-in's hosts.
#include <string.h>
#include <time.h>

#include "host.h"

namespace standin {
namespace {

int copy_in(void*, void* dst, uint64_t src, size_t n)
{
    if (src == 0)
        return -IGMP_MODEL_EFAULT;
    memcpy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n);
    return 0;
}

int copy_out(void*, uint64_t dst, const void* src, size_t n)
{
    if (dst == 0)
        return -IGMP_MODEL_EFAULT;
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n);
    return 0;
}

uint32_t clock_now(void*) { return uptime_seconds(); }

} // namespace

const igmp_model_env memory_env = {nullptr, copy_in, copy_out, clock_now};

uint32_t uptime_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

} // namespace standin
