/* SPDX-License-Identifier: MIT */
// The service's control side, run from the shell: what the network and the
// hardware do to the module (joins, leaves, counters, the ONU type), and the
// whole state as JSON.  Each command is one or more frames to a running
// service; the exit status is 0, or 1 with the reason on standard error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"
#include "text.h"
#include "wire.h"

namespace xpond::control {

// One connection to the service.
class connection {
public:
    explicit connection(const char* path);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const char* error() const { return error_.c_str(); }

    // Sends one frame; rc and the payload of the answer (at most cap bytes
    // into payload, its length in *got; payload may be null when cap is 0),
    // or false with error().
    bool call(uint16_t op, const void* body, size_t len, int* rc, void* payload, size_t cap, size_t* got);

private:
    int fd_ = -1;
    message error_;
};

// Sends one frame whose answer carries nothing; what names it in a refusal.
int send(const char* path, uint16_t op, const void* body, size_t len, const char* what);

// Prints the whole state as JSON (indented unless compact).
int dump(const char* path, bool compact);

// Prints the service's request counts, and the bridge agent's counters, as
// JSON.
int stats(const char* path);

} // namespace xpond::control
