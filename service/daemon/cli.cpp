// SPDX-License-Identifier: MIT
// xpon_igmpd's command line (CLI11).
#include "cli.h"

#include <string.h>

#include <CLI/CLI.hpp>

#include <map>
#include <sstream>

#include "address.h"
#include "igmp_model.h"
#include "wire.h"

namespace standin::cli {
namespace {

constexpr const char* program = "xpon_igmpd";
constexpr const char* version_text = "xpon_igmpd 1.0.0";

// CLI11 validator of addresses in text form.
struct address_validator : CLI::Validator {
    address_validator()
    {
        name_ = "ADDRESS";
        func_ = [](const std::string& s) {
            uint8_t a[16];
            return xpon::parse_address(s.c_str(), a) ? std::string() : "not an IPv4 or IPv6 address: " + s;
        };
    }
};

template <class Body> void put_body(invocation& inv, uint16_t op, const Body& b, const char* name)
{
    inv.what = action::send;
    inv.op = op;
    inv.body.resize(sizeof b);
    memcpy(inv.body.data(), &b, sizeof b);
    inv.name = name;
}

} // namespace

invocation parse(int argc, const char* const* argv)
{
    invocation inv;
    CLI::App app{"The IGMP snooping module stand-in as a service for every process of the machine.\n"
                 "Programs reach it with LD_PRELOAD=libxpon_igmp_service.so.",
                 program};
    app.require_subcommand(1);
    app.set_version_flag("--version", version_text);
    app.add_option("-s,--socket", inv.socket,
                   "Unix socket of the service (default: $XPON_IGMP_SOCKET, else xpon_igmp.sock in "
                   "$XDG_RUNTIME_DIR, else in ${TMPDIR:-/tmp}/xpon_igmp-UID)");

    serve_options& so = inv.serve;
    auto* serve_cmd = app.add_subcommand("serve", "Run the service");
    serve_cmd->add_option("--state", so.state, "Keep the state in this file across restarts");
    auto* log_opt = serve_cmd->add_option("--log", so.log, "Append the log to this file (SIGHUP reopens it)");
    serve_cmd->add_flag("--syslog", so.syslog, "Log to syslog")->excludes(log_opt);
    serve_cmd->add_option("--pidfile", so.pidfile, "Write the service's pid to this file while it runs");
    serve_cmd->add_flag("--detach", so.detach,
                        "Run in the background, its standard streams away from the caller's (the log goes to "
                        "--log FILE, else to syslog); print its pid once it listens");
    serve_cmd->add_option("--ready-fd", so.ready_fd, "Write a line to this descriptor once listening")
        ->check(CLI::NonNegativeNumber);
    serve_cmd->add_option("--exit-with-fd", so.lifeline,
                          "Stop when this descriptor reaches its end (its writer is gone)")
        ->check(CLI::NonNegativeNumber);
    serve_cmd->add_flag("-v,--verbose", so.verbose, "Log every request");
    serve_cmd->add_option("--bridge", so.bridge, "Snoop for this Linux bridge's ports (the bridge agent)");
    serve_cmd->add_option("--port", so.ports, "A user port of the bridge: N=INTERFACE, N from 1 to 4");
    serve_cmd->add_option("--uplink", so.uplink, "The bridge's port to the router");

    const address_validator address;
    struct membership_opts {
        int port = 0, vlan = 0;
        unsigned ago = 0;
        std::string group, source = "0.0.0.0", client;
    } mem;
    auto membership = [&](CLI::App* cmd, bool join) {
        cmd->add_option("--port", mem.port, "User port")->required()->check(CLI::Range(1, IGMP_MODEL_PORTS));
        cmd->add_option("--vlan", mem.vlan, "VLAN id")->required()->check(CLI::Range(0, 4095));
        cmd->add_option("--group", mem.group, "Multicast group address")->required()->check(address);
        cmd->add_option("--source", mem.source, "Source address (default 0.0.0.0, any)")->check(address);
        cmd->add_option("--client", mem.client, "Address of the client")->required()->check(address);
        if (join)
            cmd->add_option("--ago", mem.ago, "The join happened this many seconds ago");
    };
    auto* join_cmd = app.add_subcommand("join", "Simulate a client joining a group");
    membership(join_cmd, true);
    auto* leave_cmd = app.add_subcommand("leave", "Simulate a client leaving a group");
    membership(leave_cmd, false);

    auto* counter_cmd = app.add_subcommand("counter", "Set a counter of a port");
    int counter_port = 0;
    std::string counter_name;
    uint32_t counter_value = 0;
    const std::map<std::string, int> counters = {{"current-multicast-bandwidth", IGMP_MODEL_CURR_MCAST_BW},
                                                 {"join-messages", IGMP_MODEL_JOIN_MSG},
                                                 {"bandwidth-exceeded", IGMP_MODEL_BW_EXCEEDED}};
    counter_cmd->add_option("--port", counter_port, "User port")->required()->check(CLI::Range(1, IGMP_MODEL_PORTS));
    counter_cmd->add_option("name", counter_name, "current-multicast-bandwidth, join-messages or bandwidth-exceeded")
        ->required()
        ->check(CLI::IsMember({"current-multicast-bandwidth", "join-messages", "bandwidth-exceeded"}));
    counter_cmd->add_option("value", counter_value, "Value, 0 to 4294967295")->required();

    auto* onu_cmd = app.add_subcommand("onu-type", "Set the ONU type that the module reports");
    int32_t onu_type = 0;
    onu_cmd->add_option("type", onu_type, "ONU type")->required();

    auto* dump_cmd = app.add_subcommand("dump", "Print the whole module state as JSON");
    dump_cmd->add_flag("--compact", inv.compact, "One line");
    auto* stats_cmd = app.add_subcommand("stats", "Print the service's request counts as JSON");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        inv.what = action::exit;
        if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) { // --help, --version
            std::ostringstream out, err;
            inv.status = app.exit(e, out, err);
            inv.out = out.str();
            inv.err = err.str();
        } else {
            inv.status = 2;
            inv.err = std::string(program) + ": " + e.what() + "\nRun with --help for more information.\n";
        }
        return inv;
    }

    if (serve_cmd->parsed()) {
        inv.what = action::serve;
    } else if (join_cmd->parsed() || leave_cmd->parsed()) {
        wire::membership_body b{};
        b.port = mem.port;
        b.vlan = mem.vlan;
        b.ago = mem.ago;
        xpon::parse_address(mem.group.c_str(), b.group);
        xpon::parse_address(mem.source.c_str(), b.source);
        xpon::parse_address(mem.client.c_str(), b.client);
        bool join = join_cmd->parsed();
        put_body(inv, join ? wire::op_join : wire::op_leave, b, join ? "join" : "leave");
    } else if (counter_cmd->parsed()) {
        wire::counter_body b = {counter_port, counters.at(counter_name), counter_value, 0};
        put_body(inv, wire::op_counter, b, "counter");
    } else if (onu_cmd->parsed()) {
        wire::onu_type_body b = {onu_type, 0};
        put_body(inv, wire::op_onu_type, b, "ONU type");
    } else if (dump_cmd->parsed()) {
        inv.what = action::dump;
    } else if (stats_cmd->parsed()) {
        inv.what = action::stats;
    } else {
        inv.status = 1;
    }
    return inv;
}

} // namespace standin::cli
