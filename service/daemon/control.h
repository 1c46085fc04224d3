/* SPDX-License-Identifier: MIT */
// The service's control side, run from the shell: what the network and the
// hardware do to the module (joins, leaves, counters, the ONU type), and the
// whole state as JSON.  Each command is one or more frames to a running
// service; the exit status is 0, or 1 with the reason on standard error.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "igmp_model.h"
#include "wire.h"

namespace standin::control {

// One connection to the service.
class connection {
public:
    explicit connection(const std::string& path);
    ~connection();
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& error() const { return error_; }

    // Sends one frame; rc and payload of the answer, or false with error().
    bool call(uint16_t op, const void* body, size_t len, int* rc, std::vector<unsigned char>* payload);

private:
    int fd_ = -1;
    std::string error_;
};

// Sends one frame whose answer carries nothing; what names it in a refusal.
int send(const std::string& path, uint16_t op, const void* body, size_t len, const char* what);

// Prints the whole state as JSON (indented unless compact).
int dump(const std::string& path, bool compact);

// Prints the service's request counts as JSON.
int stats(const std::string& path);

} // namespace standin::control
