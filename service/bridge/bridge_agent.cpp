// SPDX-License-Identifier: MIT
// The agent's sockets.  Taps are read without blocking, one frame at a
// time into one buffer; the agent's own frames (PACKET_OUTGOING) are
// skipped.  A bridge or port that is missing is looked for again every
// second, and logged when it comes or goes.
#include "bridge_agent.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace xpon_bridge {
namespace {

constexpr uint64_t look_every_ms = 1000;

void put16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

bool same(const bridge_mcast& a, const bridge_mcast& b)
{
    return a.snooping == b.snooping && a.igmp_version == b.igmp_version && a.mld_version == b.mld_version &&
           a.query_intvl == b.query_intvl && a.query_response_intvl == b.query_response_intvl &&
           a.startup_query_cnt == b.startup_query_cnt && a.last_member_cnt == b.last_member_cnt &&
           a.last_member_intvl == b.last_member_intvl;
}

// FNV-1a over the static lists of the managed ports.
uint64_t statics_sum(const igmp_model& m, unsigned mask)
{
    uint64_t h = 1469598103934665603ull;
    auto mix = [&h](const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; i++)
            h = (h ^ b[i]) * 1099511628211ull;
    };
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        if (!(mask & (1u << i)))
            continue;
        const igmp_model_port& p = m.port[i];
        uint32_t n = p.n_sta < IGMP_MODEL_MAX_STA ? p.n_sta : IGMP_MODEL_MAX_STA;
        mix(&n, sizeof n);
        for (uint32_t k = 0; k < n; k++) {
            mix(p.sta[k].src_addr, 16);
            mix(p.sta[k].dst_start, 16);
            mix(p.sta[k].dst_end, 16);
        }
    }
    return h;
}

// The next address (a big-endian number of len bytes); false past the last.
bool next_address(uint8_t* a, size_t len)
{
    for (size_t i = len; i-- > 0;)
        if (++a[i] != 0)
            return true;
    return false;
}

} // namespace

uint64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

