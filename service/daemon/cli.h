/* SPDX-License-Identifier: MIT */
// xpon_igmpd's command line: what to run, read from argv without running
// anything, so that every command line can be checked on its own.  Strings
// of the invocation point into argv, which outlives it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "text.h"

namespace xpond::cli {

struct serve_options {
    const char* state = nullptr;   // --state FILE
    const char* log = nullptr;     // --log FILE
    bool syslog = false;           // --syslog
    const char* pidfile = nullptr; // --pidfile FILE
    bool detach = false;
    int ready_fd = -1; // --ready-fd N
    int lifeline = -1; // --exit-with-fd N
    bool verbose = false;
    const char* bridge = nullptr; // --bridge BR: the bridge agent
    static constexpr size_t max_ports = 8;
    const char* ports[max_ports] = {}; // --port N=IF, as given (the agent checks them)
    size_t n_ports = 0;
    const char* uplink = nullptr; // --uplink IF
};

enum class action {
    exit,  // print out and err, exit with status (2: a usage error)
    serve, // run the service
    send,  // send one control frame (op, body)
    dump,  // print the whole state
    stats, // print the request counts
};

struct invocation {
    action what = action::exit;
    int status = 0;
    text<8192> out;               // printed before anything runs: help, version
    message err;                  // and a usage error
    const char* socket = nullptr; // --socket, or null for the default
    serve_options serve;
    uint16_t op = 0;
    unsigned char body[64] = {};
    size_t body_len = 0;
    const char* name = ""; // of the control command, for its refusal
    bool compact = false;
};

// Reads argv.  A usage error is action::exit with status 2 and the reason,
// prefixed "xpon_igmpd: ", in err; --help and --version are action::exit
// with status 0 and their text in out.
invocation parse(int argc, const char* const* argv);

} // namespace xpond::cli
