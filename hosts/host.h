/* SPDX-License-Identifier: MIT */
// Pieces shared by the in-process hosts of the module stand-in.
#pragma once

#include <net/if.h>
#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"

namespace xpon_host {

// Answers one SIOCDEVPRIVATE request addressed to "br0" like the kernel's
// ioctl would: 0 or more, or -1 with errno set.  Each host defines it.
int handle_request(int fd, ifreq* ifr);

// The request block behind ifr_data, read with the caller's native layout.
igmp_model_request read_request(const ifreq* ifr);

// Blocks copied with checked_copy in this process's memory; uptime on the
// clock of /proc/uptime.  ctx is unused.
extern const igmp_model_env memory_env;
uint32_t uptime_seconds();

// Copies n bytes from src to dst, one of them a caller's address that may
// not be mapped (dst when into_caller, else src): 0, or -EFAULT as the
// kernel's copies answer (then dst may hold part of the bytes).  By the
// kernel (process_vm_readv or _writev, else through a pipe), so that it
// checks the address; errno is kept.
int checked_copy(void* dst, const void* src, size_t n, bool into_caller);

// An answer (0 or more, or a negative errno of this system) in ioctl's
// convention: the answer itself, or -1 with errno set.
int to_ioctl_result(int rc);

// The model's answer with its errno in this system's numbers
// (module/igmp_model_errno.h: MIPS numbers EOPNOTSUPP 122, the model 95).
int model_errno(int rc);

} // namespace xpon_host
