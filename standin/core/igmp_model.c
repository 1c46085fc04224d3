// SPDX-License-Identifier: MIT
/*
 * igmp_model.c - request handling of the IGMP snooping module stand-in.
 *
 * One table lists every command with what it copies in and out; one generic
 * path checks the request, copies the block in, runs the command's handler
 * and copies the answer out.  Handlers never touch caller memory.
 */
#include "igmp_model.h"

// SAME compares raw bytes, so every byte in the compared range counts, including any that no field
// assignment has set.
#define ZERO(p, n) __builtin_memset((p), 0, (n))
#define COPY(d, s, n) __builtin_memcpy((d), (s), (n))
#define SAME(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)

// The scope decides how igmp_model_handle checks the request's index before a handler runs. A
// handler under SCOPE_PORT can therefore use the port without a range check of its own.
enum igmp_model_scope {
    SCOPE_PORT = 0, /* index is a user port, 1 to IGMP_MODEL_PORTS */
    SCOPE_ZERO,     /* index must be 0 */
    SCOPE_FREE      /* index is a position or a VLAN id: the handler checks */
};

// The members share storage, so a handler may use only the member whose size its table row copies
// in or out.
union igmp_model_block {
    struct igmp_subscriber sub;
    struct igmp_dyn_entry dyn;
    struct igmp_sta_entry sta;
    struct igmp_portvlan_entry vlan;
    struct igmp_fwd_entry fwd;
    int32_t word;
};

// Working state of one request. It lives on the stack of igmp_model_handle and is zeroed for each
// request, so nothing carries over from one call to the next.
struct call {
    struct igmp_model *m;
    const struct igmp_model_env *env;
    const struct igmp_model_request *req;
    struct igmp_model_port *port; /* set for SCOPE_PORT */
    // Meaningful for commands of the VALUE kind only. For the other kinds the value word is the
    // caller's buffer address, and this would be a cut-off piece of it.
    int32_t value;                /* low 32 bits of the value word */
    int32_t result;               /* written out for IGMP_MODEL_RESULT */
    union igmp_model_block b;     /* the block, for IGMP_MODEL_BLOCK */
};

// Returns 0, or a negative error code, in which case nothing is copied out to the caller.
typedef int (*handler_fn)(struct call *c);

// Ties the public description of a command to its private handler. igmp_model_find and
// igmp_model_command_at hand out only the cmd part.
struct entry {
    struct igmp_model_command cmd;
    handler_fn fn;
};

/* ---- settings ----------------------------------------------------------- */

static int32_t *param_slot(struct call *c)
{
    // Get and set codes alternate from IGMP_CMD_GET_VER on, so integer division puts both codes of
    // a pair on one slot: offsets 0 and 1 give slot 0, offsets 2 and 3 give slot 1. A command
    // outside that run of pairs must not be routed here.
    return &c->port->param[(c->req->command - IGMP_CMD_GET_VER) / 2];
}

static int get_param(struct call *c)
{
    c->result = *param_slot(c);
    return 0;
}

// Stores the word without a range check, and the matching get command returns it unchanged.
static int set_param(struct call *c)
{
    *param_slot(c) = c->value;
    return 0;
}

static int get_counter(struct call *c)
{
    // The offset of the command code is the counter's index, so the counter order in the port must
    // follow the order of these command codes.
    c->result = (int32_t)c->port->counter[c->req->command - IGMP_CMD_GET_CURR_MCAST_BW];
    return 0;
}

static int get_sub_cnt(struct call *c)
{
    c->result = (int32_t)c->port->n_subs;
    return 0;
}

// Answers in the block the caller sent. Only the two address fields are overwritten, so the index
// and any other fields go back as they came.
static int get_sub(struct call *c)
{
    // The index is unsigned, so the upper bound is the only check needed.
    uint16_t pos = c->b.sub.subscribe_index;
    if (pos >= c->port->n_subs)
        return -IGMP_MODEL_ENOENT;
    COPY(c->b.sub.subscribe_addr_1, c->port->subs[pos].group, 16);
    COPY(c->b.sub.subscribe_addr_2, c->port->subs[pos].client, 16);
    return 0;
}

static int get_portvlan_flag(struct call *c)
{
    c->result = c->port->portvlan_flag;
    return 0;
}

static int set_portvlan_flag(struct call *c)
{
    c->port->portvlan_flag = c->value;
    return 0;
}

static int get_mulvlan_flag(struct call *c)
{
    c->result = c->port->mulvlan_flag;
    return 0;
}

static int set_mulvlan_flag(struct call *c)
{
    c->port->mulvlan_flag = c->value;
    return 0;
}

