// SPDX-License-Identifier: MIT
// The agent's turn: timers, then the bridge made to match the table, then
// what the turn queued sent.
#include "agent.h"

#include <stdarg.h>
#include <string.h>

namespace xpon_bridge {
namespace {

void quiet(const char*, ...) {}

} // namespace

agent::agent(igmp_model& m, bridge_plane& bridge, sender& wire, logger log)
    : wire_(wire), log_(log ? log : quiet), table_(m), out_(*this), snooper_(m, table_, out_, counts_),
      reconciler_(m, table_, bridge, log_, counts_)
{
    manage((1u << IGMP_MODEL_PORTS) - 1);
    for (int32_t p = IGMP_MODEL_FIRST_PORT; p < IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS; p++)
        set_present(p, true);
    set_bridge(true);
}

void agent::manage(unsigned ports)
{
    snooper_.manage(ports);
    reconciler_.manage(ports);
    reconciler_.touch();
}

void agent::set_present(int32_t port, bool present)
{
    snooper_.set_present(port, present);
    reconciler_.set_present(port, present);
}

void agent::set_bridge(bool present)
{
    reconciler_.set_bridge(present);
}

void agent::settle(uint64_t now_ms)
{
    reconciler_.run(static_cast<msec>(now_ms));
}

int agent::settling::send_upstream(const uint8_t* frame, size_t len)
{
    a_.settle(a_.now_);
    return a_.wire_.send_upstream(frame, len);
}

int agent::settling::send_query(int32_t port, const query_fields& q)
{
    a_.settle(a_.now_);
    return a_.wire_.send_query(port, q);
}

int agent::settling::send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type)
{
    a_.settle(a_.now_);
    return a_.wire_.send_report(group, ipv6, version, type);
}

void agent::tick(uint64_t now_ms)
{
    now_ = now_ms;
    if (restored_) {
        restored_ = false;
        table_.rewrite_view();
        library_changed_ = true;
    }
    if (library_changed_) {
        library_changed_ = false;
        no_rows_said_ = 0;
        snooper_.follow_library(static_cast<msec>(now_ms));
        reconciler_.touch(); // the ports' functions, the lists
    }
    snooper_.tick(static_cast<msec>(now_ms));
    const uint32_t* refused = counts_.n[static_cast<size_t>(counter::no_rows)];
    for (unsigned p = 1; p < counter_table::places; p++) {
        if (refused[p] != no_rows_seen_[p] && !(no_rows_said_ & 1u << p)) {
            no_rows_said_ |= 1u << p;
            log_("bridge agent: port %u has no white-list row: a join refused", p);
        }
        no_rows_seen_[p] = refused[p];
    }
    settle(now_ms);
}

uint64_t agent::next_due() const
{
    soonest due = snooper_.next_due();
    due.note(reconciler_.next_due());
    if (!due.set)
        return UINT64_MAX;
    // Times are of the clock's low 32 bits: back to the caller's clock,
    // from the last time it gave.
    int32_t ahead = static_cast<int32_t>(due.at - static_cast<msec>(now_));
    return ahead <= 0 ? now_ : now_ + static_cast<uint64_t>(ahead);
}

bool agent::adopt(const group_key& k, uint64_t now_ms, const uint8_t* source)
{
    if (!table_.is_listed(k) && !snooper_.adopt(k, static_cast<msec>(now_ms)))
        return false;
    reconciler_.observed(k, true, source);
    return true;
}

void agent::release_all(uint64_t now_ms)
{
    reconciler_.withdraw(static_cast<msec>(now_ms));
}

bool agent::has_timer(int32_t port, const uint8_t group[16]) const
{
    bool ipv6 = group[0] == 0xff;
    group_key k = make_key(port, 0, ipv6, group);
    if (table_.find(k))
        return true;
    bool found = false;
    table_.each_link_local([&](const link_local_group& g) { found = found || same_group(g.key, k); });
    return found;
}

} // namespace xpon_bridge
