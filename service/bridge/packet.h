/* SPDX-License-Identifier: MIT */
// Membership messages in Ethernet frames as a bridge port's tap sees them:
// IGMPv1, v2 and v3 (RFC 1112, 2236, 3376) and MLDv1 and v2 (RFC 2710,
// 3810), behind at most two VLAN tags.  The parser reads the frame in
// place and allocates nothing; group records of v3 and MLDv2 reports are
// read one by one from the checked frame.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace xpon_bridge {

// What a frame is.
enum class message : uint8_t {
    other = 0,   // not a membership message (traffic, ARP, neighbour discovery)
    bad,         // an IGMP or MLD message too short to tell which
    query,       // an IGMP or MLD query: it passes (the agent hears the uplink's)
    v1_report,   // IGMPv1 membership report
    v2_report,   // IGMPv2 membership report
    v2_leave,    // IGMPv2 leave group
    v3_report,   // IGMPv3 membership report
    mld1_report, // MLDv1 multicast listener report
    mld1_done,   // MLDv1 multicast listener done
    mld2_report, // MLDv2 multicast listener report
};

// Why a membership message is dropped; none for a good one.
enum class fault : uint8_t {
    none = 0,
    truncated,       // shorter than its headers or its own lengths say
    malformed,       // a field no sender may write (a unicast group, a fragment, an MLD source off the link)
    no_router_alert, // a v2, v3 or MLD message without the Router Alert option
    bad_ttl,         // TTL or hop limit other than 1
    bad_checksum,    // IPv4 header, IGMP or ICMPv6 checksum wrong
    count_
};

const char* fault_name(fault f);

// Record types of IGMPv3 and MLDv2 reports.
enum record_type : uint8_t {
    mode_is_include = 1,
    mode_is_exclude = 2,
    change_to_include = 3,
    change_to_exclude = 4,
    allow_new_sources = 5,
    block_old_sources = 6,
};

// A parsed frame.  Addresses are 16-byte fields: an IPv4 address in bytes
// 0-3 with the rest zero, an IPv6 address whole.
struct frame {
    message kind;
    fault drop;
    bool ipv6;
    bool tagged;    // the frame carried an 802.1Q or 802.1ad tag (or the tap's aux data did)
    uint16_t vlan;  // the outer tag's VLAN id, when tagged
    uint8_t src_mac[6];
    uint8_t dst_mac[6];
    uint8_t source[16];  // the IP source
    uint8_t dest[16];    // the IP destination
    uint8_t group[16];   // v1, v2 and MLDv1, and a query's: the group; zero otherwise
    // A query's: its version (IGMP 1-3, MLD 1-2), QRV (IGMPv3 and MLDv2;
    // 0 otherwise), maximum response time (ms) and QQIC's interval (s).
    uint8_t version;
    uint8_t qrv;
    uint32_t max_resp_ms;
    uint32_t qqi;
    uint16_t n_records;  // v3 and MLDv2 reports
    const uint8_t* l3;   // the IP header, for a frame to be sent on
    size_t l3_len;       // the IP packet's length (total length, not the frame's)
    const uint8_t* records; // the first group record
    size_t records_len;
};

// One group record.
struct group_record {
    uint8_t type;
    uint8_t group[16];
    uint16_t n_sources;
    const uint8_t* sources; // n_sources addresses of 4 (IPv4) or 16 (IPv6) bytes
};

// Parses a frame from its Ethernet header on.  aux_vlan is the tag the tap
// reported out of band (a VLAN id, or -1 when none).  Anything that is not
// a membership message comes back as message::other with fault::none.
frame parse_frame(const uint8_t* data, size_t len, int aux_vlan);

// Where a walk over a report's records stands.
struct record_cursor {
    size_t offset = 0;
    uint16_t index = 0;
};

// The next record of a good v3 or MLDv2 report; false past the last one
// its header claims.
bool next_record(const frame& f, record_cursor& at, group_record* out);

// Source i of a record, as a 16-byte field.
void record_source(const frame& f, const group_record& r, uint16_t i, uint8_t out[16]);

// What a record asks of the group as a whole.
enum class change : uint8_t {
    none = 0, // no change of (*,G) membership
    join,     // to receive the group (from any source, or from the record's sources)
    leave,    // to stop receiving it
};
struct record_meaning {
    change what;
    bool any_source; // a join of every source (exclude mode), not of the listed ones
};
record_meaning meaning_of(const group_record& r);

// A report with only the records whose bit is set in keep (bit i of byte
// i / 8), checksums and lengths made anew; data is the frame that f was
// parsed from.  The rebuilt frame's length, or 0 when out is too small.
size_t rebuild_report(const uint8_t* data, const frame& f, const uint8_t* keep, uint8_t* out,
                      size_t cap);

// An IGMP or MLD message from source to dst in a frame from mac (TTL or hop
// limit 1, Router Alert), its checksum and the IP header's made here; the
// message's own checksum field is overwritten.  Addresses are 16-byte
// fields.  out holds at least 14 + 48 + mlen bytes; the frame's length.
size_t membership_frame(uint8_t* out, const uint8_t mac[6], const uint8_t source[16], const uint8_t dst[16],
                        bool ipv6, const uint8_t* msg, size_t mlen);

