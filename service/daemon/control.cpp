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

#include "schema.h"
#include "state_file.h"

namespace standin::control {
namespace {

using json = nlohmann::ordered_json;

int fail(const std::string& what)
{
    fprintf(stderr, "xpon_igmpd: %s\n", what.c_str());
    return 1;
}

namespace sc = xpon::schema;

// A number-like field's value in JSON: a number, or the text the name table
// gives it (an IPv4 word's address, an enumeration's word).
json word_json(sc::field f, int32_t w)
{
    sc::shown s = sc::show_word(f, w, false);
    return s.is_text ? json(s.text) : json(s.number);
}

// One record of the name table's fields, its values given in the record's
// order as igmpctl gives them: the same keys and the same forms.
class record {
public:
    explicit record(sc::field_list fields) : fields_(fields) {}
    record& word(int64_t w)
    {
        sc::field f = next();
        obj_[sc::info(f).key] = word_json(f, static_cast<int32_t>(w));
        return *this;
    }
    record& address(const uint8_t a[16])
    {
        sc::field f = next();
        sc::shown s;
        if (sc::show_address(f, a, &s))
            obj_[sc::info(f).key] = s.text;
        return *this;
    }
    record& absent()
    {
        next();
        return *this;
    }
    json done() { return std::move(obj_); }

private:
    sc::field next() { return fields_[at_++]; }
    sc::field_list fields_;
    size_t at_ = 0;
    json obj_ = json::object();
};

// A port's field: the word of the model that its command reads (the model
// finds it by the code), the port itself, or 0 when it has none.
int32_t port_word(const igmp_model& m, int port, sc::field f)
{
    int32_t w = 0;
    if (f == sc::port)
        return port;
    igmp_model_word(&m, sc::info(f).code, port, &w);
    return w;
}

// The system's fields that the model keeps (by their command; fast-leave is
// port 1's immediate-leave, and fast-leave-ability the library's own).
bool system_word(const igmp_model& m, sc::field f, int32_t* out)
{
    return sc::info(f).code != 0 && igmp_model_word(&m, sc::info(f).code, 0, out) == 0;
}

template <class Entry> record acl_row(int port, int list, const Entry& e)
{
    record r(sc::acl_record);
    r.word(port).word(list).word(e.row_key).word(e.attr_a).word(e.attr_b).word(e.attr_c);
    r.address(e.src_addr).address(e.dst_start).address(e.dst_end).word(e.imputed_bw);
    return r;
}

json stats_json(const wire::stats_body& st)
{
    return {{"requests", st.requests}, {"rejected_frames", st.rejected},
            {"clients", st.clients}, {"refused_clients", st.refused}};
}

// The whole state as the dump prints it: the records of the name table
// (common/schema.def), every table an array of flat records.
json state_json(const igmp_model& m, const wire::stats_body& st)
{
    json sys = json::object();
    for (sc::field f : sc::system_record) {
        int32_t w;
        if (system_word(m, f, &w))
            sys[sc::info(f).key] = word_json(f, w);
    }
    json ports = json::array(), subs = json::array(), acl = json::array(), vlans = json::array();
    json flags = json::array();
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        const igmp_model_port& pt = m.port[p];
        int port = IGMP_MODEL_FIRST_PORT + p;
        record r(sc::port_record);
        for (sc::field f : sc::port_record)
            r.word(port_word(m, port, f));
        ports.push_back(r.done());
        for (uint32_t i = 0; i < pt.n_subs; i++)
            subs.push_back(record(sc::subscription_record)
                               .word(port)
                               .word(i)
                               .address(pt.subs[i].group)
                               .address(pt.subs[i].client)
                               .done());
        for (uint32_t i = 0; i < pt.n_dyn; i++) {
            const igmp_dyn_entry& e = pt.dyn[i];
            acl.push_back(acl_row(port, 0, e)
                              .word(e.preview_length)
                              .word(e.preview_repeat_time)
                              .word(e.preview_repeat_count)
                              .word(e.preview_reset_time)
                              .done());
        }
        for (uint32_t i = 0; i < pt.n_sta; i++)
            acl.push_back(acl_row(port, 1, pt.sta[i]).absent().absent().absent().absent().done());
        for (uint32_t i = 0; i < pt.n_vlan; i++)
            vlans.push_back(
                record(sc::vlan_record).word(port).word(i).word(pt.vlan[i].vid).word(pt.vlan[i].switch_vid).done());
        // The model keeps a multicast VLAN flag per user port.
        flags.push_back(record(sc::mvlan_flag_record).word(port).word(pt.mulvlan_flag).done());
    }
    json mulvlans = json::array();
    for (uint32_t i = 0; i < m.n_mulvlan; i++)
        mulvlans.push_back(record(sc::mvlan_record).word(i).word(m.mulvlan[i]).done());
    json fwd = json::array();
    for (uint32_t i = 0; i < m.n_fwd; i++) {
        const igmp_fwd_entry& e = m.fwd[i];
        fwd.push_back(record(sc::fwd_state_record)
                          .word(i)
                          .word(e.key_a)
                          .word(e.key_b)
                          .word(e.vlan_id)
                          .address(e.group_addr)
                          .address(e.source_addr)
                          .address(e.client_addr)
                          .word(e.extra_word)
                          .word(e.join_time)
                          .done());
    }
    // What the hardware was asked: the service's own record, no setting.
    json hw = {{"clear_hw_entries", m.sys.hw_clears},
               {"clear_hw_drop_entries", m.sys.hw_drop_clears},
               {"last_drop_value", m.sys.hw_drop_last}};
    return {{"system", sys},
            {"ports", ports},
            {"subscriptions", subs},
            {"acl", acl},
            {"vlans", vlans},
            {"multicast_vlans", mulvlans},
            {"multicast_vlan_flags", flags},
            {"forwarding", fwd},
            {"hardware", hw},
            {"service", stats_json(st)}};
}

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
    fd_ = wire::connect_service(path.c_str(), &why);
    if (fd_ < 0)
        error_ = std::string(why) + " at " + path + ": " + strerror(-fd_);
}

connection::~connection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool connection::call(uint16_t op, const void* body, size_t len, int* rc, std::vector<unsigned char>* payload)
{
    unsigned char frame[wire::max_request];
    size_t n = wire::build_frame(frame, sizeof frame, op, body, len);
    if (n == 0) {
        error_ = "a frame too long for the service";
        return false;
    }
    if (::send(fd_, frame, n, MSG_NOSIGNAL) < 0) {
        error_ = std::string("send: ") + strerror(errno);
        return false;
    }
    std::vector<unsigned char> in(wire::max_reply);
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
    for (uint32_t off = 0; off < sizeof(igmp_model);) {
        wire::dump_body d = {off, 0};
        int rc = 0;
        std::vector<unsigned char> piece;
        if (!c.call(wire::op_dump, &d, sizeof d, &rc, &piece))
            return fail(c.error());
        if (rc != static_cast<int>(sizeof(igmp_model)))
            return fail("the service keeps a state of another build (" + std::to_string(rc) + " bytes)");
        if (piece.empty() || piece.size() > sizeof(igmp_model) - off)
            return fail("a malformed dump from the service");
        memcpy(bytes + off, piece.data(), piece.size());
        off += static_cast<uint32_t>(piece.size());
    }
    if (!state::counts_valid(*m))
        return fail("a malformed dump from the service");
    wire::stats_body st{};
    if (!fetch_stats(c, &st))
        return fail(c.error().empty() ? "no stats from the service" : c.error());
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
