/* SPDX-License-Identifier: MIT */
// Test host of the module stand-in: the model in the test process itself,
// reached through the interposed ioctl and socket, with a log of every
// request received and fault injection.
#pragma once

#include <errno.h>
#include <stddef.h>
#include <stdint.h>

#include <array>
#include <vector>

#include "igmp_model.h"

namespace xpon_host::test {

struct Request {
    int fd = -1;
    std::array<uint8_t, 16> ifname{}; // ifr_name of the request
    igmp_model_request req{};
    std::vector<uint8_t> block; // the bytes the module copied in, if any
    int result = 0;             // what ioctl returned
    int error = 0;              // errno when result is negative
};

// Fresh model state, empty log, no faults, socket counters at 0.
void reset();

// The state the requests act on (tests may fill or inspect it directly).
igmp_model& model();

// Every request that reached the module since the last reset, in order.
std::vector<Request> requests();
// The command codes of requests(), for short assertions.
std::vector<int> commands();

// The next n requests of command (0: of any command) fail with err.
void fail_next(int command, int n = 1, int err = EIO);
// The next request of command is handled, then answers this positive result.
void answer_positive(int command, int result);
// The next request of command does not reach the model: these bytes are
// written at its value address instead and ioctl returns result.
void plant_reply(int command, std::vector<uint8_t> bytes, int result = 0);

// A request beyond the first n since the last reset ends the test program
// with a message: a walk that would not stop fails its test at once.
void abort_after(size_t n);

// The next n socket() calls fail with err.
void fail_sockets(int n, int err = EMFILE);
// socket() calls seen, and how many of them opened a descriptor.
int socket_calls();
int sockets_opened();

} // namespace xpon_host::test