uint32_t uptime_seconds_now()
{
    // The clock of /proc/uptime, which the library ages entries by.
    timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

bridge_agent::bridge_agent(const bridge_config& c, igmp_model& m, logger log)
    : c_(c), m_(m), log_(log), agent_(m, *this)
{
    // Nothing is known yet: the first look logs what is there and what is missing.
    bridge_index_ = UINT32_MAX;
    for (port_state& p : ports_)
        p = {UINT32_MAX, -1};
    for (uint64_t& q : next_query_)
        q = UINT64_MAX;
}

bridge_agent::~bridge_agent()
{
    for (int32_t p = 0; p < IGMP_MODEL_PORTS; p++)
        close_tap(p + IGMP_MODEL_FIRST_PORT);
    if (send_fd_ >= 0)
        close(send_fd_);
    if (up_tap_ >= 0)
        close(up_tap_);
    if (own_fd_ >= 0)
        close(own_fd_); // the kernel removes the tap, and its port with it
}

bool bridge_agent::routed() const
{
    return c_.uplink[0] && strcmp(c_.uplink, c_.bridge) == 0;
}

bool bridge_agent::open_own_port()
{
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    ifreq ifr = {};
    ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
    snprintf(ifr.ifr_name, IFNAMSIZ, "xigmp%%d");
    if (fd < 0 || ioctl(fd, TUNSETIFF, &ifr) < 0) {
        log_("bridge agent: the uplink is %s itself, and the agent's own port to it (/dev/net/tun) cannot be "
             "made: %s",
             c_.bridge, strerror(errno));
        if (fd >= 0)
            close(fd);
        return false;
    }
    own_fd_ = fd;
    snprintf(own_name_, sizeof own_name_, "%s", ifr.ifr_name);
    own_index_ = if_nametoindex(own_name_);
    return true;
}

void bridge_agent::attach_own_port()
{
    if (own_fd_ < 0 || !bridge_index_ || own_bridge_ == bridge_index_)
        return;
    if (nl_.attach_port(bridge_index_, own_index_) < 0) {
        log_("bridge agent: %s: %s", own_name_, nl_.error());
        return;
    }
    own_bridge_ = bridge_index_;
    log_("bridge agent: reports go to %s's own stack through port %s", c_.bridge, own_name_);
}

void bridge_agent::drain_own_port()
{
    // The bridge sends the port nothing (the rules drop it); whatever comes
    // is read and forgotten.
    for (int k = 0; k < 64 && read(own_fd_, frame_, sizeof frame_) > 0; k++) {
    }
}

bool bridge_agent::start()
{
    if (nl_.open() < 0) {
        log_("bridge agent: %s", nl_.error());
        return false;
    }
    const char* names[IGMP_MODEL_PORTS];
    size_t n = 0;
    for (const char* p : c_.port)
        if (p[0])
            names[n++] = p;
    if (routed() && !open_own_port())
        return false;
    if (nl_.install_rules(names, n, routed() ? "" : c_.uplink, own_name_) < 0) {
        log_("bridge agent: %s", nl_.error());
        return false;
    }
    send_fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (send_fd_ < 0) {
        log_("bridge agent: packet socket: %s", strerror(errno));
        return false;
    }
    started_ = true;
    look_around();
    agent_.forget_learnt();
    if (want_reconcile_)
        reconcile();
    apply_settings(true);
    want_general_query_ = true;
    general_queries(monotonic_ms(), true);
    log_("bridge agent: managing %zu port%s of %s, uplink %s", n, n == 1 ? "" : "s", c_.bridge,
         c_.uplink[0] ? c_.uplink : "(none)");
    return true;
}

void bridge_agent::stop()
{
    if (!started_)
        return;
    // Every group the agent gave a port goes, and with the table the
    // bridge's own snooping comes back.
    agent_.release_all();
    for (size_t i = 0; i < n_statics_; i++) {
        const static_group& g = statics_[i];
        unsigned port = ports_[g.port - IGMP_MODEL_FIRST_PORT].ifindex;
        if (bridge_index_ && port)
            nl_.mdb(false, bridge_index_, port, g.group, g.ipv6);
    }
    n_statics_ = 0;
    nl_.remove_rules();
    started_ = false;
    log_("bridge agent: stopped; %s snoops on its own", c_.bridge);
}

void bridge_agent::read_addresses()
{
    // The bridge's MAC follows its ports.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr = {};
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s", c_.bridge);
    if (s >= 0 && ioctl(s, SIOCGIFHWADDR, &ifr) == 0)
        memcpy(bridge_mac_, ifr.ifr_hwaddr.sa_data, 6);
    if (s >= 0)
        close(s);
    // Its link-local address is whatever its stack made (from the MAC it
    // had then, or a stable-privacy one): the source of the MLD queries.
    // Lines of /proc/net/if_inet6: address, ifindex, prefix length, scope,
    // flags, name.
    has_link_local_ = false;
    FILE* f = fopen("/proc/net/if_inet6", "re");
    if (!f)
        return;
    char hex[33], name[IFNAMSIZ];
    unsigned index, plen, scope, flags;
    while (fscanf(f, "%32s %x %x %x %x %15s", hex, &index, &plen, &scope, &flags, name) == 6) {
        // Link scope, neither tentative (0x40) nor failed its duplicate
        // address detection (0x08).
        if (index != bridge_index_ || scope != 0x20 || (flags & 0x48) || strlen(hex) != 32)
            continue;
        for (int i = 0; i < 16; i++) {
            unsigned b = 0;
            sscanf(hex + 2 * i, "%2x", &b);
            link_local_[i] = static_cast<uint8_t>(b);
        }
        has_link_local_ = true;
        break;
    }
    fclose(f);
}

void bridge_agent::look_around()
{
    next_look_ = monotonic_ms() + look_every_ms;
    unsigned br = if_nametoindex(c_.bridge);
    if (br != bridge_index_) {
        if (br)
            log_("bridge agent: bridge %s is there (index %u)", c_.bridge, br);
        else
            log_("bridge agent: bridge %s is missing; looking for it every second", c_.bridge);
        bridge_index_ = br;
        // A bridge that is (again) there is told its settings and brought
        // in step with what the agent admits.
        settings_known_ = false;
        want_reconcile_ = br != 0;
    }
    if (br)
        read_addresses();
    unsigned up = c_.uplink[0] ? if_nametoindex(c_.uplink) : 0;
    if (up != uplink_index_ || (up && up_tap_ < 0)) {
        if (up_tap_ >= 0)
            close(up_tap_);
        up_tap_ = up ? tap_on(up, c_.uplink, true) : -1;
    }
    uplink_index_ = up;
    attach_own_port();
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        if (!c_.port[i][0])
            continue;
        int32_t port = i + IGMP_MODEL_FIRST_PORT;
        unsigned idx = if_nametoindex(c_.port[i]);
        port_state& p = ports_[i];
        if (idx == p.ifindex && (p.tap >= 0 || !idx))
            continue;
        if (idx != p.ifindex) {
            if (idx)
                log_("bridge agent: port %d is %s (index %u)", port, c_.port[i], idx);
            else
                log_("bridge agent: port %d (%s) is missing; looking for it every second", port, c_.port[i]);
        }
        close_tap(port);
        p.ifindex = idx;
        if (idx) {
            open_tap(port);
            if (bridge_index_)
                agent_.replay(port);
            statics_known_ = false;
            want_general_query_ = true;
        }
    }
}

