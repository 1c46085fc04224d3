// SPDX-License-Identifier: MIT
// The other querier present timer, by family.
#include "querier.h"

namespace xpon_bridge {

void other_querier::heard(const frame& f, msec now)
{
    const bool v6 = f.ipv6;
    q_[v6] = {f.version, f.qrv, f.max_resp_ms, f.qqi};
    // The query response interval: 10 s where the query says none (IGMPv1).
    // At most 7 x 31744 s + 4194 s: within 32 bits.
    uint32_t qri = f.max_resp_ms ? f.max_resp_ms : 10000;
    until_[v6] = after(now, (f.qrv ? f.qrv : 2u) * interval_s(v6) * 1000 + qri / 2);
    present_ |= 1u << v6;
}

uint32_t other_querier::interval_s(bool ipv6) const
{
    return q_[ipv6].qqi ? q_[ipv6].qqi : 125;
}

unsigned other_querier::expire(msec now)
{
    unsigned out = 0;
    for (unsigned v6 = 0; v6 < 2; v6++)
        if (present(v6) && reached(now, until_[v6]))
            out |= 1u << v6;
    present_ &= ~out;
    return out;
}

soonest other_querier::next_due() const
{
    soonest s;
    for (unsigned v6 = 0; v6 < 2; v6++)
        if (present(v6))
            s.note(until_[v6]);
    return s;
}

} // namespace xpon_bridge
