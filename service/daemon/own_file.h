/* SPDX-License-Identifier: MIT */
// The files that the service writes where its caller says (--log,
// --pidfile): opened only if they are regular files of the service's own
// user, or created as such, so that a FIFO does not hold the service in
// open() and another user's file or a link does not receive its lines.
#pragma once

#include <sys/types.h>

#include "text.h"

namespace xpond {

// Opens path for writing, never blocking and never following a symbolic
// link: appended to when append, else emptied once it is found to be one
// of the service's own; created with mode when there is none.  The
// descriptor (close-on-exec, blocking), or -1 with error set
// ("log file PATH refused: it is a FIFO, not a regular file"); what names
// the file in that message.
int open_own_file(const char* path, const char* what, bool append, mode_t mode, message* error);

} // namespace xpond
