// SPDX-License-Identifier: MIT
// The library against a module whose every answer comes from the input: one
// table-reading or merging function, chosen by the first byte, called with
// arguments from the next bytes, while this program's own ioctl() plays the
// module.  Each request takes one status byte (bit 0 set: it fails, with an
// errno from the other bits; bit 1 set: a positive result) and, when it
// succeeds, the bytes that the command copies out (counts, entries), as
// many as the module would write.  Every buffer the caller hands over has
// exactly the size it tells the library, so AddressSanitizer sees any write
// past it; rows and records past those delivered must stay untouched.
//
// XPON_IGMP_FUZZ_MAKE_SEEDS=FOLDER writes a seed per function instead: the
// arguments, and the answers of the module stand-in to each of the
// function's requests over a state with entries in every table.
#include <errno.h>
#include <net/if.h>
#include <setjmp.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "igmp_model.h"
#include "xpon_igmp.h"

namespace {

[[noreturn]] void breach(const char* what, long a = 0)
{
    fprintf(stderr, "library: %s (%ld)\n", what, a);
    abort();
}

// ---- the module ---------------------------------------------------------------

// A walk over a count of 2^31 entries is cut here; every other call makes
// fewer requests (a table read at most one per row of a buffer of at most
// 299 rows, the active group list 256).
constexpr int max_requests = 320;
constexpr uint16_t max_buffer = 299 * 72;

struct module {
    const uint8_t* next = nullptr;
    size_t left = 0;
    int requests = 0;
    jmp_buf cut;
    // Seed making: the stand-in answers, and its answers are kept.
    igmp_model* real = nullptr;
    std::vector<uint8_t>* record = nullptr;
} mod;

const int errnos[] = {EIO, EINVAL, ENOENT, EFAULT, ENOSPC, EOPNOTSUPP, EPERM, ENODEV};

// The harness's own bookkeeping is left out of the coverage that guides the
// fuzzer: only the library's branches count.
#define NOT_COVERED __attribute__((no_sanitize("coverage")))

// The command table by code, looked up once.
NOT_COVERED const igmp_model_command* command_of(int code)
{
    static const igmp_model_command* by_code[7000];
    static bool ready = false;
    if (!ready) {
        for (size_t i = 0; const igmp_model_command* c = igmp_model_command_at(i); i++)
            by_code[c->code] = c;
        ready = true;
    }
    return code > 0 && code < 7000 ? by_code[code] : nullptr;
}

NOT_COVERED int answer_from_input(void* user, size_t out)
{
    if (mod.left == 0) {
        errno = EIO; // the input is spent: every further request fails
        return -1;
    }
    uint8_t status = *mod.next++;
    mod.left--;
    if (status & 1) {
        errno = errnos[(status >> 1) % (sizeof errnos / sizeof errnos[0])];
        return -1;
    }
    if (out != 0) {
        unsigned char bytes[256] = {}; // more than any block
        size_t n = out < mod.left ? out : mod.left;
        memcpy(bytes, mod.next, n);
        mod.next += n;
        mod.left -= n;
        memcpy(user, bytes, out);
    }
    return (status & 2) ? 1 + (status >> 2) : 0;
}

int copy_in(void*, void* dst, uint64_t src, size_t n)
{
    memcpy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n);
    return 0;
}
int copy_out(void*, uint64_t dst, const void* src, size_t n)
{
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n);
    return 0;
}
uint32_t uptime(void*) { return 1000; }

// The stand-in's answer, kept in the input's format.
int answer_from_model(const igmp_req& req, void* user, size_t out)
{
    igmp_model_env env = {nullptr, copy_in, copy_out, uptime};
    igmp_model_request r = {req.type, req.command, req.index,
                            static_cast<uint64_t>(static_cast<uintptr_t>(req.value))};
    int rc = igmp_model_handle(mod.real, &env, &r);
    if (rc < 0) {
        int k = 0;
        while (errnos[k] != -rc && k < 7)
            k++;
        mod.record->push_back(static_cast<uint8_t>(1 | k << 1));
        errno = -rc;
        return -1;
    }
    mod.record->push_back(0);
    const auto* bytes = static_cast<const uint8_t*>(user);
    mod.record->insert(mod.record->end(), bytes, bytes + out);
    return rc;
}

} // namespace

