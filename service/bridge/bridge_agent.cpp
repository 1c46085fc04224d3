// SPDX-License-Identifier: MIT
// The agent's wiring.  One turn of the loop: the taps' frames into the
// logic, the kernel's events, a look where links changed, then the
// logic's tick (timers, the bridge made to match the table, what the turn
// queued sent).
#include "bridge_agent.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

namespace xpon_bridge {

uint32_t uptime_seconds_now()
{
    // The clock of /proc/uptime, which the library ages entries by.
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

bridge_agent::bridge_agent(const bridge_config& c, igmp_model& m, logger log)
    : c_(c), m_(m), log_(log), kernel_(c, log), taps_(c, kernel_, log), agent_(m, kernel_, taps_, log),
      settings_(m, managed(), log)
{
    agent_.manage(managed());
    for (unsigned& p : port_seen_)
        p = UINT32_MAX;
}

bool bridge_agent::record_wanted()
{
    const uint32_t v = agent_.table().view_changes();
    const bool changed = v != recorded_view_;
    recorded_view_ = v;
    return changed && !kernel_.carries_protocol();
}

unsigned bridge_agent::managed() const
{
    unsigned mask = 0;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        if (c_.port[i][0])
            mask |= 1u << i;
    return mask;
}

void bridge_agent::look(uint64_t now)
{
    look_ = false;
    // Links that changed (a port, the uplink or the own port that came
    // again as another link: a new index) are in rules made anew.
    kernel_.look_up();
    if (kernel_.moved() && started_)
        install();
    unsigned br = kernel_.bridge_index();
    bool bridge_anew = br && br != bridge_seen_;
    if (br != bridge_seen_) {
        if (br)
            log_("bridge agent: bridge %s is there (index %u)", c_.bridge, br);
        else
            log_("bridge agent: bridge %s is missing; looking for it as links change", c_.bridge);
        bridge_seen_ = br;
    }
    agent_.set_bridge(br != 0);
    settings_.bridge_is(br);
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        if (!c_.port[i][0])
            continue;
        int32_t port = i + IGMP_MODEL_FIRST_PORT;
        unsigned idx = kernel_.port_index(port);
        if (idx != port_seen_[i]) {
            if (idx)
                log_("bridge agent: port %d is %s (index %u)", port, c_.port[i], idx);
            else
                log_("bridge agent: port %d (%s) is missing; looking for it as links change", port, c_.port[i]);
            port_seen_[i] = idx;
        }
        agent_.set_present(port, idx != 0);
        // Each port that is (again) the bridge's gets its attributes; a
        // port that is not the bridge's yet refuses them (said once), and
        // is tried again at the next look.
        if (idx && (guarded_[i] != idx || bridge_anew)) {
            int rc = kernel_.guard_port(idx);
            if (rc < 0 && guarded_[i] != ~idx)
                log_("bridge agent: port %d: mcast_router 0: %s", port, strerror(-rc));
            guarded_[i] = rc < 0 ? ~idx : idx;
        }
    }
    const unsigned up = kernel_.uplink_index();
    if (c_.uplink[0] && !routed(c_) && up != uplink_seen_) {
        if (up)
            log_("bridge agent: uplink %s is there (index %u)", c_.uplink, up);
        else
            log_("bridge agent: uplink %s is missing; looking for it as links change", c_.uplink);
        uplink_seen_ = up;
    }
    unsigned opened = 0;
    taps_.follow(&opened);
    if (routed(c_))
        kernel_.attach_own_port();
    // The bridge's snooping goes off when someone turns it off, and, on
    // its own, when its table of groups is full (mcast_hash_max): no
    // notification says so then, hence a look every 10 s as well as at
    // every change of links.  Read where sysfs shows it; where it stays
    // off, each look says so again.
    snoop_due_ = now + 10000;
    char path[64];
    snprintf(path, sizeof path, "/sys/class/net/%s/bridge/multicast_snooping", c_.bridge);
    FILE* f = started_ && m_.sys.igmp_flag ? fopen(path, "re") : nullptr;
    snooping_off_ = f && fgetc(f) == '0';
    if (f)
        fclose(f);
    if (snooping_off_)
        log_("bridge agent: %s's snooping was off; turning it on", c_.bridge);
    if (bridge_anew || snooping_off_) {
        // A bridge that is (again) there is told its settings, and what it
        // has of the agent's is read whole.
        settings_.apply(kernel_.route(), true);
        resync_ = started_;
    }
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        if (opened & (1u << i))
            agent_.query_port(i + IGMP_MODEL_FIRST_PORT, now);
    agent_.bridge_changed();
}

void bridge_agent::resync()
{
    resync_ = false;
    if (!kernel_.bridge_index())
        return;
    reconciler& r = agent_.reconciling();
    r.dump_begun();
    kernel_.dump_entries([](void* self, const mdb_entry& e) { static_cast<bridge_agent*>(self)->entry_changed(e, true); },
                         this);
    r.dump_ended();
}

void bridge_agent::adopt(uint64_t now)
{
    // The agent's entries of an earlier run: its protocol says so where the
    // kernel keeps one (from Linux 6.3; before, its entries show as
    // static); else a permanent entry that the model's learnt entries (the
    // state file's) name, a static row's, or an IPv6 link-local group's
    // (the bridge's own snooping makes none permanent; the agent holds them
    // for the hosts' neighbour discovery, and a restart after a kill finds
    // them in no state file).
    struct adopting {
        bridge_agent* self;
        uint64_t now;
        size_t n;
    } a = {this, now, 0};
    kernel_.dump_entries(
        [](void* p, const mdb_entry& e) {
            auto& to = *static_cast<adopting*>(p);
            int32_t port = to.self->kernel_.port_of(e.port);
            if (!port || !e.permanent)
                return;
            bool ours = e.protocol == agent_protocol;
            for (uint32_t i = 0; !ours && i < to.self->m_.n_fwd && i < IGMP_MODEL_MAX_FWD; i++) {
                const igmp_fwd_entry& f = to.self->m_.fwd[i];
                ours = f.extra_word == 1 && f.key_a == static_cast<uint32_t>(port) &&
                       memcmp(f.group_addr, e.group, 16) == 0;
            }
            group_key k = make_key(port, e.vid, e.ipv6, e.group);
            ours = ours || to.self->agent_.table().is_listed(k) ||
                   (e.ipv6 && is_link_local_group(e.group, true));
            if (ours && to.self->agent_.adopt(k, to.now, e.source))
                to.n++;
            else if (!ours) // an operator's own (or an earlier run's), followed from the start
                to.self->agent_.reconciling().observed(k, true, e.source);
        },
        &a);
    if (a.n)
        log_("bridge agent: %zu entr%s of an earlier run adopted; a general query asks the hosts", a.n,
             a.n == 1 ? "y" : "ies");
}

bool bridge_agent::start()
{
    if (!kernel_.open())
        return false;
    if (routed(c_) && !kernel_.open_own_port())
        return false;
    if (!taps_.open())
        return false;
    uint64_t now = monotonic_ms();
    look(now);
    // A link of the bridge's name that is not a bridge: sysfs shows a
    // bridge's own folder (where sysfs is not there, nothing is refused).
    char dev[48], own[56];
    snprintf(dev, sizeof dev, "/sys/class/net/%s", c_.bridge);
    snprintf(own, sizeof own, "%s/bridge", dev);
    if (kernel_.bridge_index() && access(dev, F_OK) == 0 && access(own, F_OK) != 0) {
        log_("bridge agent: %s is not a bridge", c_.bridge);
        return false;
    }
    agent_.list_statics();
    if (kernel_.bridge_index())
        adopt(now);
    // The rules come with the elements of what the agent has, in one
    // transaction: an adopted group's stream never meets a rule without
    // its element.
    renew(now);
    if (!install())
        return false;
    log_("bridge agent: nftables table %s", kernel_.persistent() ? "persistent" : "not owned");
    started_ = true; // the bridge got its settings in look(), when it was found
    agent_.query_all(now);
    agent_.tick(now);
    int ports = 0;
    for (unsigned m = managed(); m; m &= m - 1)
        ports++;
    log_("bridge agent: managing %d port%s of %s, uplink %s", ports, ports == 1 ? "" : "s", c_.bridge,
         c_.uplink[0] ? c_.uplink : "(none)");
    return true;
}

bool bridge_agent::install()
{
    reconciler& r = agent_.reconciling();
    size_t n = r.wanted_elements(install_, kernel::max_install);
    if (kernel_.install(install_, n) < 0)
        return false;
    r.installed(install_, n);
    return true;
}

void bridge_agent::renew(uint64_t now)
{
    uint32_t t = 0; // a membership interval is at most days long
    for (int32_t k = 0; k < 2 * IGMP_MODEL_PORTS; k++) {
        int32_t port = k / 2 + IGMP_MODEL_FIRST_PORT;
        uint32_t m = c_.port[k / 2][0] ? static_cast<uint32_t>(agent_.membership_ms(port, k & 1)) : 0;
        t = m > t ? m : t;
    }
    if (t == timeout_ms_ && now < renew_due_)
        return;
    kernel_.set_timeout(timeout_ms_ = t);
    renew_due_ = now + t / 3 + 1000;
    // What fails to be renewed comes in a table made anew.
    if (started_ && kernel_.renew(install_, agent_.reconciling().wanted_elements(install_, kernel::max_install)) < 0)
        install();
}

void bridge_agent::stop()
{
    if (!started_)
        return;
    // Every fact the agent gave the bridge goes, and with the table the
    // bridge's own snooping comes back.
    kernel_.set_answer_wait(100);
    agent_.release_all(monotonic_ms());
    kernel_.remove_table();
    started_ = false;
    log_("bridge agent: stopped; %s snoops on its own", c_.bridge);
}

size_t bridge_agent::fds(pollfd* out)
{
    size_t n = taps_.fds(out);
    if (kernel_.own_fd() >= 0)
        out[n++] = {kernel_.own_fd(), POLLIN, 0};
    out[n++] = {kernel_.events_fd(), POLLIN, 0};
    return n;
}

int bridge_agent::timeout_ms() const
{
    if (look_ || resync_ || kernel_.events_kept())
        return 0;
    uint64_t now = monotonic_ms();
    uint64_t due = agent_.next_due();
    if (snoop_due_ < due)
        due = snoop_due_;
    if (renew_due_ < due)
        due = renew_due_;
    return due <= now ? 0 : static_cast<int>(due - now > 60000 ? 60000 : due - now);
}

void bridge_agent::serve(const pollfd* fds, size_t n)
{
    taps_.serve(fds, n, *this);
    for (size_t i = 0; i < n; i++) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
            continue;
        if (fds[i].fd == kernel_.own_fd()) {
            // The bridge sends the own port nothing (the rules drop it);
            // whatever comes is read and forgotten.  A device that went
            // away is made again.
            ssize_t got = 0;
            for (int k = 0; k < 64 && (got = read(kernel_.own_fd(), drain_, sizeof drain_)) > 0; k++) {
            }
            if (got < 0 && errno != EAGAIN && errno != EINTR) {
                log_("bridge agent: the agent's own port %s: %s; made again", kernel_.own_name(), strerror(errno));
                kernel_.close_own_port();
                kernel_.open_own_port();
                look_ = true;
            }
        }
        if (fds[i].fd == kernel_.events_fd() && kernel_.read_events(*this))
            resync_ = true; // notifications were lost: everything is read again
    }
    // Those that came while the last turn's requests were answered.
    if (kernel_.events_kept() && kernel_.read_events(*this))
        resync_ = true;
    uint64_t now = monotonic_ms();
    if (look_ || now >= snoop_due_)
        look(now);
    if (resync_) {
        look(now);
        resync();
    }
    agent_.tick(now);
    renew(now);
}

int bridge_agent::settle(bridge_error* err)
{
    agent_.model_changed();
    return settings_.settle(kernel_.route(), err);
}

void bridge_agent::restored()
{
    agent_.model_restored();
    settings_.apply(kernel_.route(), false);
}

void bridge_agent::entry_changed(const mdb_entry& e, bool present)
{
    if (e.bridge != kernel_.bridge_index())
        return;
    int32_t port = kernel_.port_of(e.port);
    if (!port || !e.permanent)
        return; // not a managed port's, or the kernel's own
    // An operator's where the kernel keeps the agent's protocol.
    const bool foreign = kernel_.carries_protocol() && e.protocol && e.protocol != agent_protocol;
    agent_.reconciling().observed(make_key(port, e.vid, e.ipv6, e.group), present, e.source, foreign);
}

void bridge_agent::port_frame(int32_t port, const uint8_t* frame, size_t len, int vlan)
{
    agent_.frame_in(port, frame, len, vlan, monotonic_ms(), uptime_seconds_now());
}

void bridge_agent::uplink_frame(const uint8_t* frame, size_t len)
{
    agent_.upstream_in(frame, len, monotonic_ms());
}

} // namespace xpon_bridge