/* System settings that are plain words, found by command. */
static int32_t *sys_word(struct call *c)
{
    // Get and set commands of one setting return the same address, which is what makes a stored
    // word readable again.
    struct igmp_model_system *s = &c->m->sys;
    switch (c->req->command) {
    case IGMP_CMD_GET_IGMP_FLAG:
    case IGMP_CMD_SET_IGMP_FLAG: return &s->igmp_flag;
    case IGMP_CMD_GET_XPON_MODE:
    case IGMP_CMD_SET_XPON_MODE: return &s->xpon_mode;
    case IGMP_CMD_GET_ONU_TYPE: return &s->onu_type;
    case IGMP_CMD_SET_XPON_DEBUG: return &s->xpon_debug;
    case IGMP_CMD_SET_DS_BW_CTRL: return &s->ds_bw_ctrl;
    case IGMP_CMD_GET_GROUP_NUM:
    case IGMP_CMD_SET_GROUP_NUM: return &s->group_num;
    case IGMP_CMD_SET_CARE_VER: return &s->care_ver;
    case IGMP_CMD_SET_FWDMODE:
    case IGMP_CMD_GET_FWDMODE: return &s->fwd_mode;
    // get_sys and set_sys use the result without a null check, so a command given either handler
    // in the table needs a case above.
    default: return 0;
    }
}

static int get_sys(struct call *c)
{
    c->result = *sys_word(c);
    return 0;
}

static int set_sys(struct call *c)
{
    *sys_word(c) = c->value;
    return 0;
}

// Refuses anything but the two known modes before it stores, so a rejected request leaves the
// current mode in place.
static int set_xpon_mode(struct call *c)
{
    if (c->value != IGMP_XPON_MODE_GPON && c->value != IGMP_XPON_MODE_EPON)
        return -IGMP_MODEL_EINVAL;
    return set_sys(c);
}

// There is no hardware behind the model: a clear is only counted, and no table entry is removed.
static int clear_hw(struct call *c)
{
    c->m->sys.hw_clears++;
    return 0;
}

// Keeps the value of the latest request beside the count, so both the number of clears and the
// last argument can be inspected.
static int clear_hw_drop(struct call *c)
{
    c->m->sys.hw_drop_clears++;
    c->m->sys.hw_drop_last = c->value;
    return 0;
}

/* ---- white lists -------------------------------------------------------- */

/* Both lists keep one entry per row key: an add under a stored key replaces
 * that entry in place, so positions stay dense and in insertion order. */
#define LIST_ADD(arr, n, cap, e)                                  \
    do {                                                          \
        uint32_t i_;                                              \
        for (i_ = 0; i_ < (n); i_++)                              \
            if ((arr)[i_].row_key == (e)->row_key)                \
                break;                                            \
        if (i_ == (n)) {                                          \
            if ((n) == (cap))                                     \
                return -IGMP_MODEL_ENOSPC;                        \
            (n)++;                                                \
        }                                                         \
        (arr)[i_] = *(e);                                         \
        (arr)[i_].position = 0;                                   \
        return 0;                                                 \
    } while (0)

// Removes the entry with this row key and moves the later ones down by one. With keys 5, 7, 9,
// deleting 7 moves 9 from position 2 to position 1, so a caller that deletes while walking by
// position must allow for the shift. The macro contains the return statements and so forms the
// whole body of its handler.
#define LIST_DEL(arr, n, key)                                     \
    do {                                                          \
        uint32_t i_;                                              \
        for (i_ = 0; i_ < (n); i_++)                              \
            if ((arr)[i_].row_key == (key))                       \
                break;                                            \
        if (i_ == (n))                                            \
            return -IGMP_MODEL_ENOENT;                            \
        for (; i_ + 1 < (n); i_++)                                \
            (arr)[i_] = (arr)[i_ + 1];                            \
        (n)--;                                                    \
        return 0;                                                 \
    } while (0)

// The requested position is saved first, because the copied entry overwrites it with the 0 that
// LIST_ADD stores. Putting it back lets the caller see the position it asked for.
#define LIST_GET(arr, n, blk)                                     \
    do {                                                          \
        int32_t pos_ = (blk)->position;                           \
        if (pos_ < 0 || (uint32_t)pos_ >= (n))                    \
            return -IGMP_MODEL_ENOENT;                            \
        *(blk) = (arr)[pos_];                                     \
        (blk)->position = pos_;                                   \
        return 0;                                                 \
    } while (0)

