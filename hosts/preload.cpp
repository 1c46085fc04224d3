// SPDX-License-Identifier: MIT
// Host of the stand-in for any program: preload the shared object built from
// this file and the library's requests reach one module state in the process.
#include <mutex>

#include "host.h"

namespace {

constinit std::mutex lock;
constinit igmp_model state{};
constinit bool ready = false;

} // namespace

int xpon_host::handle_request(int, ifreq* ifr)
{
    igmp_model_request req = read_request(ifr);
    std::lock_guard<std::mutex> guard(lock);
    if (!ready) {
        igmp_model_reset(&state);
        ready = true;
    }
    return to_ioctl_result(model_errno(igmp_model_handle(&state, &memory_env, &req)));
}