int bridge_agent::tap_on(unsigned ifindex, const char* name, bool queries_only)
{
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, htons(ETH_P_ALL));
    if (fd < 0) {
        log_("bridge agent: tap on %s: %s", name, strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    if (queries_only) {
        // The uplink carries the streams: only what may be a query wakes
        // the agent.  The EtherType (a tag the driver took out is not in
        // the frame), then IPv4's protocol or IPv6's next header.
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_8021Q, 7, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_8021AD, 6, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IP, 1, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ETH_P_IPV6, 2, 5),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 23),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 2, 2, 3),
            BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 20),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1), // hop-by-hop
            BPF_STMT(BPF_RET | BPF_K, 0xffff),
            BPF_STMT(BPF_RET | BPF_K, 0),
        };
        sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
    }
    sockaddr_ll sll = {};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ETH_P_ALL);
    sll.sll_ifindex = static_cast<int>(ifindex);
    if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) < 0) {
        log_("bridge agent: tap on %s: %s", name, strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

void bridge_agent::open_tap(int32_t port)
{
    port_state& p = ports_[port - IGMP_MODEL_FIRST_PORT];
    p.tap = tap_on(p.ifindex, c_.port[port - IGMP_MODEL_FIRST_PORT], false);
}

void bridge_agent::read_uplink()
{
    for (int k = 0; k < 64 && up_tap_ >= 0; k++) {
        sockaddr_ll from = {};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(up_tap_, frame_, sizeof frame_, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &flen);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                log_("bridge agent: uplink %s: %s; looking for it again", c_.uplink, strerror(errno));
                close(up_tap_);
                up_tap_ = -1;
                uplink_index_ = 0;
            }
            return;
        }
        // On a routed gateway the querier is the bridge device's own stack:
        // its queries are outgoing frames of the device (what arrives there
        // came from the ports, the bridge's own querier's among them).
        // Otherwise they arrive on the uplink port, and what goes out there
        // is the agent's and the bridge's.  The agent's own queries go out
        // on the managed ports only and are never seen here.
        if ((from.sll_pkttype == PACKET_OUTGOING) == routed())
            agent_.upstream_in(frame_, static_cast<size_t>(n));
    }
}

void bridge_agent::close_tap(int32_t port)
{
    port_state& p = ports_[port - IGMP_MODEL_FIRST_PORT];
    if (p.tap >= 0)
        close(p.tap);
    p.tap = -1;
}