// The library's one way to the module.
extern "C" NOT_COVERED int ioctl(int, unsigned long int request, ...) __THROW
{
    va_list ap;
    va_start(ap, request);
    auto* ifr = va_arg(ap, ifreq*);
    va_end(ap);
    if (request != SIOCDEVPRIVATE) {
        errno = ENOTTY;
        return -1;
    }
    if (strcmp(ifr->ifr_name, "br0") != 0)
        breach("a request for another interface");
    igmp_req req;
    memcpy(&req, ifr->ifr_data, sizeof req);
    if (++mod.requests > max_requests)
        longjmp(mod.cut, 1);
    const igmp_model_command* cmd = command_of(req.command);
    if (req.type != IGMP_REQ_TYPE || cmd == nullptr)
        breach("a request the module does not know", req.command);
    void* user = reinterpret_cast<void*>(req.value);
    size_t in = cmd->kind == IGMP_MODEL_BLOCK ? cmd->in_size : 0;
    size_t out = cmd->kind == IGMP_MODEL_RESULT ? 4 : cmd->kind == IGMP_MODEL_BLOCK ? cmd->out_size : 0;
    if ((in != 0 || out != 0) && user == nullptr)
        breach("a block command without a block", req.command);
    if (in != 0) { // the module reads the whole block
        unsigned char block[256];
        memcpy(block, user, in);
        asm volatile("" : : "r"(block) : "memory");
    }
    return mod.real != nullptr ? answer_from_model(req, user, out) : answer_from_input(user, out);
}