// A full list refuses only a new row key. An add under a stored key needs no free place and still
// succeeds.
static int add_dyn(struct call *c) { LIST_ADD(c->port->dyn, c->port->n_dyn, IGMP_MODEL_MAX_DYN, &c->b.dyn); }
// The delete commands copy no block in: the row key itself travels in the value word.
static int del_dyn(struct call *c) { LIST_DEL(c->port->dyn, c->port->n_dyn, (uint32_t)c->value); }
static int get_dyn(struct call *c) { LIST_GET(c->port->dyn, c->port->n_dyn, &c->b.dyn); }
static int add_sta(struct call *c) { LIST_ADD(c->port->sta, c->port->n_sta, IGMP_MODEL_MAX_STA, &c->b.sta); }
static int del_sta(struct call *c) { LIST_DEL(c->port->sta, c->port->n_sta, (uint32_t)c->value); }
static int get_sta(struct call *c) { LIST_GET(c->port->sta, c->port->n_sta, &c->b.sta); }

// Resetting the count is enough, since reads, searches and deletes stop at n_dyn and a later add
// overwrites the old entries.
static int clear_dyn(struct call *c)
{
    c->port->n_dyn = 0;
    return 0;
}

static int clear_sta(struct call *c)
{
    c->port->n_sta = 0;
    return 0;
}

static int dyn_cnt(struct call *c)
{
    c->result = (int32_t)c->port->n_dyn;
    return 0;
}

static int sta_cnt(struct call *c)
{
    c->result = (int32_t)c->port->n_sta;
    return 0;
}

/* ---- port VLAN table ---------------------------------------------------- */

static int find_vlan(const struct igmp_model_port *p, int32_t vid)
{
    // Ids are unique in the table because put_vlan searches before it appends, so the first match
    // is the only one.
    uint32_t i;
    for (i = 0; i < p->n_vlan; i++)
        if (p->vlan[i].vid == vid)
            return (int)i;
    return -1;
}

/* Adds {vid, switch_vid}, or sets the switch of the stored vid. */
static int put_vlan(struct igmp_model_port *p, int32_t vid, int32_t switch_vid, int keep)
{
    // With keep set, an id that is already stored is left untouched; without it, the stored switch
    // is replaced. Either way a known id succeeds even when the table is full.
    int i = find_vlan(p, vid);
    if (i < 0) {
        if (p->n_vlan == IGMP_MODEL_MAX_PORTVLAN)
            return -IGMP_MODEL_ENOSPC;
        i = (int)p->n_vlan++;
        p->vlan[i].vid = vid;
        p->vlan[i].switch_vid = switch_vid;
    } else if (!keep) {
        p->vlan[i].switch_vid = switch_vid;
    }
    return 0;
}

// A plain add maps the id to itself, which walk_pairs in vlan.cpp does not count as a switching
// pair. It also keeps an existing mapping: after 100 was set to switch to 200, adding 100 again
// leaves the 200.
static int add_portvlan(struct call *c)
{
    return put_vlan(c->port, c->value, c->value, 1);
}

// The id need not have been added before, since a missing one is appended with its switch. The
// position in the block is ignored.
static int set_portvlan_switch(struct call *c)
{
    return put_vlan(c->port, c->b.vlan.vid, c->b.vlan.switch_vid, 0);
}

static int del_portvlan(struct call *c)
{
    struct igmp_model_port *p = c->port;
    int i = find_vlan(p, c->value);
    if (i < 0)
        return -IGMP_MODEL_ENOENT;
    // Closes the gap so that positions 0 to n_vlan - 1 stay filled, in insertion order. The
    // readers that walk by position depend on this.
    for (; (uint32_t)i + 1 < p->n_vlan; i++)
        p->vlan[i] = p->vlan[i + 1];
    p->n_vlan--;
    return 0;
}

static int clear_portvlan(struct call *c)
{
    c->port->n_vlan = 0;
    return 0;
}

static int portvlan_cnt(struct call *c)
{
    c->result = (int32_t)c->port->n_vlan;
    return 0;
}

// The block goes in with a position and comes back with the two ids filled in; the position itself
// is returned unchanged.
static int get_portvlan(struct call *c)
{
    int32_t pos = c->b.vlan.position;
    if (pos < 0 || (uint32_t)pos >= c->port->n_vlan)
        return -IGMP_MODEL_ENOENT;
    c->b.vlan.vid = c->port->vlan[pos].vid;
    c->b.vlan.switch_vid = c->port->vlan[pos].switch_vid;
    return 0;
}

/* ---- multicast VLAN table ----------------------------------------------- */

static int find_mulvlan(const struct igmp_model *m, int32_t vid)
{
    uint32_t i;
    for (i = 0; i < m->n_mulvlan; i++)
        if (m->mulvlan[i] == vid)
            return (int)i;
    return -1;
}

