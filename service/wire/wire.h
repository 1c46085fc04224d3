/* SPDX-License-Identifier: MIT */
// The frames between the module service (xpon_igmpd) and its clients: the
// forwarding shim, which carries the library's requests, and the service's
// own control commands.  One frame per message on a SOCK_SEQPACKET Unix
// socket; every word in the machine's native byte order, so a client of the
// other byte order is told apart by the magic word and refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "igmp_model.h"

namespace xpond::wire {

inline constexpr uint32_t magic = 0x58494731u; // "XIG1"
inline constexpr uint32_t magic_swapped = 0x31474958u;
inline constexpr uint16_t version = 1;

// Environment variable and flag that name the service's socket.
inline constexpr const char* socket_env = "XPON_IGMP_SOCKET";

enum op : uint16_t {
    op_request = 1,  // one module request: request_body, then the block copied in
    op_join = 2,     // membership_body
    op_leave = 3,    // membership_body
    op_counter = 4,  // counter_body
    op_onu_type = 5, // onu_type_body
    op_dump = 6,     // dump_body; the answer carries one piece of the state
    op_stats = 7,    // no body, or a stats_request; the answer carries a stats_body (and what was asked)
};

struct header {
    uint32_t magic;
    uint16_t version;
    uint16_t op;
    uint32_t length; // of the whole frame, header included
    uint32_t reserved; // 0
};
static_assert(sizeof(header) == 16);

// A module request as the program put it behind ifr_data, the value word
// widened to 64 bits.  The block follows when the command copies one in and
// the value word is not 0.
struct request_body {
    int32_t type;
    int32_t command;
    int32_t index;
    int32_t reserved;
    uint64_t value;
};
static_assert(sizeof(request_body) == 24);

struct membership_body {
    int32_t port;
    int32_t vlan;
    uint32_t ago; // join: the join happened this many seconds ago
    uint32_t reserved;
    uint8_t group[16];
    uint8_t source[16];
    uint8_t client[16];
};
static_assert(sizeof(membership_body) == 64);

struct counter_body {
    int32_t port;
    int32_t which; // enum igmp_model_counter
    uint32_t value;
    uint32_t reserved;
};

struct onu_type_body {
    int32_t type;
    uint32_t reserved;
};

struct dump_body {
    uint32_t offset; // into struct igmp_model
    uint32_t reserved;
};

// What answers the module requests: the model alone, or the model as the
// bridge agent's (serve --bridge).
enum backend : uint32_t { backend_model = 0, backend_bridge = 1 };

struct stats_body {
    uint64_t requests;  // module requests answered
    uint64_t rejected;  // frames refused as malformed
    uint64_t clients;   // connections accepted
    uint64_t refused;   // connections refused (credentials or limits)
    uint32_t backend;   // enum backend
    uint32_t reserved;  // 0
};
static_assert(sizeof(stats_body) == 40);

// The stats frame's body, which older clients do not send: the parts of
// the answer wanted after the stats_body (this service has one, the
// counters, which any body gets).  Without it the answer is the
// stats_body alone, as it always was; an older service refuses the body
// (EPROTO), and a client then asks again without it.
struct stats_request {
    uint32_t parts;    // stats_counters
    uint32_t reserved; // 0
};
inline constexpr uint32_t stats_counters = 1;

// With stats_counters: a head, then n names (NUL-terminated: lower-case
// letters, digits and '_'), then n rows of the places' numbers: the
// counters of what the bridge agent dropped and refused (none with the
// model's backend).
struct counters_head {
    uint32_t n;
    uint32_t places; // a row's numbers: the agent's own (no port), then ports 1-4
};
inline constexpr size_t counter_name = 16;
inline constexpr size_t counter_places = IGMP_MODEL_PORTS + 1;
inline constexpr size_t max_counters = 64;

// A stats answer read: the stats, and the counters it carried (n 0: none,
// or an older service's answer).
struct stats_answer {
    stats_body stats;
    uint32_t n;
    char names[max_counters][counter_name];
    uint32_t counts[max_counters][counter_places];
};

// The answer: rc is 0 or more, or a negative errno; on success the bytes
// copied out follow (the block, the 4-byte result, a piece of the state).
struct reply {
    header h;
    int32_t rc;
    uint32_t reserved;
};
static_assert(sizeof(reply) == 24);

inline constexpr size_t dump_piece = 16384;
static_assert(sizeof(stats_body) + sizeof(counters_head) +
                  max_counters * (counter_name + sizeof(uint32_t) * counter_places) <= dump_piece);
// No frame from a client is longer; longer ones are refused.
inline constexpr size_t max_request = sizeof(header) + sizeof(request_body) + 256;
inline constexpr size_t max_reply = sizeof(reply) + dump_piece;

// Builds a frame in out: the header, then body_len bytes of body and
// tail_len bytes of tail (either may be empty).  The frame's length, or 0
// when it would not fit in cap bytes.
size_t build_frame(void* out, size_t cap, uint16_t op, const void* body, size_t body_len,
                   const void* tail = nullptr, size_t tail_len = 0);

// Builds the answer to a frame of operation op in out: the reply header with
// rc, followed by the payload_len bytes that are already at
// out + sizeof(reply).  The answer's length.
size_t build_reply(void* out, uint16_t op, int rc, size_t payload_len);

// An answer as received: rc, and the payload that follows the reply header.
struct answer {
    int rc;
    const unsigned char* payload;
    size_t payload_len;
};

// Checks n received bytes as the answer to a frame of operation op: false
// when they are not one (too short, foreign magic or version, another
// operation, a length word that does not match).
bool check_reply(const void* in, size_t n, uint16_t op, answer* out);

// Reads the payload of a stats answer (len bytes) into out; counters:
// whether they were asked for.  False when it is not one.
bool read_stats(const unsigned char* payload, size_t len, bool counters, stats_answer* out);

// Sends one frame on fd and takes the answer of op into in (max_reply
// bytes): 0, or a negative errno (-EPROTO: no answer of op).
int exchange(int fd, uint16_t op, const void* body, size_t len, unsigned char* in, answer* a);

// Asks the service on fd for its stats and its counters, and reads the
// answer into out (an older service's without counters): 0, or a negative
// errno (-EPROTO: no answer of the service's).
int ask_stats(int fd, stats_answer* out);

// Where the socket is when neither the flag nor $XPON_IGMP_SOCKET names
// one: xpon_igmp.sock in a folder that only this user can reach, so that no
// one else can put a socket or anything else in its place.  The folder is
// $XDG_RUNTIME_DIR, else xpon_igmp-UID in $TMPDIR (or /tmp).  It must be a
// folder (not a link to one) of this user that group and others cannot
// use; with create, a missing xpon_igmp-UID is made with mode 0700.  The
// path is written to out (n bytes); false with the reason in why (why_len
// bytes) when it cannot be used.
bool default_socket_path(char* out, size_t n, bool create, char* why, size_t why_len);

// The socket path: $XPON_IGMP_SOCKET as it is, else the default.
bool socket_path(char* out, size_t n, bool create, char* why, size_t why_len);

// Connects to the service at path and checks who it is: this user, root,
// or the user that root gave the socket's folder to (a system service's
// own folder, as systemd's RuntimeDirectory= of its User= or DynamicUser=
// makes it: the folder that holds it root's and writable by root alone).
// The descriptor, or a negative errno with *why saying what failed.
int connect_service(const char* path, const char** why);

} // namespace xpond::wire
