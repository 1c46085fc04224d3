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

#ifndef PACKET_IGNORE_OUTGOING
#define PACKET_IGNORE_OUTGOING 23
#endif

// A and X start at 0 (as the kernel runs every classic program); X is the
// length of the tags in the frame, then of the tags and IPv6 extension
// header.  Jumps count from the next instruction: the comments give the
// places they lead to.
#define LDX(k) BPF_STMT(BPF_LDX | BPF_IMM, k)
#define LD(size, k) BPF_STMT(BPF_LD | size | BPF_IND, k)
#define IF(k, t, f) BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, t, f)
const sock_filter tap_filter[] = {
    BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 12), // 0: the EtherType, or a tag
    IF(ETH_P_8021Q, 1, 0),                  // 1: 3
    IF(ETH_P_8021AD, 0, 6),                 // 2: 3, 9
    LDX(4),                                 // 3: one tag
    LD(BPF_H, 12),                          // 4
    IF(ETH_P_8021Q, 1, 0),                  // 5: 7
    IF(ETH_P_8021AD, 0, 2),                 // 6: 7, 9
    LDX(8),                                 // 7: two tags: no more are read
    LD(BPF_H, 12),                          // 8
    IF(ETH_P_IP, 0, 2),                     // 9: 10, 12
    LD(BPF_B, 23),                          // 10: IPv4's protocol
    IF(2, 22, 23),                          // 11: keep, drop
    IF(ETH_P_IPV6, 0, 22),                  // 12: 13, drop
    LD(BPF_B, 20),                          // 13: IPv6's next header
    IF(58, 15, 0),                          // 14: 30
    IF(0, 2, 0),                            // 15: 18
    IF(43, 1, 0),                           // 16: 18
    IF(60, 0, 17),                          // 17: 18, drop
    LD(BPF_B, 54),                          // 18: the extension header's next header
    BPF_STMT(BPF_ST, 0),                    // 19
    LD(BPF_B, 55),                          // 20: its length: X += (length + 1) * 8
    BPF_STMT(BPF_ALU | BPF_LSH | BPF_K, 3), // 21
    BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 8), // 22
    BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0), // 23
    BPF_STMT(BPF_MISC | BPF_TAX, 0),        // 24
    BPF_STMT(BPF_LD | BPF_MEM, 0),          // 25
    IF(58, 3, 0),                           // 26: 30
    IF(0, 6, 0),                            // 27: keep
    IF(43, 5, 0),                           // 28: keep
    IF(60, 4, 5),                           // 29: keep, drop
    LD(BPF_B, 54),                          // 30: ICMPv6's type
    IF(143, 2, 0),                          // 31: keep
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 130, 0, 2), // 32: 33, drop
    BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, 132, 1, 0), // 33: drop, keep
    BPF_STMT(BPF_RET | BPF_K, 0xffff),      // 34: keep
    BPF_STMT(BPF_RET | BPF_K, 0),           // 35: drop
};
#undef LDX
#undef LD
#undef IF
const unsigned short tap_filter_len = sizeof tap_filter / sizeof tap_filter[0];

int taps::tap_on(unsigned ifindex, const char* name, bool outgoing)
{
    // Protocol 0: the socket takes no frame until it is bound, and then
    // its filter and its options are already there, so that no frame of
    // another interface, none the filter drops and no outgoing one (but
    // where they are asked for) is ever queued on it.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        log_("bridge agent: tap on %s: %s", name, strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on);
    if (!outgoing)
        setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &on, sizeof on);
    sock_fprog prog = {tap_filter_len, const_cast<sock_filter*>(tap_filter)};
    setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &prog, sizeof prog);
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
        up_tap_ = up ? tap_on(up, c_.uplink, routed(c_)) : -1;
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
                read(port_tap_[p], port_at_[p], p + IGMP_MODEL_FIRST_PORT, c_.port[p], to);
        if (up_tap_ >= 0 && fds[i].fd == up_tap_)
            read(up_tap_, up_at_, 0, c_.uplink, to);
    }
}

void taps::read(int& tap, unsigned& at, int32_t port, const char* name, frame_sink& to)
{
    // At most a few batches a round, so that one busy port cannot starve
    // the service's clients.
    for (int k = 0; k < 8 && tap >= 0; k++) {
        mmsghdr m[batch];
        iovec iov[batch];
        sockaddr_ll from[batch];
        alignas(cmsghdr) char control[batch][CMSG_SPACE(sizeof(tpacket_auxdata))];
        memset(m, 0, sizeof m);
        for (int i = 0; i < batch; i++) {
            iov[i] = {frame_[i], sizeof frame_[i]};
            msghdr& h = m[i].msg_hdr;
            h.msg_name = &from[i];
            h.msg_namelen = sizeof from[i];
            h.msg_iov = &iov[i];
            h.msg_iovlen = 1;
            h.msg_control = control[i];
            h.msg_controllen = sizeof control[i];
        }
        int n = recvmmsg(tap, m, batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return;
            // The interface went away: its tap is opened again when the
            // kernel side finds it.
            log_("bridge agent: tap on %s: %s", name, strerror(errno));
            close(tap);
            tap = -1;
            at = 0;
            return;
        }
        for (int i = 0; i < n; i++) {
            int vlan = -1;
            for (cmsghdr* cm = CMSG_FIRSTHDR(&m[i].msg_hdr); cm; cm = CMSG_NXTHDR(&m[i].msg_hdr, cm)) {
                if (cm->cmsg_level != SOL_PACKET || cm->cmsg_type != PACKET_AUXDATA)
                    continue;
                tpacket_auxdata aux;
                memcpy(&aux, CMSG_DATA(cm), sizeof aux);
                if (aux.tp_status & TP_STATUS_VLAN_VALID)
                    vlan = aux.tp_vlan_tci & 0x0fff;
            }
            const bool out = from[i].sll_pkttype == PACKET_OUTGOING;
            if (port) {
                if (!out)
                    to.port_frame(port, frame_[i], m[i].msg_len, vlan);
            } else if (out == routed(c_)) {
                // On a routed gateway the querier is the bridge device's
                // own stack: its queries are outgoing frames of the device
                // (what arrives there came from the ports, the bridge's own
                // querier's among them).  Otherwise they arrive on the
                // uplink port, and what goes out there is the agent's and
                // the bridge's.  The agent's own queries go out on the
                // managed ports only and are never seen here.
                to.uplink_frame(frame_[i], m[i].msg_len);
            }
        }
        if (n < batch)
            return;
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