// The VLAN id comes in the request's index, not in its value word. The duplicate test precedes the
// capacity test, so adding a stored id succeeds without effect even in a full table.
static int add_mulvlan(struct call *c)
{
    struct igmp_model *m = c->m;
    if (find_mulvlan(m, c->req->index) >= 0)
        return 0;
    if (m->n_mulvlan == IGMP_MODEL_MAX_MULVLAN)
        return -IGMP_MODEL_ENOSPC;
    m->mulvlan[m->n_mulvlan++] = c->req->index;
    return 0;
}

static int del_mulvlan(struct call *c)
{
    struct igmp_model *m = c->m;
    int i = find_mulvlan(m, c->req->index);
    if (i < 0)
        return -IGMP_MODEL_ENOENT;
    for (; (uint32_t)i + 1 < m->n_mulvlan; i++)
        m->mulvlan[i] = m->mulvlan[i + 1];
    m->n_mulvlan--;
    return 0;
}

static int clear_mulvlan(struct call *c)
{
    c->m->n_mulvlan = 0;
    return 0;
}

static int mulvlan_cnt(struct call *c)
{
    c->result = (int32_t)c->m->n_mulvlan;
    return 0;
}

// Here the index is a position in the list, while for add and delete it is the VLAN id. Since the
// scope is free, the range check has to be made here.
static int get_mulvlan(struct call *c)
{
    int32_t pos = c->req->index;
    if (pos < 0 || (uint32_t)pos >= c->m->n_mulvlan)
        return -IGMP_MODEL_ENOENT;
    c->result = c->m->mulvlan[pos];
    return 0;
}

/* ---- forwarding table --------------------------------------------------- */

static const uint8_t no_client[16];

/* Position of the entry with these key bytes (0-43) and this client, or -1. */
static int find_fwd(const struct igmp_model *m, const struct igmp_fwd_entry *key,
                    const uint8_t client[16])
{
    uint32_t i;
    // Both the key bytes and the client must match, so one stream can have several entries, one
    // for each client.
    for (i = 0; i < m->n_fwd; i++)
        if (SAME(&m->fwd[i], key, IGMP_FWD_KEY_SIZE) && SAME(m->fwd[i].client_addr, client, 16))
            return (int)i;
    return -1;
}

// Adds an entry or refreshes a known one. A refresh changes only the join time: the extra word
// keeps the value given when the entry was created, and no free place is needed.
static int put_fwd(struct igmp_model *m, const struct igmp_fwd_entry *key, const uint8_t client[16],
                   uint32_t extra, uint32_t now)
{
    int i = find_fwd(m, key, client);
    if (i < 0) {
        if (m->n_fwd == IGMP_MODEL_MAX_FWD)
            return -IGMP_MODEL_ENOSPC;
        i = (int)m->n_fwd++;
        // The slot may still hold a dropped or cleared entry, and the copies below do not cover
        // the whole structure.
        ZERO(&m->fwd[i], sizeof m->fwd[i]);
        COPY(&m->fwd[i], key, IGMP_FWD_KEY_SIZE);
        COPY(m->fwd[i].client_addr, client, 16);
        m->fwd[i].extra_word = extra;
    }
    m->fwd[i].join_time = now;
    return 0;
}

// The position must be that of a stored entry, because the count is lowered without a check.
static void drop_fwd(struct igmp_model *m, uint32_t i)
{
    for (; i + 1 < m->n_fwd; i++)
        m->fwd[i] = m->fwd[i + 1];
    m->n_fwd--;
}

static int add_fwd(struct call *c)
{
    // Entries added by command carry no_client and an extra word of 0, whereas igmp_model_join
    // passes the real client and 1. Adding the same key again only updates its time.
    return put_fwd(c->m, &c->b.fwd, no_client, 0, c->env->uptime(c->env->ctx));
}

/* A delete removes every entry whose bytes 0-43 match, whatever its client. */
static int del_fwd(struct call *c)
{
    struct igmp_model *m = c->m;
    uint32_t i = 0, removed = 0;
    // After a drop the next entry slides into position i, so i moves on only when nothing was
    // removed. With entries A, A, B and a delete of A, both drops happen at position 0, then B is
    // kept and the loop ends with removed at 2.
    while (i < m->n_fwd) {
        if (SAME(&m->fwd[i], &c->b.fwd, IGMP_FWD_KEY_SIZE)) {
            drop_fwd(m, i);
            removed++;
        } else {
            i++;
        }
    }
    return removed ? 0 : -IGMP_MODEL_ENOENT;
}

static int fwd_cnt(struct call *c)
{
    c->result = (int32_t)c->m->n_fwd;
    return 0;
}