void bridge_agent::read_tap(int32_t port)
{
    port_state& p = ports_[port - IGMP_MODEL_FIRST_PORT];
    // At most a few frames a round, so that one busy port cannot starve
    // the service's clients.
    for (int k = 0; k < 64 && p.tap >= 0; k++) {
        sockaddr_ll from = {};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(tpacket_auxdata))];
        iovec iov = {frame_, sizeof frame_};
        msghdr msg = {};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(p.tap, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EAGAIN && errno != EINTR) {
                log_("bridge agent: port %d (%s): %s; looking for it again", port,
                     c_.port[port - IGMP_MODEL_FIRST_PORT], strerror(errno));
                close_tap(port);
                p.ifindex = 0;
            }
            return;
        }
        if (from.sll_pkttype == PACKET_OUTGOING)
            continue;
        int vlan = -1;
        for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
            if (cm->cmsg_level != SOL_PACKET || cm->cmsg_type != PACKET_AUXDATA)
                continue;
            tpacket_auxdata aux;
            memcpy(&aux, CMSG_DATA(cm), sizeof aux);
            if (aux.tp_status & TP_STATUS_VLAN_VALID)
                vlan = aux.tp_vlan_tci & 0x0fff;
        }
        agent_.frame_in(port, frame_, static_cast<size_t>(n), vlan, monotonic_ms(), uptime_seconds_now());
    }
}

size_t bridge_agent::fds(pollfd* out)
{
    size_t n = 0;
    for (const port_state& p : ports_)
        if (p.tap >= 0)
            out[n++] = {p.tap, POLLIN, 0};
    if (up_tap_ >= 0)
        out[n++] = {up_tap_, POLLIN, 0};
    if (own_fd_ >= 0)
        out[n++] = {own_fd_, POLLIN, 0};
    return n;
}

int bridge_agent::timeout_ms() const
{
    uint64_t now = monotonic_ms();
    uint64_t due = agent_.next_due();
    if (next_look_ < due)
        due = next_look_;
    for (uint64_t q : next_query_)
        if (q < due)
            due = q;
    return due <= now ? 0 : static_cast<int>(due - now > 60000 ? 60000 : due - now);
}

void bridge_agent::serve(const pollfd* fds, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP)))
            continue;
        for (int32_t p = 0; p < IGMP_MODEL_PORTS; p++)
            if (ports_[p].tap == fds[i].fd)
                read_tap(p + IGMP_MODEL_FIRST_PORT);
        if (fds[i].fd == own_fd_)
            drain_own_port();
        if (fds[i].fd == up_tap_)
            read_uplink();
    }
    uint64_t now = monotonic_ms();
    if (now >= next_look_)
        look_around();
    if (want_reconcile_)
        reconcile();
    // After a round of library requests that changed the model (each
    // settled as it came; a round whose save failed was undone whole), or
    // when the bridge or a port appeared: settings or static lists that
    // changed reach the bridge.  A turn for the ports' frames alone leaves
    // them be.
    if (model_changed_ || !settings_known_ || !statics_known_) {
        model_changed_ = false;
        apply_settings(false);
        sync_statics(false);
        sync_proxies();
    }
    // The agent queries its ports on each port's query interval, so that
    // the hosts' memberships are renewed before they run out whether or not
    // another querier serves them.
    general_queries(now, want_general_query_);
    agent_.tick(now);
}

void bridge_agent::sync_proxies()
{
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        unsigned bit = 1u << i;
        bool want = c_.port[i][0] && port_param(m_, i + IGMP_MODEL_FIRST_PORT, IGMP_CMD_GET_FUNC) == 2;
        if (want == !!(proxies_ & bit))
            continue;
        if (nl_.allow(want, c_.port[i], nullptr, false) < 0) {
            log_("bridge agent: port %d: %s", i + IGMP_MODEL_FIRST_PORT, nl_.error());
            continue; // tried again at the next change
        }
        proxies_ ^= bit;
        log_("bridge agent: port %d %s queries through the bridge (IGMP function %s)", i + IGMP_MODEL_FIRST_PORT,
             want ? "gets no" : "gets", want ? "2, proxy" : "other than 2");
    }
}

