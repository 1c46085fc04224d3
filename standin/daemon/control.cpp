// SPDX-License-Identifier: MIT
// The control side of the service.
#include "control.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <memory>

#include "address.h"
#include "state_file.h"

namespace standin::control {
namespace {

using json = nlohmann::ordered_json;

// Each command opens one connection to the service, makes its requests in turn and ends in an exit
// status: 0 when all went well, 1 after fail() has put the reason on standard error. Every request
// goes through connection::call(), which sends one frame and waits for its answer. A dump gathers
// the service's igmp_model piece by piece into a local copy, checks its table counts, asks for the
// statistics over the same connection and only then prints. Standard output therefore carries
// either a complete JSON document or nothing.
int fail(const std::string& what)
{
    fprintf(stderr, "xpon_igmpd: %s\n", what.c_str());
    return 1;
}

std::string address_text(const uint8_t a[16])
{
    char buf[xpon::address_text_size];
    return xpon::address_text(a, buf);
}

// state_json() pairs name i with param[i], so the order here decides what each number in the dump
// is called. A name left out still compiles: the later names shift by one and the last slot
// becomes a null pointer.
const char* const param_names[IGMP_MODEL_PARAMS] = {
    "igmp_version", "igmp_function", "immediate_leave", "upstream_tci", "upstream_tag_control",
    "downstream_tci", "downstream_tag_control", "upstream_rate", "robustness",
    "unauthorized_join_behaviour", "querier_ip", "query_interval", "last_member_query_interval",
    "query_max_response_time", "max_simultaneous_groups", "tag_strip", "port_flag",
    "max_multicast_bandwidth", "bandwidth_enforcement"};

// Matched by index with counter[], under the same rule as param_names.
const char* const counter_names[IGMP_MODEL_COUNTERS] = {"current_multicast_bandwidth", "join_messages",
                                                        "bandwidth_exceeded"};

// A template because static and dynamic entries are different types that share these fields. The
// keys stay in this order, as ordered_json keeps insertion order.
template <class Entry> json acl_row(const Entry& e)
{
    return {{"row_key", e.row_key},       {"attr_a", e.attr_a},
            {"attr_b", e.attr_b},         {"attr_c", e.attr_c},
            {"imputed_bw", e.imputed_bw}, {"source", address_text(e.src_addr)},
            {"dest_start", address_text(e.dst_start)}, {"dest_end", address_text(e.dst_end)}};
}

// Used by both the stats command and the dump's "service" section, so the two print the same keys.
json stats_json(const wire::stats_body& st)
{
    return {{"requests", st.requests}, {"rejected_frames", st.rejected},
            {"clients", st.clients}, {"refused_clients", st.refused}};
}

// The whole state as the dump prints it.
json state_json(const igmp_model& m, const wire::stats_body& st)
{
    json sys = {{"igmp_flag", m.sys.igmp_flag},     {"xpon_mode", m.sys.xpon_mode},
                {"onu_type", m.sys.onu_type},       {"xpon_debug", m.sys.xpon_debug},
                {"ds_bw_ctrl", m.sys.ds_bw_ctrl},   {"group_num", m.sys.group_num},
                {"care_version", m.sys.care_ver},   {"forwarding_mode", m.sys.fwd_mode},
                {"hw_clears", m.sys.hw_clears},     {"hw_drop_clears", m.sys.hw_drop_clears},
                {"hw_drop_last", m.sys.hw_drop_last}};
    // An explicit array prints as [] when nothing is added, where a default json value would print
    // as null.
    json ports = json::array();
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        const igmp_model_port& pt = m.port[p];
        json params = json::object(), counters = json::object();
        for (int i = 0; i < IGMP_MODEL_PARAMS; i++)
            params[param_names[i]] = pt.param[i];
        for (int i = 0; i < IGMP_MODEL_COUNTERS; i++)
            counters[counter_names[i]] = pt.counter[i];
        json subs = json::array(), dyn = json::array(), sta = json::array(), vlans = json::array();
        // The tables have a fixed capacity and only the first n entries are in use. The counts are
        // used as they stand, so the caller must have passed the model through counts_valid()
        // first, as dump() does.
        for (uint32_t i = 0; i < pt.n_subs; i++)
            subs.push_back({{"group", address_text(pt.subs[i].group)}, {"client", address_text(pt.subs[i].client)}});
        for (uint32_t i = 0; i < pt.n_dyn; i++) {
            const igmp_dyn_entry& e = pt.dyn[i];
            // The preview fields are added after the shared ones, so a dynamic row begins just
            // like a static one.
            json row = acl_row(e);
            row["preview_length"] = e.preview_length;
            row["preview_repeat_time"] = e.preview_repeat_time;
            row["preview_repeat_count"] = e.preview_repeat_count;
            row["preview_reset_time"] = e.preview_reset_time;
            dyn.push_back(row);
        }
        for (uint32_t i = 0; i < pt.n_sta; i++)
            sta.push_back(acl_row(pt.sta[i]));
        for (uint32_t i = 0; i < pt.n_vlan; i++)
            vlans.push_back({{"vid", pt.vlan[i].vid}, {"switch_vid", pt.vlan[i].switch_vid}});
        // Ports are stored from index 0 but shown by number: index 0 prints as
        // IGMP_MODEL_FIRST_PORT.
        ports.push_back({{"port", IGMP_MODEL_FIRST_PORT + p},
                         {"params", params},
                         {"counters", counters},
                         {"portvlan_flag", pt.portvlan_flag},
                         {"mulvlan_flag", pt.mulvlan_flag},
                         {"subscriptions", subs},
                         {"dynamic_acl", dyn},
                         {"static_acl", sta},
                         {"vlans", vlans}});
    }
    json mulvlans = json::array();
    for (uint32_t i = 0; i < m.n_mulvlan; i++)
        mulvlans.push_back(m.mulvlan[i]);
    json fwd = json::array();
    for (uint32_t i = 0; i < m.n_fwd; i++) {
        const igmp_fwd_entry& e = m.fwd[i];
        fwd.push_back({{"key_a", e.key_a},
                       {"key_b", e.key_b},
                       {"vlan", e.vlan_id},
                       {"group", address_text(e.group_addr)},
                       {"source", address_text(e.source_addr)},
                       {"extra_word", e.extra_word},
                       {"client", address_text(e.client_addr)},
                       {"join_time", e.join_time}});
    }
    return {{"system", sys},
            {"ports", ports},
            {"multicast_vlans", mulvlans},
            {"forwarding", fwd},
            {"service", stats_json(st)}};
}

// False can mean two things: the call failed and c.error() says why, or an answer came with a
// negative rc or the wrong size and c.error() is empty. Callers supply their own text for the
// second case.
bool fetch_stats(connection& c, wire::stats_body* st)
{
    int rc = 0;
    std::vector<unsigned char> payload;
    if (!c.call(wire::op_stats, nullptr, 0, &rc, &payload) || rc < 0 || payload.size() != sizeof *st)
        return false;
    memcpy(st, payload.data(), sizeof *st);
    return true;
}

} // namespace

