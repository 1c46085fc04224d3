// SPDX-License-Identifier: MIT
// Frames answered over the model: one table of operations with the size of
// each body, checked in one place before a handler sees the body.
#include "frames.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>


#include "address.h"
#include "igmp_model_names.h"
// The model numbers its errors as Linux's generic table; the wire carries
// this system's (MIPS numbers EOPNOTSUPP otherwise).
#include "igmp_model_errno.h"
#include "log.h"

namespace xpond::frames {
namespace {

// One frame being answered.
struct call {
    const context& ctx;
    const wire::header& h;
    const unsigned char* body;
    size_t len;
    unsigned char* payload; // behind the reply header
    size_t payload_len;
    outcome& res;
};

void note(outcome& res, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void note(outcome& res, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(res.note, sizeof res.note, fmt, ap);
    va_end(ap);
}

// A frame that is not one: noted, counted, answered with -err.
#define REJECT(res, err, ...) (note((res), __VA_ARGS__), (res).rejected = true, -(err))

template <class T> T body_as(const call& c)
{
    T t;
    memcpy(&t, c.body, sizeof t);
    return t;
}

int on_request(call& c)
{
    auto req = body_as<wire::request_body>(c);
    if (req.type != IGMP_REQUEST_TYPE)
        return REJECT(c.res, EINVAL, "wrong type word %d (command %d)", req.type, req.command);
    const igmp_model_command* cmd = igmp_model_find(req.command);
    if (cmd == nullptr)
        return REJECT(c.res, EOPNOTSUPP, "unknown command %d", req.command);
    size_t block = (cmd->kind == IGMP_MODEL_BLOCK && req.value != 0) ? cmd->in_size : 0;
    size_t got = c.len - sizeof req;
    if (got != block)
        return REJECT(c.res, EPROTO, "command %d with a block of %zu bytes, it carries %zu", req.command, got,
                      block);

    // Blocks copied between the frame and the model, each with the size
    // that the command's table entry gives.
    struct blocks {
        const unsigned char* in;
        size_t in_len;
        unsigned char* out;
        size_t out_len;
        uint32_t now;
    } b = {c.body + sizeof req, block, c.payload, 0, c.ctx.now};
    auto copy_in = [](void* ctx, void* dst, uint64_t src, size_t n) {
        auto* f = static_cast<blocks*>(ctx);
        if (src == 0 || n != f->in_len)
            return -IGMP_MODEL_EFAULT;
        memcpy(dst, f->in, n);
        return 0;
    };
    auto copy_out = [](void* ctx, uint64_t dst, const void* src, size_t n) {
        auto* f = static_cast<blocks*>(ctx);
        if (dst == 0 || n > wire::max_reply - sizeof(wire::reply))
            return -IGMP_MODEL_EFAULT;
        memcpy(f->out, src, n);
        f->out_len = n;
        return 0;
    };
    auto clock = [](void* ctx) { return static_cast<blocks*>(ctx)->now; };
    igmp_model_env env = {&b, copy_in, copy_out, clock};
    if (const char* why = c.ctx.refused ? c.ctx.refused(c.ctx.refused_ctx, req.command) : nullptr) {
        c.ctx.stats->requests++;
        note(c.res, "%s (%d) index %d refused: %s", igmp_model_command_name(req.command), req.command, req.index, why);
        return -EOPNOTSUPP;
    }
    igmp_model_request mreq = {req.type, req.command, req.index, req.value};
    igmp_model_changes changes = {};
    int rc = igmp_model_errno(igmp_model_handle_counted(c.ctx.model, &env, &mreq, &changes));
    c.res.changes = changes.saved != 0;
    c.ctx.stats->requests++;
    c.payload_len = rc >= 0 ? b.out_len : 0;
    if (c.ctx.verbose) {
        // The value word as the command uses it: a number, or an address.
        char value[24];
        if (cmd->kind == IGMP_MODEL_VALUE)
            snprintf(value, sizeof value, "%d", static_cast<int32_t>(static_cast<uint32_t>(req.value)));
        else
            snprintf(value, sizeof value, "0x%llx", static_cast<unsigned long long>(req.value));
        note(c.res, "%s (%d) index %d value %s: %s", igmp_model_command_name(req.command), req.command, req.index,
             value, rc < 0 ? log::errno_name(-rc) : "ok");
    }
    return rc;
}

int on_membership(call& c)
{
    auto m = body_as<wire::membership_body>(c);
    int rc;
    igmp_model_changes changes = {};
    if (c.h.op == wire::op_join) {
        uint32_t when = m.ago < c.ctx.now ? c.ctx.now - m.ago : 0;
        rc = igmp_model_join_counted(c.ctx.model, m.port, m.vlan, m.group, m.source, m.client, when, &changes);
    } else {
        rc = igmp_model_leave_counted(c.ctx.model, m.port, m.vlan, m.group, m.source, m.client, &changes);
    }
    rc = igmp_model_errno(rc);
    c.res.changes = changes.saved != 0;
    char g[xpon::address_text_size], s[xpon::address_text_size], cl[xpon::address_text_size];
    note(c.res, "%s: port %d vlan %d group %s source %s client %s: %s", c.h.op == wire::op_join ? "join" : "leave",
         m.port, m.vlan, xpon::address_text(m.group, g), xpon::address_text(m.source, s),
         xpon::address_text(m.client, cl),
         rc < 0 ? log::errno_name(-rc) : "done");
    return rc;
}

int on_counter(call& c)
{
    auto b = body_as<wire::counter_body>(c);
    igmp_model_changes changes = {};
    int rc = igmp_model_set_counter_counted(c.ctx.model, b.port, static_cast<igmp_model_counter>(b.which), b.value,
                                            &changes);
    rc = igmp_model_errno(rc);
    c.res.changes = changes.saved != 0;
    return rc;
}

int on_onu_type(call& c)
{
    auto b = body_as<wire::onu_type_body>(c);
    igmp_model_changes changes = {};
    igmp_model_set_onu_type_counted(c.ctx.model, b.type, &changes);
    c.res.changes = changes.saved != 0;
    return 0;
}

int on_dump(call& c)
{
    auto d = body_as<wire::dump_body>(c);
    if (d.offset >= sizeof(igmp_model))
        return REJECT(c.res, EINVAL, "dump offset %u beyond the state", d.offset);
    size_t rest = sizeof(igmp_model) - d.offset;
    c.payload_len = rest < wire::dump_piece ? rest : wire::dump_piece;
    memcpy(c.payload, reinterpret_cast<const unsigned char*>(c.ctx.model) + d.offset, c.payload_len);
    return static_cast<int>(sizeof(igmp_model));
}

// Without a body, the stats alone (as older clients ask); with one, the
// counters after them (the only part there is).
int on_stats(call& c)
{
    if (c.len != 0 && c.len != sizeof(wire::stats_request))
        return REJECT(c.res, EPROTO, "stats body of %zu bytes", c.len);
    memcpy(c.payload, c.ctx.stats, sizeof *c.ctx.stats);
    c.payload_len = sizeof *c.ctx.stats;
    if (c.len != 0) {
        wire::counters_head h = {0, IGMP_MODEL_PORTS + 1};
        unsigned char* at = c.payload + c.payload_len;
        if (c.ctx.counters)
            h.n = static_cast<uint32_t>(c.ctx.counters(c.ctx.counters_ctx, at + sizeof h, wire::max_counters));
        memcpy(at, &h, sizeof h);
        c.payload_len += sizeof h + h.n * (wire::counter_name + sizeof(uint32_t) * wire::counter_places);
    }
    return 0;
}

// Every operation with the size of its body: exactly that size, or at least
// it when a block may follow (a module request).
struct operation {
    uint16_t op;
    uint16_t body_size;
    bool block_follows;
    const char* name;
    int (*handler)(call&);
};

constexpr operation operations[] = {
    {0, 0, false, nullptr, nullptr},
    {wire::op_request, sizeof(wire::request_body), true, "request", on_request},
    {wire::op_join, sizeof(wire::membership_body), false, "join", on_membership},
    {wire::op_leave, sizeof(wire::membership_body), false, "leave", on_membership},
    {wire::op_counter, sizeof(wire::counter_body), false, "counter", on_counter},
    {wire::op_onu_type, sizeof(wire::onu_type_body), false, "ONU type", on_onu_type},
    {wire::op_dump, sizeof(wire::dump_body), false, "dump", on_dump},
    {wire::op_stats, 0, true, "stats", on_stats},
};
constexpr size_t n_operations = sizeof operations / sizeof operations[0];

constexpr bool operations_in_order()
{
    for (size_t i = 0; i < n_operations; i++)
        if (operations[i].op != i)
            return false;
    return true;
}
static_assert(operations_in_order(), "the operation table is indexed by the operation code");

int dispatch(const context& ctx, const unsigned char* in, size_t n, unsigned char* out, outcome& res, uint16_t* op,
             size_t* payload_len)
{
    if (n > wire::max_request)
        return REJECT(res, EMSGSIZE, "oversized frame of %zu bytes", n);
    wire::header h;
    if (n == 0)
        return REJECT(res, EPROTO, "an empty message");
    if (n < sizeof h)
        return REJECT(res, EPROTO, "short frame of %zu bytes", n);
    memcpy(&h, in, sizeof h);
    if (h.magic == wire::magic_swapped)
        return REJECT(res, EPROTO, "a client of the other byte order");
    if (h.magic != wire::magic)
        return REJECT(res, EPROTO, "bad magic word 0x%08x", h.magic);
    *op = h.op;
    if (h.version != wire::version)
        return REJECT(res, EPROTO, "protocol version %u, this service speaks %u", h.version, wire::version);
    if (h.length != n)
        return REJECT(res, EPROTO, "length word %u in a frame of %zu bytes", h.length, n);
    if (h.reserved != 0)
        return REJECT(res, EPROTO, "reserved header word 0x%x, not 0", h.reserved);
    if (h.op >= n_operations || operations[h.op].handler == nullptr)
        return REJECT(res, EPROTO, "unknown frame operation %u", h.op);
    const operation& o = operations[h.op];
    size_t len = n - sizeof h;
    if (o.block_follows ? len < o.body_size : len != o.body_size)
        return REJECT(res, EPROTO, "%s body of %zu bytes, it carries %s%u", o.name, len,
                      o.block_follows ? "at least " : "", o.body_size);
    call c = {ctx, h, in + sizeof h, len, out + sizeof(wire::reply), 0, res};
    int rc = o.handler(c);
    *payload_len = c.payload_len;
    return rc;
}

} // namespace

outcome answer(const context& ctx, const unsigned char* in, size_t n, unsigned char* out)
{
    outcome res;
    uint16_t op = 0;
    size_t payload_len = 0;
    int rc = dispatch(ctx, in, n, out, res, &op, &payload_len);
    if (res.rejected) {
        ctx.stats->rejected++;
        payload_len = 0;
    }
    res.length = wire::build_reply(out, op, rc, rc < 0 ? 0 : payload_len);
    return res;
}

} // namespace xpond::frames