unsigned bridge_agent::managed_mask() const
{
    unsigned mask = 0;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        if (c_.port[i][0])
            mask |= 1u << i;
    return mask;
}

int bridge_agent::write_settings(const bridge_mcast& s, bridge_error* err)
{
    // What failed is not tried again until the settings change.
    applied_ = s;
    settings_known_ = true;
    int rc = bridge_mcast_apply(bridge_index_, s, err);
    applied_ok_ = rc == 0;
    if (rc == 0)
        log_("bridge agent: %s: snooping %s, IGMPv%u, MLDv%u, query interval %llu cs, response %llu cs, "
             "last member %llu cs x %u, startup queries %u",
             c_.bridge, s.snooping ? "on" : "off", s.igmp_version, s.mld_version,
             static_cast<unsigned long long>(s.query_intvl), static_cast<unsigned long long>(s.query_response_intvl),
             static_cast<unsigned long long>(s.last_member_intvl), s.last_member_cnt, s.startup_query_cnt);
    return rc;
}

void bridge_agent::apply_settings(bool force)
{
    keep_settled();
    if (!bridge_there())
        return;
    const bridge_mcast& s = settled_.bridge;
    if (!force && settings_known_ && same(s, applied_))
        return;
    bridge_error err;
    if (write_settings(s, &err) < 0)
        log_("bridge agent: %s", err.text);
}

void bridge_agent::keep_settled()
{
    settled_.igmp_flag = m_.sys.igmp_flag;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        memcpy(settled_.setting[i], m_.port[i].setting, sizeof settled_.setting[i]);
    settled_.bridge = bridge_mcast_of(m_, managed_mask());
}

int bridge_agent::settle(bridge_error* err)
{
    model_changed_ = true;
    bridge_mcast s = bridge_mcast_of(m_, managed_mask());
    // Nothing the bridge is told changed, or it has it already, or there
    // is no bridge to tell now.
    if (!bridge_there() || same(s, settled_.bridge) || (settings_known_ && applied_ok_ && same(s, applied_))) {
        keep_settled();
        return 0;
    }
    int rc = write_settings(s, err);
    if (rc == -ENODEV) {
        // Gone since it was last looked for: told when it is back.
        next_look_ = 0;
        keep_settled();
        return 0;
    }
    if (rc == 0) {
        keep_settled();
        return 0;
    }
    // Refused: the model as it was before the request, and the bridge (which
    // may have taken the attributes ahead of the one it refused) as it was
    // told before.  Whatever this second write meets, the request's own
    // failure says why.
    m_.sys.igmp_flag = settled_.igmp_flag;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++)
        memcpy(m_.port[i].setting, settled_.setting[i], sizeof settled_.setting[i]);
    bridge_error again;
    applied_ = settled_.bridge;
    applied_ok_ = bridge_mcast_apply(bridge_index_, settled_.bridge, &again) == 0;
    return rc;
}

bool bridge_agent::is_static(int32_t port, const uint8_t group[16]) const
{
    for (size_t i = 0; i < n_statics_; i++)
        if (statics_[i].port == port && memcmp(statics_[i].group, group, 16) == 0)
            return true;
    return false;
}

