// SPDX-License-Identifier: MIT
// The request block as the calling program laid it out, and the model's
// answer in this system's errno numbers and ioctl's convention, for every
// in-process host.
#include <errno.h>
#include <string.h>

#include "host.h"
#include "igmp_model_errno.h"
#include "xpon_igmp.h"

namespace xpon_host {

igmp_model_request read_request(const ifreq* ifr)
{
    igmp_req req;
    memcpy(&req, ifr->ifr_data, sizeof req);
    return {req.type, req.command, req.index, static_cast<uint64_t>(static_cast<uintptr_t>(req.value))};
}

int model_errno(int rc) { return igmp_model_errno(rc); }

int to_ioctl_result(int rc)
{
    if (rc < 0) {
        errno = -rc;
        return -1;
    }
    return rc;
}

} // namespace xpon_host
