// SPDX-License-Identifier: MIT
// The control side of the service.
#include "control.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "igmp_model_names.h"
#include "json_writer.h"
#include "labels.h"
#include "record_printer.h"
#include "schema.h"
#include "state_file.h"

// The record printer is made in place by an allocation function of this
// file's own: <new> is a header of the C++ runtime, which the toolchain of a
// C library alone (musl's, as a firmware build uses it) does not carry.
struct xpon_igmpd_in_room {};
inline void* operator new(size_t, void* room, xpon_igmpd_in_room) noexcept { return room; }

namespace xpond::control {
namespace {

int fail(const char* what)
{
    fprintf(stderr, "xpon_igmpd: %s\n", what);
    return 1;
}

namespace sc = xpon::schema;

void to_stdout(void*, const char* s, size_t n) { fwrite(s, 1, n, stdout); }

// The record printer of common/, the one that igmpctl prints with: the
// same keys and the same forms (a flag's 0 and 1 as false and true).  Its
// records go into the dump's document.  Made in zeroed storage when the
// dump starts: as a constant of the program's data its 40 KiB of room would
// be in the file too.
alignas(xpon::record_printer) unsigned char printer_room[sizeof(xpon::record_printer)];
xpon::record_printer* printer = nullptr;

// The records of one table of the dump, their values given in the record's
// order as igmpctl gives them.
class records {
public:
    records(xpon::json_writer& w, sc::field_list fields) { printer->begin_into(w, fields); }
    ~records() { printer->end(); }
    records(const records&) = delete;
    records& operator=(const records&) = delete;