void bridge_agent::sync_statics(bool force)
{
    unsigned mask = managed_mask();
    uint64_t sum = statics_sum(m_, mask);
    if (!force && statics_known_ && sum == statics_sum_)
        return;
    // Unless the bridge or a port is new to the agent, only the groups
    // that a change of the lists brought are added.
    const bool all = force || !statics_known_;
    statics_sum_ = sum;
    statics_known_ = true;
    // The groups the lists name now: each row's range, link-local groups
    // left out (the bridge forwards them anyway).
    size_t n = 0;
    bool cut = false;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        if (!(mask & (1u << i)))
            continue;
        const igmp_model_port& p = m_.port[i];
        uint32_t rows = p.n_sta < IGMP_MODEL_MAX_STA ? p.n_sta : IGMP_MODEL_MAX_STA;
        for (uint32_t k = 0; k < rows; k++) {
            const igmp_sta_entry& r = p.sta[k];
            bool ipv6 = r.dst_start[0] == 0xff;
            size_t len = ipv6 ? 16 : 4;
            if (!ipv6 && (r.dst_start[0] & 0xf0) != 0xe0)
                continue; // not a multicast range
            uint8_t g[16];
            memcpy(g, r.dst_start, 16);
            for (size_t taken = 0; memcmp(g, r.dst_end, len) <= 0;) {
                if (taken == max_static_per_row || n == max_statics) {
                    cut = true;
                    break;
                }
                if (!is_link_local_group(g, ipv6)) {
                    static_group& w = wanted_[n];
                    w = {i + IGMP_MODEL_FIRST_PORT, ipv6, {}};
                    memcpy(w.group, g, 16);
                    bool dup = false;
                    for (size_t j = 0; j < n && !dup; j++)
                        dup = wanted_[j].port == w.port && memcmp(wanted_[j].group, w.group, 16) == 0;
                    if (!dup) {
                        n++;
                        taken++;
                    }
                }
                if (!next_address(g, len))
                    break;
            }
        }
    }
    if (cut)
        log_("bridge agent: static lists name more groups than %zu a row or %zu in all; the rest are not "
             "forwarded", max_static_per_row, max_statics);
    // Entries of groups no longer listed go, unless a join holds them.
    for (size_t i = 0; i < n_statics_; i++) {
        const static_group& g = statics_[i];
        bool kept = false;
        for (size_t j = 0; j < n && !kept; j++)
            kept = wanted_[j].port == g.port && memcmp(wanted_[j].group, g.group, 16) == 0;
        if (kept || agent_.has_timer(g.port, g.group))
            continue;
        static_group gone = g;
        statics_[i].port = 0; // no longer static: del_group removes it
        del_group(gone.port, gone.group, gone.ipv6);
    }
    bool fresh[max_statics];
    for (size_t j = 0; j < n; j++) {
        fresh[j] = true;
        for (size_t i = 0; i < n_statics_ && fresh[j]; i++)
            fresh[j] = statics_[i].port != wanted_[j].port || memcmp(statics_[i].group, wanted_[j].group, 16) != 0;
    }
    n_statics_ = 0;
    for (size_t j = 0; j < n; j++)
        statics_[n_statics_++] = wanted_[j];
    // The listed groups are (again) entries of their ports.
    for (size_t j = 0; j < n_statics_; j++)
        if ((all || fresh[j]) && ports_[statics_[j].port - IGMP_MODEL_FIRST_PORT].ifindex)
            add_group(statics_[j].port, statics_[j].group, statics_[j].ipv6);
}

void bridge_agent::reconcile()
{
    if (!bridge_there())
        return;
    want_reconcile_ = false;
    static netlink::mdb_entry found[1024];
    int n = nl_.mdb_permanent(bridge_index_, found, sizeof found / sizeof found[0]);
    if (n < 0) {
        log_("bridge agent: %s", nl_.error());
        return;
    }
    size_t kept = static_cast<size_t>(n) < sizeof found / sizeof found[0] ? static_cast<size_t>(n)
                                                                          : sizeof found / sizeof found[0];
    size_t removed = 0;
    statics_known_ = false;
    sync_statics(true); // statics_ is what the lists admit now
    for (size_t k = 0; k < kept; k++) {
        const netlink::mdb_entry& e = found[k];
        int32_t port = 0;
        for (int32_t i = 0; i < IGMP_MODEL_PORTS && !port; i++)
            if (c_.port[i][0] && ports_[i].ifindex == e.port)
                port = i + IGMP_MODEL_FIRST_PORT;
        if (!port || is_static(port, e.group) || agent_.has_timer(port, e.group))
            continue; // not a managed port's, or admitted
        if (nl_.mdb(false, bridge_index_, e.port, e.group, e.ipv6) < 0)
            log_("bridge agent: %s", nl_.error());
        else
            removed++;
    }
    log_("bridge agent: %s had %d permanent entr%s; %zu no longer admitted removed", c_.bridge, n,
         n == 1 ? "y" : "ies", removed);
}

