// SPDX-License-Identifier: MIT
// igmpctl port: the per-port settings and counters, and the subscriptions.
#include <stdio.h>
#include <string.h>

#include "igmpctl.h"
#include "xpon_igmp.h"

namespace igmpctl {

namespace {

// The querier address goes into a zeroed buffer of 16 bytes, of which the
// first 4 are the address: the module may write a whole address field.
int get_querier(int port)
{
    alignas(4) uint8_t buf[16] = {};
    int rc = igmp_get_query_ip(port, reinterpret_cast<uint32_t*>(buf));
    if (rc < 0 && errno == 0)
        errno = EIO;
    int32_t word;
    memcpy(&word, buf, sizeof word);
    return word;
}

int set_querier(int port, int word) { return igmp_set_query_ip(port, static_cast<uint32_t>(word)); }

// How igmpctl reads and writes each field of a port's record: the
// settings, and the counters, which are read only.
struct setting {
    field f;
    int (*get)(int port);
    int (*set)(int port, int value);
};

struct counter {
    field f;
    int (*get)(int port);
};

constexpr setting settings[] = {
    {sc::igmp_version, igmp_get_ver, igmp_set_ver},
    {sc::igmp_function, igmp_get_func, igmp_set_func},
    {sc::immediate_leave, igmp_get_fastleave, igmp_set_fastleave},
    {sc::upstream_igmp_tci, igmp_get_up_tci, igmp_set_up_tci},
    {sc::upstream_igmp_tag_control, igmp_get_up_tagctrl, igmp_set_up_tagctrl},
    {sc::downstream_igmp_tci, igmp_get_down_tci, igmp_set_down_tci},
    {sc::downstream_igmp_tag_control, igmp_get_down_tagctrl, igmp_set_down_tagctrl},
    {sc::upstream_igmp_rate, igmp_get_maxrate, igmp_set_maxrate},
    {sc::robustness, igmp_get_robust, igmp_set_robust},
    {sc::unauthorized_join_behaviour, igmp_get_unauthor, igmp_set_unauthor},
    {sc::querier_ip_address, get_querier, set_querier},
    {sc::query_interval, igmp_get_query_interval, igmp_set_query_interval},
    {sc::query_max_response_time, igmp_get_query_maxresp, igmp_set_query_maxresp},
    {sc::last_member_query_interval, igmp_get_last_interval, igmp_set_last_interval},
    {sc::max_simultaneous_groups, igmp_get_max_playgroup, igmp_set_max_playgroup},
    {sc::max_multicast_bandwidth, igmp_get_max_bw, igmp_set_max_bw},
    {sc::bandwidth_enforcement, igmp_get_bwe, igmp_set_bwe},
    {sc::tag_strip, igmp_get_tagstrip, igmp_set_tagstrip},
    {sc::port_flag, igmp_get_port_flag, igmp_set_port_flag},
    {sc::vlan_flag, igmp_ge_portvlan_flag, igmp_set_portvlan_flag},
};

constexpr counter counters[] = {
    {sc::current_multicast_bandwidth, igmp_get_counter_curr_mcast_bw},
    {sc::join_messages_counter, igmp_get_counter_join_msg},
    {sc::bandwidth_exceeded_counter, igmp_get_counter_bw_exceeded},
    {sc::subscriptions, igmp_get_user_subscribe_cnt},
};

// Every field of the record but the port is a setting or a counter, as the
// name table says.
constexpr bool tables_complete()
{
    for (field f : sc::port_record) {
        bool rw = sc::info(f).acc == sc::access::rw;
        if (f != sc::port && ((find(settings, f) != nullptr) != rw || (find(counters, f) != nullptr) == rw))
            return false;
    }
    return true;
}
static_assert(tables_complete());

int (*getter(field f))(int)
{
    if (const setting* s = find(settings, f))
        return s->get;
    return find(counters, f)->get;
}

// A port's record is read whole before it is shown: a port whose read
// fails is reported and left out, and the others are shown.
bool show(const command& c)
{
    out_begin(sc::port_record, layout::list);
    bool done = for_each_port(c, [](int port) {
        int v[sc::port_record.size()];
        for (size_t k = 0; k < sc::port_record.size(); k++) {
            field f = sc::port_record[k];
            v[k] = port;
            if (f != sc::port && !get([&] { return getter(f)(port); }, v[k]))
                return request_failed("failed", "reading %s of port %d", sc::info(f).name(), port);
        }
        for (int w : v)
            out_word(w);
        out_record_end();
        return true;
    });
    out_end();
    return done;
}

bool set(const command& c)
{
    for (int i = 0; i < c.nvalues; i++) {
        const value& v = c.values[i];
        const setting* s = find(settings, v.f);
        if (!perform([&] { return s->set(c.port, static_cast<int>(static_cast<uint32_t>(v.n))); }))
            return request_failed("refused", "setting %s of port %d", sc::info(v.f).name(), c.port);
    }
    return true;
}

bool check_set(command& c) { return c.nvalues > 0 || refuse("Nothing to set, try \"igmpctl port help\"."); }

// The subscriptions of each port, or those of one group.
bool subscriptions(const command& c)
{
    const value* only_group = c.find(sc::group);
    out_begin(sc::subscription_record, layout::table);
    bool done = for_each_port(c, [&](int port) {
        char table[48];
        snprintf(table, sizeof table, "the subscriptions of port %d", port);
        return walk(
            table, [&](int& n) { return get([&] { return igmp_get_user_subscribe_cnt(port); }, n); },
            [&](int i) {
                uint8_t group[16] = {}, client[16] = {};
                if (!perform([&] { return igmp_get_user_subscribe_by_index(port, i, group, client); }))
                    return call_errno == 0; // absent: an address starts with a zero byte
                if (only_group != nullptr && memcmp(group, only_group->a, 16) != 0)
                    return true;
                out_word(port);
                out_word(i);
                out_address(group);
                out_address(client);
                out_record_end();
                return true;
            },
            [&](int i) {
                return i < 0 ? request_failed("failed", "counting the subscriptions of port %d", port)
                             : request_failed("failed", "reading subscription %d of port %d", i, port);
            });
    });
    out_end();
    return done;
}

constexpr sc::field_list none{nullptr, 0};

constexpr command_def commands[] = {
    {"show", false, false, none, nullptr, 0, nullptr, show, "[show]", nullptr, port_statistics},
    {"set", true, true, sc::port_record, nullptr, 0, check_set, set, "set NAME VALUE..."},
    {"subscriptions", false, false, sc::group_filter, nullptr, 0, nullptr, subscriptions,
     "subscriptions [group ADDRESS]"},
};

} // namespace

const object_def port_object = {"port", true, commands, sizeof commands / sizeof commands[0],
                                "Every setting and counter of a port; the subscriptions of the port."};

} // namespace igmpctl