    records& word(int64_t v)
    {
        printer->word(static_cast<int32_t>(v));
        return *this;
    }
    records& address(const uint8_t a[16])
    {
        printer->address(a);
        return *this;
    }
    records& absent()
    {
        printer->absent();
        return *this;
    }
    records& done()
    {
        printer->end_record();
        return *this;
    }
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

template <class Entry> records& acl_row(records& r, int port, int list, const Entry& e)
{
    r.word(port).word(list).word(e.row_key).word(e.attr_a).word(e.attr_b).word(e.attr_c);
    return r.address(e.src_addr).address(e.dst_start).address(e.dst_end).word(e.imputed_bw);
}

// The counts of requests and clients, and the bridge agent's counters by
// name: the agent's own number, then each port's.
void put_stats(xpon::json_writer& w, const wire::stats_answer& a)
{
    const wire::stats_body& st = a.stats;
    w.begin_object();
    w.key("requests");
    w.number(st.requests);
    w.key("rejected_frames");
    w.number(st.rejected);
    w.key("clients");
    w.number(st.clients);
    w.key("refused_clients");
    w.number(st.refused);
    if (a.n) {
        w.key("counters");
        w.begin_object();
        for (uint32_t i = 0; i < a.n; i++) {
            w.key(a.names[i]);
            w.begin_array();
            for (uint32_t v : a.counts[i])
                w.number(uint64_t{v});
            w.end_array();
        }
        w.end_object();
    }
    w.end_object();
}

// What the bridge agent does with each command (service/bridge/labels.h),
// and the settings of the ports that it keeps without applying them.
void put_labels(xpon::json_writer& w, const igmp_model& m)
{
    namespace xb = xpon_bridge;
    w.key("commands");
    w.begin_array();
    for (const xb::command_label& c : xb::command_labels) {
        w.begin_object();
        w.key("code");
        w.number(int64_t{c.code});
        w.key("name");
        w.string(igmp_model_command_name(c.code));
        w.key("label");
        w.string(xb::label_text(c.kind));
        w.end_object();
    }
    w.end_array();
    w.key("not_applied");
    w.begin_array();
    for (int port = IGMP_MODEL_FIRST_PORT; port < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; port++)
        for (int s = 0; s < IGMP_MODEL_SETTINGS; s++) {
            int32_t v = igmp_model_port_setting(&m, port, s);
            if (!xb::kept_only(s, static_cast<uint32_t>(v)))
                continue;
            w.begin_object();
            w.key("port");
            w.number(int64_t{port});
            w.key("setting");
            w.string(igmp_model_setting_name(s));
            w.key("value");
            w.number(int64_t{v});
            w.key("label");
            w.string(xb::label_text(xb::label::stored));
            w.end_object();
        }
    w.end_array();
}

// The whole state as the dump prints it: the backend, the records of the
// name table (common/schema.def), every table an array of flat records,
// and with the bridge agent its labels.
void put_state(xpon::json_writer& w, const igmp_model& m, const wire::stats_answer& sa)
{
    const wire::stats_body& st = sa.stats;
    auto each_port = [&](auto fn) {
        for (int p = 0; p < IGMP_MODEL_PORTS; p++)
            fn(m.port[p], IGMP_MODEL_FIRST_PORT + p);
    };
    // An array of the records that fill writes.
    auto table = [&](const char* key, sc::field_list fields, auto fill) {
        w.key(key);
        w.begin_array();
        {
            records r(w, fields);
            fill(r);
        }
        w.end_array();
    };
    w.begin_object();
    const bool bridge = st.backend == wire::backend_bridge;
    w.key("backend");
    w.string(bridge ? "bridge" : "model");
    // The system: one record, of the fields that the model keeps.
    w.key("system");
    {
        records r(w, sc::system_record);
        for (sc::field f : sc::system_record) {
            int32_t v;
            if (system_word(m, f, &v))
                r.word(v);
            else
                r.absent();
        }
        r.done();
    }
    table("ports", sc::port_record, [&](records& r) {
        each_port([&](const igmp_model_port&, int port) {
            for (sc::field f : sc::port_record)
                r.word(port_word(m, port, f));
            r.done();
        });
    });
    table("subscriptions", sc::subscription_record, [&](records& r) {
        each_port([&](const igmp_model_port& pt, int port) {
            for (uint32_t i = 0; i < pt.n_subs; i++)
                r.word(port).word(i).address(pt.subs[i].group).address(pt.subs[i].client).done();
        });
    });
    table("acl", sc::acl_record, [&](records& r) {
        each_port([&](const igmp_model_port& pt, int port) {
            for (uint32_t i = 0; i < pt.n_dyn; i++) {
                const igmp_dyn_entry& e = pt.dyn[i];
                acl_row(r, port, 0, e)
                    .word(e.preview_length)
                    .word(e.preview_repeat_time)
                    .word(e.preview_repeat_count)
                    .word(e.preview_reset_time)
                    .done();
            }
            for (uint32_t i = 0; i < pt.n_sta; i++)
                acl_row(r, port, 1, pt.sta[i]).absent().absent().absent().absent().done();
        });
    });
    table("vlans", sc::vlan_record, [&](records& r) {
        each_port([&](const igmp_model_port& pt, int port) {
            for (uint32_t i = 0; i < pt.n_vlan; i++)
                r.word(port).word(i).word(pt.vlan[i].vid).word(pt.vlan[i].switch_vid).done();
        });
    });
    table("multicast_vlans", sc::mvlan_record, [&](records& r) {
        for (uint32_t i = 0; i < m.n_mulvlan; i++)
            r.word(i).word(m.mulvlan[i]).done();
    });
    // The model keeps a multicast VLAN flag per user port.
    table("multicast_vlan_flags", sc::mvlan_flag_record, [&](records& r) {
        each_port([&](const igmp_model_port& pt, int port) { r.word(port).word(pt.mulvlan_flag).done(); });
    });
    table("forwarding", sc::fwd_state_record, [&](records& r) {
        for (uint32_t i = 0; i < m.n_fwd; i++) {
            const igmp_fwd_entry& e = m.fwd[i];
            r.word(i)
                .word(e.key_a)
                .word(e.key_b)
                .word(e.vlan_id)
                .address(e.group_addr)
                .address(e.source_addr)
                .address(e.client_addr)
                .word(e.extra_word)
                .word(e.join_time)
                .done();
        }
    });

    // What the hardware was asked: the service's own record, no setting.
    w.key("hardware");
    w.begin_object();
    w.key("clear_hw_entries");
    w.number(uint64_t{m.sys.hw_clears});
    w.key("clear_hw_drop_entries");
    w.number(uint64_t{m.sys.hw_drop_clears});
    w.key("last_drop_value");
    w.number(int64_t{m.sys.hw_drop_last});
    w.end_object();

    w.key("service");
    put_stats(w, sa);
    if (bridge)
        put_labels(w, m);
    w.end_object();
}

// The stats (with the counters where the service has them): false when
// there are none, said.
bool fetch_stats(connection& c, wire::stats_answer* st)
{
    int rc = wire::ask_stats(c.fd(), st);
    if (rc == 0)
        return true;
    message m;
    m.addf("no stats from the service: %s", strerror(-rc));
    fail(m.c_str());
    return false;
}

// The end of a document on standard output: false when it did not get there.
bool flushed()
{
    fputc('\n', stdout);
    return fflush(stdout) == 0 && !ferror(stdout);
}

} // namespace

connection::connection(const char* path)
{
    const char* why = "";
    fd_ = wire::connect_service(path, &why);
    if (fd_ < 0)
        error_.addf("%s at %s: %s", why, path, strerror(-fd_));
}

connection::~connection()
{
    if (fd_ >= 0)
        close(fd_);
}

bool connection::call(uint16_t op, const void* body, size_t len, int* rc, void* payload, size_t cap, size_t* got)
{
    alignas(8) unsigned char in[wire::max_reply];
    wire::answer a;
    error_.clear();
    int err = wire::exchange(fd_, op, body, len, in, &a);
    if (err == 0 && a.payload_len > cap)
        err = -EPROTO;
    if (err < 0) {
        error_.addf("no answer from the service: %s", strerror(-err));
        return false;
    }
    *rc = a.rc;
    if (a.payload_len != 0)
        memcpy(payload, a.payload, a.payload_len);
    *got = a.payload_len;
    return true;
}

int send(const char* path, uint16_t op, const void* body, size_t len, const char* what)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    int rc = 0;
    size_t got = 0;
    if (!c.call(op, body, len, &rc, nullptr, 0, &got))
        return fail(c.error());
    if (rc < 0) {
        message m;
        m.addf("%s refused: %s", what, strerror(-rc));
        return fail(m.c_str());
    }
    return 0;
}

int dump(const char* path, bool compact)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    auto* m = static_cast<igmp_model*>(malloc(sizeof(igmp_model)));
    if (m == nullptr)
        return fail("out of memory for the state");
    struct release {
        igmp_model* m;
        ~release() { free(m); }
    } keep{m};
    auto* bytes = reinterpret_cast<unsigned char*>(m);
    for (uint32_t off = 0; off < sizeof(igmp_model);) {
        wire::dump_body d = {off, 0};
        int rc = 0;
        size_t got = 0;
        alignas(8) unsigned char piece[wire::dump_piece];
        if (!c.call(wire::op_dump, &d, sizeof d, &rc, piece, sizeof piece, &got))
            return fail(c.error());
        if (rc != static_cast<int>(sizeof(igmp_model))) {
            message why;
            why.addf("the service keeps a state of another build (%d bytes)", rc);
            return fail(why.c_str());
        }
        if (got == 0 || got > sizeof(igmp_model) - off)
            return fail("a malformed dump from the service");
        memcpy(bytes + off, piece, got);
        off += static_cast<uint32_t>(got);
    }
    if (!state::counts_valid(*m))
        return fail("a malformed dump from the service");
    static wire::stats_answer st;
    if (!fetch_stats(c, &st))
        return 1;
    xpon::json_writer w(to_stdout, nullptr, !compact);
    printer = new (printer_room, xpon_igmpd_in_room{}) xpon::record_printer(to_stdout, nullptr);
    put_state(w, *m, st);
    if (!flushed())
        return fail("cannot write the dump");
    return 0;
}

int stats(const char* path)
{
    connection c(path);
    if (!c.ok())
        return fail(c.error());
    static wire::stats_answer st;
    if (!fetch_stats(c, &st))
        return 1;
    xpon::json_writer w(to_stdout, nullptr, false);
    put_stats(w, st);
    if (!flushed())
        return fail("cannot write the stats");
    return 0;
}

} // namespace xpond::control