uint64_t bridge_agent::query_interval_ms(int32_t port) const
{
    uint64_t qi = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_QUERY_INTERVAL));
    return qi ? qi * 1000 : UINT64_MAX;
}

void bridge_agent::general_queries(uint64_t now, bool all_ports)
{
    want_general_query_ = false;
    static const uint8_t all[16] = {};
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        int32_t port = i + IGMP_MODEL_FIRST_PORT;
        if (!c_.port[i][0])
            continue;
        // A port whose query interval was made shorter is queried on the
        // new one from now.
        uint64_t every = query_interval_ms(port);
        if (every != UINT64_MAX && next_query_[i] > now + every)
            next_query_[i] = now + every;
        if (!ports_[i].ifindex || (!all_ports && now < next_query_[i]))
            continue;
        send_query(port, all, false);
        send_query(port, all, true);
        next_query_[i] = every == UINT64_MAX ? UINT64_MAX : now + every;
    }
}

int bridge_agent::add_group(int32_t port, const uint8_t group[16], bool ipv6)
{
    const char* name = c_.port[port - IGMP_MODEL_FIRST_PORT];
    // The set first: the port's traffic of the group is let through only
    // once the bridge's entry exists, and never before it is admitted.
    int rc = nl_.allow(true, name, group, ipv6);
    if (rc == 0 && bridge_index_ && ports_[port - IGMP_MODEL_FIRST_PORT].ifindex)
        rc = nl_.mdb(true, bridge_index_, ports_[port - IGMP_MODEL_FIRST_PORT].ifindex, group, ipv6);
    char text[48];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, group, text, sizeof text);
    if (rc < 0)
        log_("bridge agent: port %d: %s: %s", port, text, nl_.error());
    else
        log_("bridge agent: port %d gets %s", port, text);
    return rc;
}

int bridge_agent::del_group(int32_t port, const uint8_t group[16], bool ipv6)
{
    if (is_static(port, group))
        return 0; // the static list keeps it
    const char* name = c_.port[port - IGMP_MODEL_FIRST_PORT];
    int rc = 0;
    if (bridge_index_ && ports_[port - IGMP_MODEL_FIRST_PORT].ifindex)
        rc = nl_.mdb(false, bridge_index_, ports_[port - IGMP_MODEL_FIRST_PORT].ifindex, group, ipv6);
    int rc2 = nl_.allow(false, name, group, ipv6);
    char text[48];
    inet_ntop(ipv6 ? AF_INET6 : AF_INET, group, text, sizeof text);
    if (rc < 0 || rc2 < 0)
        log_("bridge agent: port %d: %s: %s", port, text, nl_.error());
    else
        log_("bridge agent: port %d loses %s", port, text);
    return rc < 0 ? rc : rc2;
}