// No block is copied in for this command. The position comes in the index, and the whole stored
// entry becomes the answer.
static int get_fwd(struct call *c)
{
    int32_t pos = c->req->index;
    if (pos < 0 || (uint32_t)pos >= c->m->n_fwd)
        return -IGMP_MODEL_ENOENT;
    c->b.fwd = c->m->fwd[pos];
    return 0;
}

static int clear_fwd(struct call *c)
{
    c->m->n_fwd = 0;
    return 0;
}

/* ---- the command table -------------------------------------------------- */

#define SUB sizeof(struct igmp_subscriber)
#define DYN sizeof(struct igmp_dyn_entry)
#define STA sizeof(struct igmp_sta_entry)
#define PVL sizeof(struct igmp_portvlan_entry)
#define FWD sizeof(struct igmp_fwd_entry)
// Add and delete copy in only the key part of a forwarding entry, so the remaining bytes of the
// block are still zero when the handler runs.
#define FKEY IGMP_FWD_KEY_SIZE

/*            code                      kind            scope       in   out  handler */
#define VAL(code, scope, fn) {{code, IGMP_MODEL_VALUE, scope, 0, 0}, fn}
#define RES(code, scope, fn) {{code, IGMP_MODEL_RESULT, scope, 0, 4}, fn}
#define BLK(code, scope, in, out, fn) {{code, IGMP_MODEL_BLOCK, scope, in, out}, fn}
// Expands to two rows, the get first. Both handlers find their slot from the command code, so the
// two codes must be neighbours as param_slot expects.
#define PARAM(get, set) RES(get, SCOPE_PORT, get_param), VAL(set, SCOPE_PORT, set_param)

