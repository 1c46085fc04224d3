/* SPDX-License-Identifier: MIT */
// The files that the service writes where its caller says (--state, --log,
// --pidfile): each reached through its folder, opened once at start and
// checked from / down, so that no one but root and the service's user
// decides where they go, not even by moving the folder later and putting
// another (or a link to one) in its place; and opened only if they are
// regular files of the service's own user, or created as such, so that a
// FIFO does not hold the service in open() and another user's file or a
// link does not receive its lines.
#pragma once

#include <sys/types.h>

#include "text.h"

namespace xpond {

// Opens the folder that holds path, for the service's files there to be
// opened, renamed and removed through it (openat, renameat, unlinkat).
// Every folder on the way from / (the current folder's for a relative
// path), and every symbolic link met, followed, must be root's or the
// service's user's; no folder may be writable by others, nor by its group
// unless that is the service's group, except where it is sticky (as /tmp:
// there no one moves or removes what is not theirs).  The descriptor
// (close-on-exec, read-only), or -1 with error (empty before, and left so
// on success) set: "log file /srv/x/log refused: the folder /srv/x belongs
// to neither root nor this service's user (mode 0755, uid 1001, gid 1001)";
// what names the file in that message.
int open_folder(const char* path, const char* what, message* error);

// The name of path's file in its folder: what follows the last slash.
const char* base_name(const char* path);

// Opens path's file in its folder *folder (opened there by open_folder
// first when it is -1) for writing, never blocking and never following a
// symbolic link: appended to when append, else emptied once it is found to
// be one of the service's own; created with mode when there is none.  The
// descriptor (close-on-exec, blocking), or -1 with error set ("log file
// PATH refused: it is a FIFO, not a regular file").
int open_own_file(int* folder, const char* path, const char* what, bool append, mode_t mode, message* error);

} // namespace xpond