int bridge_agent::send_on(unsigned ifindex, const uint8_t* frame, size_t len)
{
    if (!ifindex || send_fd_ < 0)
        return -ENODEV;
    sockaddr_ll to = {};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(ifindex);
    to.sll_halen = 6;
    memcpy(to.sll_addr, frame, 6);
    if (sendto(send_fd_, frame, len, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0)
        return -errno;
    return 0;
}

int bridge_agent::send_upstream(const uint8_t* frame, size_t len)
{
    if (own_fd_ < 0)
        return send_on(uplink_index_, frame, len);
    // Written to the tap, the frame arrives on the own port: the bridge
    // hands it to its device's stack and, by the rules, to no port.
    if (!own_bridge_)
        return -ENODEV;
    return write(own_fd_, frame, len) < 0 ? -errno : 0;
}

void bridge_agent::own_source(bool ipv6, uint8_t out[16]) const
{
    memset(out, 0, 16);
    if (!ipv6)
        return;
    if (has_link_local_) {
        memcpy(out, link_local_, 16);
        return;
    }
    // None (yet): the one its MAC forms (EUI-64).
    out[0] = 0xfe, out[1] = 0x80;
    out[8] = bridge_mac_[0] ^ 2, out[9] = bridge_mac_[1], out[10] = bridge_mac_[2], out[11] = 0xff;
    out[12] = 0xfe, out[13] = bridge_mac_[3], out[14] = bridge_mac_[4], out[15] = bridge_mac_[5];
}

int bridge_agent::send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type)
{
    // From 0.0.0.0, as a proxy-reporting snooper may send (RFC 4541
    // 2.1.1), or from the bridge's link-local address (MLD needs one).
    uint8_t f[128], src[16];
    own_source(ipv6, src);
    size_t len = build_report(f, bridge_mac_, src, group, ipv6, version, type);
    return len ? send_upstream(f, len) : 0;
}

int bridge_agent::send_query(int32_t port, const uint8_t group[16], bool ipv6)
{
    uint8_t f[128], msg[28] = {}, dst[16] = {}, src[16];
    static const uint8_t zero[16] = {};
    bool general = memcmp(group, zero, 16) == 0;
    int32_t version = port_param(m_, port, IGMP_CMD_GET_VER);
    uint32_t lmi = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_LAST_INTERVAL));
    uint32_t mrt = general ? static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_QUERY_MAXRESP)) : lmi;
    uint32_t qi = static_cast<uint32_t>(port_param(m_, port, IGMP_CMD_GET_QUERY_INTERVAL));
    // The port's robustness (with 0, the upstream querier's).
    uint8_t robust = agent_.robustness(port, ipv6);
    if (mrt > 127)
        mrt = 127; // the one-byte code's exact range; a longer time is cut
    if (qi > 127)
        qi = 127;
    size_t mlen;
    own_source(ipv6, src);
    if (!ipv6) {
        // An IGMPv1 query has neither a maximum response time (its code is 0,
        // which tells hosts it is one) nor a group (RFC 1112): on a v1 port
        // a group-specific query goes out as a general one, which every
        // member answers.
        bool v1 = version == 1;
        if (v1)
            general = true;
        dst[0] = 224, dst[3] = 1;
        if (!general)
            memcpy(dst, group, 4);
        mlen = version == 3 ? 12 : 8;
        // The source is the port's querier address (a word whose bytes are
        // the address), 0.0.0.0 when none is set.
        int32_t q = port_param(m_, port, IGMP_CMD_GET_QUERY_IP);
        memcpy(src, &q, 4);
        msg[0] = 0x11;
        msg[1] = v1 ? 0 : static_cast<uint8_t>(mrt);
        if (!general)
            memcpy(msg + 4, group, 4);
        msg[8] = static_cast<uint8_t>(robust < 8 ? robust : 2);
        msg[9] = static_cast<uint8_t>(qi);
    } else {
        // MLDv2 query (hosts of MLDv1 take its first 24 bytes) from the
        // bridge's link-local address.
        dst[0] = 0xff, dst[1] = 0x02, dst[15] = 1;
        if (!general)
            memcpy(dst, group, 16);
        mlen = 28;
        msg[0] = 130;
        put16(msg + 4, static_cast<uint16_t>(mrt * 100)); // milliseconds
        if (!general)
            memcpy(msg + 8, group, 16);
        msg[24] = static_cast<uint8_t>(robust < 8 ? robust : 2);
        msg[25] = static_cast<uint8_t>(qi);
    }
    size_t len = membership_frame(f, bridge_mac_, src, dst, ipv6, msg, mlen);
    return send_on(ports_[port - IGMP_MODEL_FIRST_PORT].ifindex, f, len);
}

} // namespace xpon_bridge
