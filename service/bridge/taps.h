/* SPDX-License-Identifier: MIT */
// The agent's taps and its sending: an AF_PACKET socket on every managed
// port (each report before the bridge sees it) and on the uplink (the
// upstream querier's queries; on a routed gateway the bridge device's own
// outgoing frames), and one socket that sends frames out on one interface,
// or into the agent's own port.  Every tap has the socket filter below, so
// that streams and unicast floods neither wake the agent nor fill the
// tap's buffer.  Frames are read without blocking, in batches of one
// system call (recvmmsg); outgoing frames (PACKET_OUTGOING) are not taken where they
// are not wanted (by the kernel, PACKET_IGNORE_OUTGOING; before Linux 4.20
// by the reader).
#pragma once

#include <linux/filter.h>
#include <poll.h>
#include <stddef.h>
#include <stdint.h>

#include "config.h"
#include "igmp_model.h"
#include "kernel.h"
#include "snooper.h"

namespace xpon_bridge {

// The taps' socket filter (classic BPF), which keeps every frame that
// parse_frame() reads as IGMP or MLD: IPv4 with protocol 2, IPv6 with
// ICMPv6 130, 131, 132 or 143 directly or after one extension header (hop-
// by-hop, destination options, routing; after two of them, whatever
// follows), behind none, one or two tags in the frame (an outer tag that
// the kernel took out is in the auxiliary data, and moves nothing).
// Others, and anything too short to tell, are dropped.
extern const sock_filter tap_filter[];
extern const unsigned short tap_filter_len;

// Where the taps' frames go.
class frame_sink {
public:
    // A frame that arrived on a port (vlan: the tag the driver took out,
    // -1 when none).
    virtual void port_frame(int32_t port, const uint8_t* frame, size_t len, int vlan) = 0;
    // A frame of the upstream querier's side.
    virtual void uplink_frame(const uint8_t* frame, size_t len) = 0;

protected:
    ~frame_sink() = default;
};

class taps final : public sender {
public:
    using logger = void (*)(const char* fmt, ...);

    taps(const bridge_config& c, const kernel& k, logger log);
    ~taps();
    taps(const taps&) = delete;
    taps& operator=(const taps&) = delete;

    // The sending socket: false (logged) when it cannot be had.
    bool open();
    // The taps follow the interfaces as the kernel side found them: a tap
    // on each managed port and the uplink that is there, none where it is
    // not.  Ports whose tap was opened anew are in *opened (bit 0: port 1).
    void follow(unsigned* opened);

    // The descriptors to poll, and after poll, serving them.
    static constexpr size_t max_fds = IGMP_MODEL_PORTS + 1;
    size_t fds(pollfd* out) const;
    void serve(const pollfd* fds, size_t n, frame_sink& to);

    // ---- sender ----
    int send_upstream(const uint8_t* frame, size_t len) override;
    int send_query(int32_t port, const query_fields& q) override;
    int send_report(const uint8_t group[16], bool ipv6, uint8_t version, uint8_t type) override;

private:
    // A packet socket on the interface, seeing only its filtered frames
    // from the first; with outgoing, the interface's outgoing ones too.
    int tap_on(unsigned ifindex, const char* name, bool outgoing);
    // The tap's frames (of port; 0: the uplink's) to the sink, a batch at
    // a time; a tap that fails is closed (at: 0), to be opened again when
    // the kernel side finds its interface.
    void read(int& tap, unsigned& at, int32_t port, const char* name, frame_sink& to);
    int send_on(unsigned ifindex, const uint8_t* frame, size_t len);

    bridge_config c_;
    const kernel& k_;
    logger log_;
    int send_fd_ = -1;
    int port_tap_[IGMP_MODEL_PORTS];
    unsigned port_at_[IGMP_MODEL_PORTS] = {}; // the ifindex each tap is on
    int up_tap_ = -1;
    unsigned up_at_ = 0;
    static constexpr int batch = 8;
    uint8_t frame_[batch][9216];
};

} // namespace xpon_bridge
