/* SPDX-License-Identifier: MIT */
// xpon_igmpd's command line: what to run, read from argv without running
// anything, so that every command line can be checked on its own.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace standin::cli {

struct serve_options {
    std::string state;   // --state FILE
    std::string log;     // --log FILE
    bool syslog = false; // --syslog
    std::string pidfile; // --pidfile FILE
    bool detach = false;
    int ready_fd = -1;  // --ready-fd N
    int lifeline = -1;  // --exit-with-fd N
    bool verbose = false;
    std::string bridge;              // --bridge BR: the bridge agent
    std::vector<std::string> ports;  // --port N=IF
    std::string uplink;              // --uplink IF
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
    std::string out, err; // printed before anything runs (help, version, usage errors)
    std::string socket;   // --socket, or empty for the default
    serve_options serve;
    uint16_t op = 0;
    std::vector<unsigned char> body;
    std::string name; // of the control command, for its refusal
    bool compact = false;
};

// Reads argv.  A usage error is action::exit with status 2 and the reason,
// prefixed "xpon_igmpd: ", in err; --help and --version are action::exit
// with status 0 and their text in out.
invocation parse(int argc, const char* const* argv);

} // namespace standin::cli
