/* SPDX-License-Identifier: MIT */
// What the service does for systemd, without libsystemd: readiness and
// stopping told over the datagram socket in $NOTIFY_SOCKET (a path, or an
// abstract address written with a leading '@'), and the listening socket
// that a .socket unit passes (LISTEN_PID, LISTEN_FDS, descriptor 3).
// Outside systemd neither variable is set and both do nothing.
#pragma once

#include "text.h"

namespace xpond::systemd {

// The first passed descriptor.
inline constexpr int listen_fds_start = 3;

// Sends state ("READY=1", "STOPPING=1", ...) to $NOTIFY_SOCKET: true when
// it was sent or no socket is set; false with why.
bool notify(const char* state, message* why);

// The listening socket passed to this process: -1 when none was (no
// LISTEN_FDS, or one meant for another process), the descriptor (made
// close-on-exec and non-blocking), or -2 with why when what was passed is
// not exactly one listening Unix SOCK_SEQPACKET socket.  Unsets LISTEN_PID,
// LISTEN_FDS and LISTEN_FDNAMES, so that nothing started later takes them.
int listen_socket(message* why);

} // namespace xpond::systemd