// The agent's own report of a group (IGMP functions 1 and 2), by version,
// for (*,G): type is the record of IGMPv3 and MLDv2, CHANGE_TO_INCLUDE {}
// (a leave), CHANGE_TO_EXCLUDE {} (a join) or MODE_IS_EXCLUDE {} (an
// answer), to 224.0.0.22 or ff02::16.  Older versions: a leave is an IGMPv2
// leave to 224.0.0.2 or an MLDv1 done to ff02::2 (IGMPv1 has none: 0), a
// join an IGMPv1, v2 or MLDv1 report to the group.  out holds at least 96
// bytes; the frame's length.
size_t build_report(uint8_t* out, const uint8_t mac[6], const uint8_t source[16], const uint8_t group[16],
                    bool ipv6, uint8_t version, uint8_t type);

// A query's header fields, as RFC 2236 2 (IGMPv1 and v2), RFC 3376 4.1
// (IGMPv3) and RFC 3810 5.1 (MLDv1 and v2) lay them out.
struct query_fields {
    bool ipv6;
    uint8_t version;      // IGMP 1-3, MLD 1-2
    uint8_t group[16];    // zero: a general query
    uint8_t source[16];   // the IP source (IPv4: bytes 0-3; MLD: a link-local address)
    uint32_t max_resp_ms; // maximum response time
    uint8_t qrv;          // robustness (IGMPv3, MLDv2); above 7 it is sent as 0
    uint32_t qqi_s;       // query interval in seconds (IGMPv3, MLDv2)
    uint8_t n_sources;    // a group-and-source-specific query's (IGMPv3, MLDv2), at most max_query_sources
    const uint8_t* sources; // n_sources 16-byte fields
};

// The sources one query carries at most, and the frame that holds it.
constexpr size_t max_query_sources = 16;
constexpr size_t max_query_frame = 128 + 16 * max_query_sources;

// Where the fields of a query lie in its message: the IGMP header of
// RFC 2236 2 (IGMPv1 and v2: type, max response code in tenths, checksum,
// group) and the fields that RFC 3376 4.1 adds (IGMPv3); the ICMPv6
// header of RFC 3810 5.1 (MLDv1 ends with the group).
namespace igmp_query_at {
enum : uint8_t {
    type = 0,          // 0x11
    max_resp_code = 1, // tenths of a second: IGMPv2 linear, IGMPv3 a time code; 0 in IGMPv1
    checksum = 2,
    group = 4,
    s_qrv = 8,         // IGMPv3: reserved (4 bits), S (1), QRV (3)
    qqic = 9,          // IGMPv3: a time code of seconds
    n_sources = 10,    // IGMPv3
    v2_length = 8,
    v3_length = 12,
};
}
namespace mld_query_at {
enum : uint8_t {
    type = 0,          // 130
    code = 1,
    checksum = 2,
    max_resp_code = 4, // 16 bits, milliseconds: MLDv1 linear, MLDv2 a time code
    group = 8,
    s_qrv = 24,        // MLDv2: reserved (4), S (1), QRV (3)
    qqic = 25,         // MLDv2
    n_sources = 26,
    v1_length = 24,
    v2_length = 28,
};
}

// A time code of IGMPv3 (8 bits, RFC 3376 4.1.1 and 4.1.7) and MLDv2 (16
// bits for the maximum response, RFC 3810 5.1.3; 8 for QQIC, 5.1.9): below
// half the code's range the value itself, above it a mantissa and an
// exponent.  encode gives the largest value the code can carry that is
// not above v (the largest code for a v beyond them all); decode reads one.
uint32_t encode_time_code(uint32_t v, unsigned bits);
uint32_t decode_time_code(uint32_t code, unsigned bits);

// A query in a frame from mac to all hosts (ff02::1, 224.0.0.1) or, when
// group-specific, to the group, TTL or hop limit 1 with a Router Alert.
// IGMPv1 has no maximum response and no group (a group-specific one goes
// out as general), IGMPv2 8 bytes with its time in tenths (at most 25.5
// s), IGMPv3 12 bytes; MLDv1 24 bytes with its time in milliseconds (at
// most 65.535 s), MLDv2 28 (its first 24 an MLDv1 query); the sources
// follow (IGMPv3 and MLDv2; an IGMPv1, v2 or MLDv1 query asks for the
// group).  out holds max_query_frame bytes; the frame's length.
size_t build_query(uint8_t* out, const uint8_t mac[6], const query_fields& q);

// The Internet checksum of a buffer, with an initial partial sum.
uint16_t inet_checksum(const uint8_t* data, size_t len, uint32_t sum);

// A group address that no admission applies to: 224.0.0.0/24, ff02::/16.
bool is_link_local_group(const uint8_t group[16], bool ipv6);

} // namespace xpon_bridge
