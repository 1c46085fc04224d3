/* SPDX-License-Identifier: MIT */
// Writing a whole buffer to a descriptor.
#pragma once

#include <stddef.h>

namespace xpon {

// Writes all n bytes, again after EINTR and after short writes.  false
// with errno set when a write fails (EIO when one writes nothing).
bool write_all(int fd, const void* data, size_t n);

} // namespace xpon