connection::connection(const std::string& path)
{
    const char* why = "";
    // On failure the result is a negative errno, kept in fd_, which is why the message uses
    // strerror(-fd_).
    fd_ = wire::connect_service(path.c_str(), &why);
    if (fd_ < 0)
        error_ = std::string(why) + " at " + path + ": " + strerror(-fd_);
}

connection::~connection()
{
    if (fd_ >= 0)
        close(fd_);
}

// True means only that a well-formed answer arrived. The service's own verdict is in *rc and may
// still be negative, so callers have to check both.
bool connection::call(uint16_t op, const void* body, size_t len, int* rc, std::vector<unsigned char>* payload)
{
    unsigned char frame[wire::max_request];
    size_t n = wire::build_frame(frame, sizeof frame, op, body, len);
    if (n == 0) {
        error_ = "a frame too long for the service";
        return false;
    }
    // The leading :: picks the socket call over this namespace's send(). With MSG_NOSIGNAL a
    // service that has gone away gives an error here instead of killing the process with SIGPIPE.
    if (::send(fd_, frame, n, MSG_NOSIGNAL) < 0) {
        error_ = std::string("send: ") + strerror(errno);
        return false;
    }
    std::vector<unsigned char> in(wire::max_reply);
    // The service's socket is SOCK_SEQPACKET, so one recv takes one whole answer and no reassembly
    // is needed. Zero means that the service closed the connection.
    ssize_t got = recv(fd_, in.data(), in.size(), 0);
    wire::answer a;
    if (got <= 0) {
        error_ = "no answer from the service";
        return false;
    }
    if (!wire::check_reply(in.data(), static_cast<size_t>(got), op, &a)) {
        error_ = "a malformed answer from the service";
        return false;
    }
    *rc = a.rc;
    if (payload != nullptr)
        payload->assign(a.payload, a.payload + a.payload_len);
    return true;
}