namespace {

// ---- the callers ----------------------------------------------------------------

// The arguments, from the bytes after the selector.
struct args {
    int16_t port;
    uint16_t size;     // a buffer's size in bytes, up to max_buffer
    int16_t position;  // or n of the switching pair walk
    uint8_t flag;      // the active group list's form
    uint8_t check;
    igmp_ctrl_row row; // for the merges
};
static_assert(sizeof(igmp_ctrl_row) == 72);
constexpr size_t args_size = 8 + sizeof(igmp_ctrl_row);

// Buffers alive: a walk cut short jumps past their destructors.
std::vector<void*> live;

// A buffer of exactly n bytes, filled with a mark that shows writes.
struct buffer {
    explicit buffer(size_t n) : size(n), p(static_cast<unsigned char*>(malloc(n ? n : 1)))
    {
        memset(p, 0xA5, n);
        live.push_back(p);
    }
    ~buffer()
    {
        live.erase(std::find(live.begin(), live.end(), p));
        free(p);
    }
    buffer(const buffer&) = delete;
    buffer& operator=(const buffer&) = delete;
    // Nothing written from byte from on.
    NOT_COVERED void untouched_from(size_t from, const char* what) const
    {
        for (size_t i = from; i < size; i++)
            if (p[i] != 0xA5)
                breach(what, static_cast<long>(i));
    }
    template <class T> T* as() const { return reinterpret_cast<T*>(p); }
    size_t size;
    unsigned char* p;
};

using row_table = int (*)(int, uint32_t, int*, igmp_ctrl_row*);
using onu_table = int (*)(int, uint32_t, uint8_t*, igmp_ctrl_row*);

void table(row_table fn, const args& a)
{
    buffer rows(a.size), count(sizeof(int));
    fn(a.port, a.size, count.as<int>(), rows.as<igmp_ctrl_row>());
    // A negative count from the module is passed on; no row is written then.
    int n = *count.as<int>();
    size_t rows_out = n > 0 ? static_cast<size_t>(n) : 0;
    if (rows_out > a.size / sizeof(igmp_ctrl_row))
        breach("a count beyond the buffer", n);
    rows.untouched_from(rows_out * sizeof(igmp_ctrl_row), "a row written past the count");
}

void onu(onu_table fn, const args& a)
{
    buffer rows(a.size), count(1);
    fn(a.port, a.size, count.as<uint8_t>(), rows.as<igmp_ctrl_row>());
    size_t n = count.p[0]; // always written
    if (n > a.size / sizeof(igmp_ctrl_row))
        breach("a count beyond the buffer", static_cast<long>(n));
    rows.untouched_from(n * sizeof(igmp_ctrl_row), "a row written past the count");
}

void active_groups(const args& a)
{
    buffer records(255 * sizeof(igmp_active_group)), count(1);
    int rc = igmpONUGetActiveGroupList(a.port, a.flag, a.check, 0, count.as<uint8_t>(), records.p);
    if (rc == 0)
        records.untouched_from(count.p[0] * sizeof(igmp_active_group), "a record written past the count");
    else
        records.untouched_from(0, "records written by a failed list");
}

void merge(int (*fn)(int, const igmp_ctrl_row*), const args& a)
{
    buffer row(sizeof(igmp_ctrl_row));
    memcpy(row.p, &a.row, sizeof a.row);
    fn(a.port, row.as<igmp_ctrl_row>());
}

void fwd_entry(const args& a)
{
    buffer ka(4), kb(4), vlan(4), group(16), source(16), client(16), age(4);
    igmp_get_fwdentry(a.position, ka.as<uint32_t>(), kb.as<uint32_t>(), vlan.as<uint32_t>(), group.p, source.p,
                      client.p, age.as<uint32_t>());
}

void fwd_entry_ext(const args& a)
{
    buffer ka(4), kb(4), vlan(4), group(16), source(16), extra(4);
    igmp_get_fwdentry_ext(a.position, ka.as<uint32_t>(), kb.as<uint32_t>(), vlan.as<uint32_t>(), group.p,
                          source.p, extra.as<uint32_t>());
}

const std::function<void(const args&)> callers[] = {
    [](const args& a) { table(igmp_get_dyctrlist, a); },
    [](const args& a) { table(igmp_get_staticlist, a); },
    [](const args& a) { onu(igmpONUGetDyList, a); },
    [](const args& a) { onu(igmpONUGetStaticList, a); },
    [](const args& a) { onu(igmpONUGetLostList, a); },
    [](const args& a) { merge(igmp_set_dyctrlist, a); },
    [](const args& a) { merge(igmpONUSetDyCtrList, a); },
    [](const args& a) { merge(igmp_set_staticlist, a); },
    active_groups,
    [](const args& a) { igmp_get_portvlan_switchcnt(a.port); },
    [](const args& a) {
        buffer vid(4), sw(4);
        igmp_get_portvlan_switchid(a.port, a.position, vid.as<int>(), sw.as<int>());
    },
    [](const args& a) {
        buffer vid(4), sw(4);
        igmp_get_portvlan_id(a.port, a.position, vid.as<int>(), sw.as<int>());
    },
    fwd_entry,
    fwd_entry_ext,
    [](const args& a) {
        buffer row(sizeof(igmp_ctrl_row));
        igmp_get_dyn_whitelist(a.port, a.position, row.as<igmp_ctrl_row>());
    },
    [](const args& a) {
        buffer key(4), aa(4), ab(4), ac(4), bw(4), src(16), ds(16), de(16);
        igmp_get_sta_whitelist(a.port, a.position, key.as<uint32_t>(), aa.as<uint32_t>(), ab.as<uint32_t>(),
                               ac.as<uint32_t>(), bw.as<uint32_t>(), src.p, ds.p, de.p);
    },
    [](const args& a) {
        buffer g(16), c(16);
        igmp_get_user_subscribe_by_index(a.port, a.position, g.p, c.p);
    },
    [](const args& a) {
        buffer ip(4);
        igmp_get_query_ip(a.port, ip.as<uint32_t>());
        igmpONUGetQueryIp(a.port, ip.as<uint32_t>());
    },
    [](const args& a) {
        buffer tag(1), tci(2);
        igmpONUGetDownTCIType(a.port, tag.as<uint8_t>(), tci.as<uint16_t>());
    },
    [](const args& a) {
        buffer b1(1), b2(2), b4(4);
        igmpONUGetRobustness(a.port, b1.as<uint8_t>());
        igmpONUGetMaxPlayNum(a.port, b2.as<uint16_t>());
        igmpONUGetMaxRate(a.port, b4.as<uint32_t>());
        igmpOnuGetJoinMessCounter(a.port, b4.as<uint32_t>());
    },
};
constexpr size_t n_callers = sizeof callers / sizeof callers[0];

args read_args(const uint8_t* p)
{
    args a;
    memcpy(&a.port, p, 2);
    memcpy(&a.size, p + 2, 2);
    a.size %= max_buffer + 1;
    memcpy(&a.position, p + 4, 2);
    a.flag = p[6];
    a.check = p[7];
    memcpy(&a.row, p + 8, sizeof a.row);
    return a;
}

void run(size_t which, const args& a)
{
    mod.requests = 0;
    if (setjmp(mod.cut) == 0)
        callers[which](a);
    for (void* p : live) // left by a walk that was cut
        free(p);
    live.clear();
}

// ---- seeds ------------------------------------------------------------------------

void fill(igmp_model* m)
{
    igmp_model_reset(m);
    igmp_model_env env = {nullptr, copy_in, copy_out, uptime};
    auto req = [&](int command, int index, const void* block) {
        igmp_model_request r = {IGMP_REQUEST_TYPE, command, index,
                                static_cast<uint64_t>(reinterpret_cast<uintptr_t>(block))};
        igmp_model_handle(m, &env, &r);
    };
    for (int k = 0; k < 3; k++) {
        igmp_dyn_entry d{};
        d.row_key = 5 + k;
        d.src_addr[0] = 192;
        d.src_addr[3] = static_cast<uint8_t>(k);
        d.dst_start[0] = 233;
        d.dst_end[0] = 233;
        d.dst_end[3] = 9;
        d.imputed_bw = 1000;
        req(IGMP_CMD_ADD_DYN, 1, &d);
        igmp_sta_entry s{};
        s.row_key = 9 + k;
        s.dst_start[0] = 0x20;
        s.dst_start[1] = 0x01;
        req(IGMP_CMD_ADD_STA, 1, &s);
        req(IGMP_CMD_ADD_PORTVLAN, 1, reinterpret_cast<const void*>(static_cast<uintptr_t>(100 + k)));
        igmp_portvlan_entry pair = {0, 200 + k, 300 + k};
        req(IGMP_CMD_SET_PORTVLAN_SWITCH, 1, &pair);
        uint8_t group[16] = {239, 1, 1, static_cast<uint8_t>(k)}, source[16] = {}, client[16] = {10, 0, 0, 2};
        igmp_model_join(m, 1, 100, group, source, client, 900);
    }
    uint8_t group6[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xdb, 8};
    uint8_t client6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
    uint8_t none[16] = {};
    igmp_model_join(m, 2, 200, group6, none, client6, 950);
}

void make_seeds(const char* folder)
{
    static igmp_model real;
    mod.real = &real;
    for (size_t which = 0; which < n_callers; which++)
        for (int variant = 0; variant < 2; variant++) {
            fill(&real);
            std::vector<uint8_t> seed(1 + args_size, 0);
            seed[0] = static_cast<uint8_t>(which);
            int16_t port = 1 + variant;
            uint16_t size = variant ? 255 * 72 : 2 * 72;
            int16_t position = static_cast<int16_t>(variant);
            memcpy(&seed[1], &port, 2);
            memcpy(&seed[3], &size, 2);
            memcpy(&seed[5], &position, 2);
            seed[7] = static_cast<uint8_t>(variant); // IPv6 form
            seed[8] = 2;                             // check
            igmp_ctrl_row row{};
            row.row_key = 5;
            row.row_part = static_cast<uint16_t>(1 + variant);
            row.src_addr[0] = 0x20;
            row.src_addr[1] = 0x01;
            row.dst_start[0] = 0x20;
            row.preview_length = 30;
            memcpy(&seed[9], &row, sizeof row);
            mod.record = &seed;
            run(which, read_args(&seed[1]));
            std::string path = std::string(folder) + "/f" + std::to_string(which) + "-" + std::to_string(variant);
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr || fwrite(seed.data(), 1, seed.size(), f) != seed.size() || fclose(f) != 0)
                breach("cannot write a seed");
        }
    exit(0);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The library's diagnostics go to standard output: away with them.
    if (freopen("/dev/null", "w", stdout) == nullptr)
        breach("cannot silence standard output");
    if (const char* folder = getenv("XPON_IGMP_FUZZ_MAKE_SEEDS"))
        make_seeds(folder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 + args_size)
        return 0;
    args a = read_args(data + 1);
    mod.next = data + 1 + args_size;
    mod.left = size - 1 - args_size;
    run(data[0] % n_callers, a);
    return 0;
}
