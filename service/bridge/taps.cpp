// SPDX-License-Identifier: MIT
// The taps and the sending socket.
#include "taps.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace xpon_bridge {

taps::taps(const bridge_config& c, const kernel& k, logger log) : c_(c), k_(k), log_(log)
{
    for (int& t : port_tap_)
        t = -1;
}

taps::~taps()
{
    for (int t : port_tap_)
        if (t >= 0)
            close(t);
    if (up_tap_ >= 0)
        close(up_tap_);
    if (send_fd_ >= 0)
        close(send_fd_);
}

bool taps::open()
{
    send_fd_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (send_fd_ < 0) {
        log_("bridge agent: packet socket: %s", strerror(errno));
        return false;
    }
    return true;
}

int taps::tap_on(unsigned ifindex, const char* name, bool queries_only)
{
    // Protocol 0: the socket takes no frame until it is bound, so that no
    // frame of another interface is ever queued on it.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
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

void taps::follow(unsigned* opened)
{
    *opened = 0;
    for (int32_t i = 0; i < IGMP_MODEL_PORTS; i++) {
        if (!c_.port[i][0])
            continue;
        unsigned now = k_.port_index(i + IGMP_MODEL_FIRST_PORT);
        if (now == port_at_[i] && (port_tap_[i] >= 0 || !now))
            continue;
        if (port_tap_[i] >= 0)
            close(port_tap_[i]);
        port_tap_[i] = now ? tap_on(now, c_.port[i], false) : -1;
        port_at_[i] = now;
        if (port_tap_[i] >= 0)
            *opened |= 1u << i;
    }
    unsigned up = k_.uplink_index();
    if (up != up_at_ || (up && up_tap_ < 0)) {
        if (up_tap_ >= 0)
            close(up_tap_);
        up_tap_ = up ? tap_on(up, c_.uplink, true) : -1;
        up_at_ = up;
    }
}

size_t taps::fds(pollfd* out) const
{
    size_t n = 0;
    for (int t : port_tap_)
        if (t >= 0)
            out[n++] = {t, POLLIN, 0};
    if (up_tap_ >= 0)
        out[n++] = {up_tap_, POLLIN, 0};
    return n;
}

void taps::serve(const pollfd* fds, size_t n, frame_sink& to)
{
    for (size_t i = 0; i < n; i++) {
        if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)))
            continue;
        for (int32_t p = 0; p < IGMP_MODEL_PORTS; p++)
            if (port_tap_[p] >= 0 && port_tap_[p] == fds[i].fd)
                read_port(p + IGMP_MODEL_FIRST_PORT, to);
        if (up_tap_ >= 0 && fds[i].fd == up_tap_)
            read_uplink(to);
    }
}

int taps::receive(int& tap, int* vlan, uint8_t* pkttype)
{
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
    ssize_t n = recvmsg(tap, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR)
            return 0;
        // The interface went away: its tap is opened again when the kernel
        // side finds it.
        int e = errno;
        close(tap);
        tap = -1;
        return -e;
    }
    *pkttype = from.sll_pkttype;
    *vlan = -1;
    for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
        if (cm->cmsg_level != SOL_PACKET || cm->cmsg_type != PACKET_AUXDATA)
            continue;
        tpacket_auxdata aux;
        memcpy(&aux, CMSG_DATA(cm), sizeof aux);
        if (aux.tp_status & TP_STATUS_VLAN_VALID)
            *vlan = aux.tp_vlan_tci & 0x0fff;
    }
    return n > 0 ? static_cast<int>(n) : 0;
}

void taps::read_port(int32_t port, frame_sink& to)
{
    const int i = port - IGMP_MODEL_FIRST_PORT;
    // At most a few frames a round, so that one busy port cannot starve
    // the service's clients.
    for (int k = 0; k < 64 && port_tap_[i] >= 0; k++) {
        int vlan;
        uint8_t type;
        int n = receive(port_tap_[i], &vlan, &type);
        if (n < 0) {
            log_("bridge agent: port %d (%s): %s", port, c_.port[i], strerror(-n));
            port_at_[i] = 0;
        }
        if (n <= 0)
            return;
        if (type != PACKET_OUTGOING)
            to.port_frame(port, frame_, static_cast<size_t>(n), vlan);
    }
}

void taps::read_uplink(frame_sink& to)
{
    for (int k = 0; k < 64 && up_tap_ >= 0; k++) {
        int vlan;
        uint8_t type;
        int n = receive(up_tap_, &vlan, &type);
        if (n < 0) {
            log_("bridge agent: uplink %s: %s", c_.uplink, strerror(-n));
            up_at_ = 0;
        }
        if (n <= 0)
            return;
        // On a routed gateway the querier is the bridge device's own stack:
        // its queries are outgoing frames of the device (what arrives there
        // came from the ports, the bridge's own querier's among them).
        // Otherwise they arrive on the uplink port, and what goes out there
        // is the agent's and the bridge's.  The agent's own queries go out
        // on the managed ports only and are never seen here.
        if ((type == PACKET_OUTGOING) == routed(c_))
            to.uplink_frame(frame_, static_cast<size_t>(n));
    }
}

int taps::send_on(unsigned ifindex, const uint8_t* frame, size_t len)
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

int taps::send_upstream(const uint8_t* frame, size_t len)
{
    if (k_.own_fd() < 0)
        return send_on(k_.uplink_index(), frame, len);
    // Written to the tap, the frame arrives on the own port: the bridge
    // hands it to its device's stack and, by the rules, to no port.
    if (!k_.own_attached())
        return -ENODEV;
    return write(k_.own_fd(), frame, len) < 0 ? -errno : 0;
}

int taps::send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type)
{
    // From 0.0.0.0, as a proxy-reporting snooper may send (RFC 4541
    // 2.1.1), or from the bridge's link-local address (MLD needs one).
    uint8_t f[128], src[16] = {};
    if (ipv6)
        k_.link_local(src);
    size_t len = build_report(f, k_.bridge_mac(), src, group, ipv6, version, type);
    return len ? send_upstream(f, len) : 0;
}

int taps::send_query(int32_t port, const query_fields& q)
{
    uint8_t f[max_query_frame];
    query_fields with = q;
    if (q.ipv6)
        k_.link_local(with.source); // MLD queries come from the bridge's link-local address
    size_t len = build_query(f, k_.bridge_mac(), with);
    return send_on(k_.port_index(port), f, len);
}

} // namespace xpon_bridge