// Requests are matched by code, so row order affects only what igmp_model_command_at returns for a
// given position. The codes must be unique, since the search stops at the first match.
static const struct entry table[] = {
    PARAM(IGMP_CMD_GET_VER, IGMP_CMD_SET_VER),
    PARAM(IGMP_CMD_GET_FUNC, IGMP_CMD_SET_FUNC),
    PARAM(IGMP_CMD_GET_FASTLEAVE, IGMP_CMD_SET_FASTLEAVE),
    PARAM(IGMP_CMD_GET_UP_TCI, IGMP_CMD_SET_UP_TCI),
    PARAM(IGMP_CMD_GET_UP_TAGCTRL, IGMP_CMD_SET_UP_TAGCTRL),
    PARAM(IGMP_CMD_GET_DOWN_TCI, IGMP_CMD_SET_DOWN_TCI),
    PARAM(IGMP_CMD_GET_DOWN_TAGCTRL, IGMP_CMD_SET_DOWN_TAGCTRL),
    PARAM(IGMP_CMD_GET_MAXRATE, IGMP_CMD_SET_MAXRATE),
    PARAM(IGMP_CMD_GET_ROBUST, IGMP_CMD_SET_ROBUST),
    PARAM(IGMP_CMD_GET_UNAUTHOR, IGMP_CMD_SET_UNAUTHOR),
    /* 1021 writes the 4-byte query address into the caller's buffer;
     * 1022 carries the address itself in the value word. */
    PARAM(IGMP_CMD_GET_QUERY_IP, IGMP_CMD_SET_QUERY_IP),
    PARAM(IGMP_CMD_GET_QUERY_INTERVAL, IGMP_CMD_SET_QUERY_INTERVAL),
    PARAM(IGMP_CMD_GET_LAST_INTERVAL, IGMP_CMD_SET_LAST_INTERVAL),
    PARAM(IGMP_CMD_GET_QUERY_MAXRESP, IGMP_CMD_SET_QUERY_MAXRESP),
    PARAM(IGMP_CMD_GET_MAX_PLAYGROUP, IGMP_CMD_SET_MAX_PLAYGROUP),
    PARAM(IGMP_CMD_GET_TAGSTRIP, IGMP_CMD_SET_TAGSTRIP),
    PARAM(IGMP_CMD_GET_PORT_FLAG, IGMP_CMD_SET_PORT_FLAG),
    PARAM(IGMP_CMD_GET_MAX_BW, IGMP_CMD_SET_MAX_BW),
    PARAM(IGMP_CMD_GET_BWE, IGMP_CMD_SET_BWE),
    RES(IGMP_CMD_GET_CURR_MCAST_BW, SCOPE_PORT, get_counter),
    RES(IGMP_CMD_GET_JOIN_MSG, SCOPE_PORT, get_counter),
    RES(IGMP_CMD_GET_BW_EXCEEDED, SCOPE_PORT, get_counter),
    RES(IGMP_CMD_GET_SUBSCRIBE_CNT, SCOPE_PORT, get_sub_cnt),
    BLK(IGMP_CMD_GET_SUBSCRIBE, SCOPE_PORT, SUB, SUB, get_sub),

    BLK(IGMP_CMD_ADD_DYN, SCOPE_PORT, DYN, 0, add_dyn),
    VAL(IGMP_CMD_DEL_DYN, SCOPE_PORT, del_dyn),
    VAL(IGMP_CMD_CLEAR_DYN, SCOPE_PORT, clear_dyn),
    RES(IGMP_CMD_DYN_CNT, SCOPE_PORT, dyn_cnt),
    BLK(IGMP_CMD_GET_DYN, SCOPE_PORT, DYN, DYN, get_dyn),
    BLK(IGMP_CMD_ADD_STA, SCOPE_PORT, STA, 0, add_sta),
    VAL(IGMP_CMD_DEL_STA, SCOPE_PORT, del_sta),
    VAL(IGMP_CMD_CLEAR_STA, SCOPE_PORT, clear_sta),
    RES(IGMP_CMD_STA_CNT, SCOPE_PORT, sta_cnt),
    BLK(IGMP_CMD_GET_STA, SCOPE_PORT, STA, STA, get_sta),

    VAL(IGMP_CMD_ADD_PORTVLAN, SCOPE_PORT, add_portvlan),
    VAL(IGMP_CMD_DEL_PORTVLAN, SCOPE_PORT, del_portvlan),
    VAL(IGMP_CMD_CLEAR_PORTVLAN, SCOPE_PORT, clear_portvlan),
    RES(IGMP_CMD_PORTVLAN_CNT, SCOPE_PORT, portvlan_cnt),
    BLK(IGMP_CMD_GET_PORTVLAN, SCOPE_PORT, PVL, PVL, get_portvlan),
    BLK(IGMP_CMD_SET_PORTVLAN_SWITCH, SCOPE_PORT, PVL, 0, set_portvlan_switch),
    VAL(IGMP_CMD_SET_PORTVLAN_FLAG, SCOPE_PORT, set_portvlan_flag),
    RES(IGMP_CMD_GET_PORTVLAN_FLAG, SCOPE_PORT, get_portvlan_flag),

    BLK(IGMP_CMD_ADD_FWD, SCOPE_ZERO, FKEY, 0, add_fwd),
    BLK(IGMP_CMD_DEL_FWD, SCOPE_ZERO, FKEY, 0, del_fwd),
    RES(IGMP_CMD_FWD_CNT, SCOPE_ZERO, fwd_cnt),
    BLK(IGMP_CMD_GET_FWD, SCOPE_FREE, 0, FWD, get_fwd),
    VAL(IGMP_CMD_CLEAR_FWD, SCOPE_ZERO, clear_fwd),
    VAL(IGMP_CMD_SET_FWDMODE, SCOPE_ZERO, set_sys),
    RES(IGMP_CMD_GET_FWDMODE, SCOPE_ZERO, get_sys),

    VAL(IGMP_CMD_ADD_MULVLAN, SCOPE_FREE, add_mulvlan),
    VAL(IGMP_CMD_DEL_MULVLAN, SCOPE_FREE, del_mulvlan),
    VAL(IGMP_CMD_CLEAR_MULVLAN, SCOPE_ZERO, clear_mulvlan),
    RES(IGMP_CMD_MULVLAN_CNT, SCOPE_ZERO, mulvlan_cnt),
    RES(IGMP_CMD_GET_MULVLAN, SCOPE_FREE, get_mulvlan),
    VAL(IGMP_CMD_SET_MULVLAN_FLAG, SCOPE_PORT, set_mulvlan_flag),
    RES(IGMP_CMD_GET_MULVLAN_FLAG, SCOPE_PORT, get_mulvlan_flag),

    RES(IGMP_CMD_GET_IGMP_FLAG, SCOPE_ZERO, get_sys),
    VAL(IGMP_CMD_SET_IGMP_FLAG, SCOPE_ZERO, set_sys),
    RES(IGMP_CMD_GET_XPON_MODE, SCOPE_ZERO, get_sys),
    VAL(IGMP_CMD_SET_XPON_MODE, SCOPE_ZERO, set_xpon_mode),
    RES(IGMP_CMD_GET_ONU_TYPE, SCOPE_ZERO, get_sys),
    VAL(IGMP_CMD_SET_XPON_DEBUG, SCOPE_ZERO, set_sys),
    VAL(IGMP_CMD_CLEAR_HW_ENTRY, SCOPE_ZERO, clear_hw),
    VAL(IGMP_CMD_CLEAR_HW_DROP_ENTRY, SCOPE_ZERO, clear_hw_drop),
    VAL(IGMP_CMD_SET_DS_BW_CTRL, SCOPE_ZERO, set_sys),
    RES(IGMP_CMD_GET_GROUP_NUM, SCOPE_ZERO, get_sys),
    VAL(IGMP_CMD_SET_GROUP_NUM, SCOPE_ZERO, set_sys),
    VAL(IGMP_CMD_SET_CARE_VER, SCOPE_ZERO, set_sys),
};