int send(const std::string& path, uint16_t op, const void* body, size_t len, const char* what)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    int rc = 0;
    if (!c.call(op, body, len, &rc, nullptr))
        return fail(c.error());
    // A negative rc is an errno from the service: -EINVAL is reported as "refused" with the text
    // for EINVAL. Zero and positive values count as success.
    if (rc < 0)
        return fail(std::string(what) + " refused: " + strerror(-rc));
    return 0;
}

int dump(const std::string& path, bool compact)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    auto m = std::make_unique<igmp_model>();
    auto* bytes = reinterpret_cast<unsigned char*>(m.get());
    // The service chooses how much each piece holds, and the offset advances by what arrived. If a
    // model of 100 bytes came in pieces of 40, the offsets asked for would be 0, 40 and 80, the
    // last piece holding 20.
    for (uint32_t off = 0; off < sizeof(igmp_model);) {
        wire::dump_body d = {off, 0};
        int rc = 0;
        std::vector<unsigned char> piece;
        if (!c.call(wire::op_dump, &d, sizeof d, &rc, &piece))
            return fail(c.error());
        // Each answer gives the full size of the service's model in rc. The bytes are laid over
        // this build's struct, so they mean something only if both sizes agree.
        if (rc != static_cast<int>(sizeof(igmp_model)))
            return fail("the service keeps a state of another build (" + std::to_string(rc) + " bytes)");
        // An empty piece would repeat the same offset forever, and one longer than the remainder
        // would be copied past the end of the model. The subtraction cannot wrap, because the loop
        // runs only while off is below the size.
        if (piece.empty() || piece.size() > sizeof(igmp_model) - off)
            return fail("a malformed dump from the service");
        memcpy(bytes + off, piece.data(), piece.size());
        off += static_cast<uint32_t>(piece.size());
    }
    // The counts came over the socket, and state_json() uses them as loop bounds over fixed
    // arrays.
    if (!state::counts_valid(*m))
        return fail("a malformed dump from the service");
    wire::stats_body st{};
    if (!fetch_stats(c, &st))
        return fail(c.error().empty() ? "no stats from the service" : c.error());
    // An indent of -1 puts the whole document on one line; 2 spreads it over indented lines.
    printf("%s\n", state_json(*m, st).dump(compact ? -1 : 2).c_str());
    return 0;
}

int stats(const std::string& path)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    wire::stats_body st{};
    if (!fetch_stats(c, &st))
        return fail(c.error().empty() ? "no stats from the service" : c.error());
    printf("%s\n", stats_json(st).dump().c_str());
    return 0;
}

} // namespace standin::control