const size_t igmp_model_command_count = sizeof table / sizeof table[0];

static const struct entry *find_entry(int32_t code)
{
    size_t i;
    for (i = 0; i < igmp_model_command_count; i++)
        if (table[i].cmd.code == code)
            return &table[i];
    return 0;
}

// Returns null for an unknown code. A returned pointer refers to the static table and stays valid
// for the whole run.
const struct igmp_model_command *igmp_model_find(int32_t code)
{
    const struct entry *e = find_entry(code);
    return e ? &e->cmd : 0;
}

// Lets a caller list the commands by counting up from 0 until null comes back.
const struct igmp_model_command *igmp_model_command_at(size_t i)
{
    return i < igmp_model_command_count ? &table[i].cmd : 0;
}

// Checks run from cheap to costly: type, command, index, then the copy from the caller. Nothing in
// the model changes before all of them pass. The handlers that produce an answer only read the
// model, so a failed copy out leaves it as it was.
int igmp_model_handle(struct igmp_model *m, const struct igmp_model_env *env,
                      const struct igmp_model_request *req)
{
    const struct entry *e;
    struct call c;
    int rc;

    if (req->type != IGMP_REQUEST_TYPE)
        return -IGMP_MODEL_EINVAL;
    e = find_entry(req->command);
    if (!e)
        return -IGMP_MODEL_EOPNOTSUPP;

    // Leaves port null for commands without a port and clears the block, so bytes that are neither
    // copied in nor set by a handler cannot carry old stack contents to the caller.
    ZERO(&c, sizeof c);
    c.m = m;
    c.env = env;
    c.req = req;
    // Keeps the low 32 bits and reads them as signed: a low half of 0xFFFFFFFF becomes -1.
    c.value = (int32_t)(uint32_t)req->value;
    if (e->cmd.scope == SCOPE_PORT) {
        if (req->index < IGMP_MODEL_FIRST_PORT || req->index >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
            return -IGMP_MODEL_EINVAL;
        // Port numbers start at IGMP_MODEL_FIRST_PORT but the array starts at 0, so the first port
        // uses element 0.
        c.port = &m->port[req->index - IGMP_MODEL_FIRST_PORT];
    } else if (e->cmd.scope == SCOPE_ZERO && req->index != 0) {
        return -IGMP_MODEL_EINVAL;
    }

    // For block commands the value word is the caller's address. A size of 0 skips the copy, as
    // for commands that only answer.
    if (e->cmd.in_size && env->copy_from_user(env->ctx, &c.b, req->value, e->cmd.in_size))
        return -IGMP_MODEL_EFAULT;
    rc = e->fn(&c);
    if (rc < 0)
        return rc;
    // Result commands write through the address in the value word. The function's own return value
    // carries only success or an error, never the result.
    if (e->cmd.kind == IGMP_MODEL_RESULT)
        return env->copy_to_user(env->ctx, req->value, &c.result, sizeof c.result) ? -IGMP_MODEL_EFAULT : 0;
    if (e->cmd.out_size && env->copy_to_user(env->ctx, req->value, &c.b, e->cmd.out_size))
        return -IGMP_MODEL_EFAULT;
    return 0;
}

/* ---- state -------------------------------------------------------------- */

void igmp_model_reset(struct igmp_model *m)
{
    int p;
    // Empties all tables, counters and flags. Only the settings that start at something other than
    // zero are written afterwards.
    ZERO(m, sizeof *m);
    m->sys.igmp_flag = 1;
    m->sys.xpon_mode = IGMP_XPON_MODE_GPON;
    for (p = 0; p < IGMP_MODEL_PORTS; p++) {
        // The slots below use the same formula as param_slot, so the get commands return these
        // starting values until a set command changes them.
        int32_t *param = m->port[p].param;
        param[(IGMP_CMD_GET_VER - IGMP_CMD_GET_VER) / 2] = 3;
        param[(IGMP_CMD_GET_ROBUST - IGMP_CMD_GET_VER) / 2] = 2;
        param[(IGMP_CMD_GET_QUERY_INTERVAL - IGMP_CMD_GET_VER) / 2] = 125;
        param[(IGMP_CMD_GET_LAST_INTERVAL - IGMP_CMD_GET_VER) / 2] = 10;
        param[(IGMP_CMD_GET_QUERY_MAXRESP - IGMP_CMD_GET_VER) / 2] = 100;
    }
}

// Gives join, leave and set_counter the same port range that igmp_model_handle applies to
// requests, with null for a port outside it.
static struct igmp_model_port *user_port(struct igmp_model *m, int32_t port)
{
    if (port < IGMP_MODEL_FIRST_PORT || port >= IGMP_MODEL_FIRST_PORT + IGMP_MODEL_PORTS)
        return 0;
    return &m->port[port - IGMP_MODEL_FIRST_PORT];
}

static void fwd_key(struct igmp_fwd_entry *k, int32_t port, int32_t vlan, const uint8_t group[16],
                    const uint8_t source[16])
{
    // Needed because find_fwd compares the key as raw bytes: anything left unset would make equal
    // keys look different.
    ZERO(k, sizeof *k);
    k->key_a = (uint32_t)port;
    k->vlan_id = (uint32_t)vlan;
    COPY(k->group_addr, group, 16);
    COPY(k->source_addr, source, 16);
}

// A subscriber is identified by group and client alone; VLAN and source play no part.
static int find_sub(const struct igmp_model_port *p, const uint8_t group[16], const uint8_t client[16])
{
    uint32_t i;
    for (i = 0; i < p->n_subs; i++)
        if (SAME(p->subs[i].group, group, 16) && SAME(p->subs[i].client, client, 16))
            return (int)i;
    return -1;
}

int igmp_model_join(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
                    const uint8_t source[16], const uint8_t client[16], uint32_t now)
{
    struct igmp_model_port *p = user_port(m, port);
    struct igmp_fwd_entry key;
    int rc;
    if (!p)
        return -IGMP_MODEL_EINVAL;
    // Tested before the forwarding table is touched, so a full subscriber list does not leave a
    // forwarding entry without its subscriber. A client already listed for the group needs no new
    // place and passes.
    if (find_sub(p, group, client) < 0 && p->n_subs == IGMP_MODEL_MAX_SUBS)
        return -IGMP_MODEL_ENOSPC;
    fwd_key(&key, port, vlan, group, source);
    rc = put_fwd(m, &key, client, 1, now);
    if (rc < 0)
        return rc;
    // A repeated join, or one for the same group from another source, finds the subscriber already
    // present and adds no second one.
    if (find_sub(p, group, client) < 0) {
        COPY(p->subs[p->n_subs].group, group, 16);
        COPY(p->subs[p->n_subs].client, client, 16);
        p->n_subs++;
    }
    // Counts each successful join, repeats included; a refused join returns earlier and is not
    // counted.
    p->counter[IGMP_MODEL_JOIN_MSG]++;
    return 0;
}

// All of port, VLAN, group, source and client must match a stored forwarding entry. Otherwise the
// call fails and the subscriber list stays as it is.
int igmp_model_leave(struct igmp_model *m, int32_t port, int32_t vlan, const uint8_t group[16],
                     const uint8_t source[16], const uint8_t client[16])
{
    struct igmp_model_port *p = user_port(m, port);
    struct igmp_fwd_entry key;
    int i, s;
    if (!p)
        return -IGMP_MODEL_EINVAL;
    fwd_key(&key, port, vlan, group, source);
    i = find_fwd(m, &key, client);
    if (i < 0)
        return -IGMP_MODEL_ENOENT;
    drop_fwd(m, (uint32_t)i);
    s = find_sub(p, group, client);
    if (s >= 0) {
        // Moves later subscribers down so that get_sub can still reach all of them at positions
        // below n_subs.
        for (; (uint32_t)s + 1 < p->n_subs; s++)
            p->subs[s] = p->subs[s + 1];
        p->n_subs--;
    }
    return 0;
}

int igmp_model_set_counter(struct igmp_model *m, int32_t port, enum igmp_model_counter which,
                           uint32_t value)
{
    struct igmp_model_port *p = user_port(m, port);
    // The cast turns a negative value into a very large one, so a single comparison rejects both
    // ends of the range.
    if (!p || (unsigned)which >= IGMP_MODEL_COUNTERS)
        return -IGMP_MODEL_EINVAL;
    p->counter[which] = value;
    return 0;
}

// The command table has a get for this word but no set, so this call is the way to change it.
// igmp_model_reset clears it again, so it has to be called after a reset.
void igmp_model_set_onu_type(struct igmp_model *m, int32_t type)
{
    m->sys.onu_type = type;
}
