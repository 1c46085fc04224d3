// SPDX-License-Identifier: MIT
// xpon-igmp-check: checks on a gateway that the IGMP snooping module behaves
// as libxpon_igmp relies on.  It changes nothing for good: it works with
// spare row keys and unused VLAN ids on one port and removes what it added.
// One line per check: PASS, FAIL or SKIP, the check's name and what was seen;
// then "N passed, N failed, N skipped".
#include <errno.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "args.h"
#include "igmp_proto.h"
#include "xpon_igmp.h"

int QXSUPPORT_IGMP_SET_GROUP_VAL = 0;

namespace {

int passes = 0, failures = 0, skips = 0;

void report(const char* verdict, const char* name, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void report(const char* verdict, const char* name, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    printf("%-4s %-28s %s\n", verdict, name, text);
    fflush(stdout);
    if (strcmp(verdict, "PASS") == 0)
        passes++;
    else if (strcmp(verdict, "FAIL") == 0)
        failures++;
    else if (strcmp(verdict, "SKIP") == 0)
        skips++;
}

// The last line of every run that got past its command line; the exit
// status.
int summary()
{
    printf("%d passed, %d failed, %d skipped\n", passes, failures, skips);
    fflush(stdout);
    return failures ? 1 : 0;
}

// ---- requests with their errno ------------------------------------------------

int control_fd = -1;

// The interface request for br0 that carries req.
ifreq request_for(igmp_req* req)
{
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, IGMP_IFNAME, sizeof ifr.ifr_name - 1);
    ifr.ifr_data = reinterpret_cast<char*>(req);
    return ifr;
}

// One request: 0, or the errno of the failed ioctl.  Through libc's ioctl, so
// that an in-process stand-in answers it as it answers the library.
int request(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr = request_for(&req);
    if (control_fd < 0)
        control_fd = socket(AF_INET, SOCK_STREAM, 0);
    return ioctl(control_fd, SIOCDEVPRIVATE, &ifr) < 0 ? errno : 0;
}

// The same request straight to the kernel, past any interposed ioctl.
int kernel_request(int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr = request_for(&req);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    long rc = syscall(SYS_ioctl, fd, static_cast<unsigned long>(SIOCDEVPRIVATE), &ifr);
    int err = rc < 0 ? errno : 0;
    close(fd);
    return err;
}

intptr_t addr_of(const void* p) { return reinterpret_cast<intptr_t>(p); }

// ---- a block that ends where the memory ends ------------------------------------
// The block's last byte is the last of a page that a page without access
// follows, and guard bytes fill the page in front of it: a module that reads
// or writes past the block fails with EFAULT, one that writes before it
// changes a guard byte.

constexpr uint8_t guard = 0xA5;

struct guarded {
    uint8_t* page = nullptr;
    size_t size = 0;

    bool map()
    {
        size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        void* p = mmap(nullptr, 2 * size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            return false;
        page = static_cast<uint8_t*>(p);
        return mprotect(page + size, size, PROT_NONE) == 0;
    }
    void unmap()
    {
        if (page)
            munmap(page, 2 * size);
    }
    // A block of n bytes holding `bytes` (or zeros) at the end of the page.
    uint8_t* block(const void* bytes, size_t n)
    {
        memset(page, guard, size - n);
        if (bytes)
            memcpy(page + size - n, bytes, n);
        else
            memset(page + size - n, 0, n);
        return page + size - n;
    }
    bool guards_intact(size_t n) const
    {
        for (size_t i = 0; i < size - n; i++)
            if (page[i] != guard)
                return false;
        return true;
    }
};

guarded mem;

// One request with its block at the end of the page: the errno, and whether
// the guard bytes in front stayed.
int guarded_request(int command, int index, const void* bytes, size_t n, void* back, bool* intact)
{
    uint8_t* b = mem.block(bytes, n);
    int err = request(command, index, addr_of(b));
    *intact = mem.guards_intact(n);
    if (back)
        memcpy(back, b, n);
    return err;
}

// ---- what the port holds ----------------------------------------------------------

struct snapshot {
    int dyn = 0, sta = 0, vlan = 0, fwd = 0, mulvlan = 0;
    bool operator==(const snapshot& o) const
    {
        return dyn == o.dyn && sta == o.sta && vlan == o.vlan && fwd == o.fwd && mulvlan == o.mulvlan;
    }
};

snapshot counts(int port)
{
    snapshot s;
    s.dyn = igmp_get_dyn_whitelist_cnt(port);
    s.sta = igmp_get_sta_whitelist_cnt(port);
    s.vlan = igmp_get_portvlan_cnt(port);
    s.fwd = igmp_get_fwdentry_cnt();
    s.mulvlan = igmp_get_mulvlan_cnt();
    return s;
}

constexpr int max_walk = 4096; // no list of a module is longer

bool key_used(int port, uint32_t key)
{
    int n = igmp_get_dyn_whitelist_cnt(port);
    for (int i = 0; i < n && i < max_walk; i++) {
        igmp_ctrl_row r;
        memset(&r, 0, sizeof r);
        if (igmp_get_dyn_whitelist(port, i, &r) == 0 && r.row_key == key)
            return true;
    }
    n = igmp_get_sta_whitelist_cnt(port);
    for (int i = 0; i < n && i < max_walk; i++) {
        uint32_t k = 0, a, b, c, bw;
        uint8_t s[16], d1[16], d2[16];
        if (igmp_get_sta_whitelist(port, i, &k, &a, &b, &c, &bw, s, d1, d2) == 0 && k == key)
            return true;
    }
    return false;
}

bool vlan_used(int port, int vid)
{
    int n = igmp_get_portvlan_cnt(port);
    for (int i = 0; i < n && i < max_walk; i++) {
        int v = 0, sw = 0;
        if (igmp_get_portvlan_id(port, i, &v, &sw) == 0 && (v == vid || sw == vid))
            return true;
    }
    n = igmp_get_mulvlan_cnt();
    for (int i = 0; i < n && i < max_walk; i++)
        if (igmp_get_mulvlan_id(i) == vid)
            return true;
    n = igmp_get_fwdentry_cnt();
    for (int i = 0; i < n && i < max_walk; i++) {
        uint32_t ka, kb, v = 0, age;
        uint8_t g[16], s[16], c[16];
        if (igmp_get_fwdentry(i, &ka, &kb, &v, g, s, c, &age) == 0 && v == static_cast<uint32_t>(vid))
            return true;
    }
    return false;
}

// The keys of the dynamic list in position order; its length, or -1.
int dyn_keys(int port, uint32_t* keys, int room)
{
    int n = igmp_get_dyn_whitelist_cnt(port);
    if (n < 0 || n > room)
        return -1;
    for (int i = 0; i < n; i++) {
        igmp_dyn_entry e;
        memset(&e, 0, sizeof e);
        e.position = i;
        if (request(IGMP_CMD_GET_DYN, port, addr_of(&e)) != 0)
            return -1;
        keys[i] = e.row_key;
    }
    return n;
}

igmp_dyn_entry dyn_entry(uint32_t key, uint32_t attr_a)
{
    igmp_dyn_entry e;
    memset(&e, 0, sizeof e);
    e.row_key = key;
    e.attr_a = attr_a;
    e.attr_b = 0x0304;
    e.imputed_bw = 0x89ABCDEF;
    const uint8_t src[4] = {192, 0, 2, 1}, dst[4] = {233, 252, 0, 1};
    memcpy(e.src_addr, src, 4);
    memcpy(e.dst_start, dst, 4);
    memcpy(e.dst_end, dst, 4);
    e.preview_length = 30;
    return e;
}

int position_of_key(int port, uint32_t key)
{
    static uint32_t keys[max_walk];
    int n = dyn_keys(port, keys, max_walk);
    for (int i = 0; i < n; i++)
        if (keys[i] == key)
            return i;
    return -1;
}

// The entry that add(key) makes, from the block that 4001 sends.
igmp_fwd_entry fwd_key(int port, int vlan)
{
    igmp_fwd_entry e;
    memset(&e, 0, sizeof e);
    e.key_a = static_cast<uint32_t>(port);
    e.key_b = 0x58494743; // marks the check's own entry
    e.vlan_id = static_cast<uint32_t>(vlan);
    const uint8_t group[4] = {233, 252, 0, 77}; // a documentation group
    memcpy(e.group_addr, group, 4);
    return e;
}

int position_of_fwd(const igmp_fwd_entry& key)
{
    int n = igmp_get_fwdentry_cnt();
    for (int i = 0; i < n && i < max_walk; i++) {
        igmp_fwd_entry e;
        if (request(IGMP_CMD_GET_FWD, i, addr_of(&e)) == 0 && memcmp(&e, &key, IGMP_FWD_KEY_SIZE) == 0)
            return i;
    }
    return -1;
}

bool read_proc_uptime(uint32_t* out)
{
    FILE* f = fopen("/proc/uptime", "r");
    if (!f)
        return false;
    unsigned long whole = 0, frac = 0;
    bool ok = fscanf(f, "%lu.%lu", &whole, &frac) == 2;
    fclose(f);
    *out = static_cast<uint32_t>(whole);
    return ok;
}

// ---- the checks --------------------------------------------------------------------

struct context {
    int port;
    uint32_t key[3];
    int vlan[2];
};

void check_dense_positions(const context& c)
{
    static uint32_t before[max_walk], after[max_walk];
    int n0 = dyn_keys(c.port, before, max_walk);
    if (n0 < 0)
        return report("FAIL", "dense-positions", "cannot walk the dynamic list of port %d", c.port);
    for (uint32_t k : c.key) {
        igmp_dyn_entry e = dyn_entry(k, 1);
        if (request(IGMP_CMD_ADD_DYN, c.port, addr_of(&e)) != 0)
            return report("FAIL", "dense-positions", "cannot add row key %u", k);
    }
    int err = request(IGMP_CMD_DEL_DYN, c.port, c.key[1]);
    int n1 = dyn_keys(c.port, after, max_walk);
    request(IGMP_CMD_DEL_DYN, c.port, c.key[0]);
    request(IGMP_CMD_DEL_DYN, c.port, c.key[2]);
    if (err != 0)
        return report("FAIL", "dense-positions", "delete of row key %u: %s", c.key[1], strerror(err));
    // The list is what it was, with the two remaining rows behind it.
    bool ok = n1 == n0 + 2 && memcmp(before, after, sizeof before[0] * n0) == 0 && after[n0] == c.key[0] &&
              after[n0 + 1] == c.key[2];
    if (!ok)
        return report("FAIL", "dense-positions", "after a delete, positions 0-%d are not the list without the row",
                      n1 - 1);
    report("PASS", "dense-positions", "a delete closes the gap; positions 0-%d read in order", n1 - 1);
}

void check_replacement(const context& c)
{
    igmp_dyn_entry e = dyn_entry(c.key[0], 1);
    if (request(IGMP_CMD_ADD_DYN, c.port, addr_of(&e)) != 0)
        return report("FAIL", "replace-by-key", "cannot add row key %u", c.key[0]);
    int pos = position_of_key(c.port, c.key[0]), n = igmp_get_dyn_whitelist_cnt(c.port);
    e.attr_a = 2;
    int err = request(IGMP_CMD_ADD_DYN, c.port, addr_of(&e));
    int pos2 = position_of_key(c.port, c.key[0]), n2 = igmp_get_dyn_whitelist_cnt(c.port);
    igmp_dyn_entry back;
    memset(&back, 0, sizeof back);
    back.position = pos2;
    int rerr = request(IGMP_CMD_GET_DYN, c.port, addr_of(&back));
    while (request(IGMP_CMD_DEL_DYN, c.port, c.key[0]) == 0) {
    }
    if (err != 0)
        return report("FAIL", "replace-by-key", "a second add under row key %u: %s", c.key[0], strerror(err));
    if (n2 != n || pos2 != pos || rerr != 0 || back.attr_a != 2)
        return report("FAIL", "replace-by-key", "a second add under one key did not replace the row in place "
                      "(count %d -> %d, position %d -> %d)", n, n2, pos, pos2);
    report("PASS", "replace-by-key", "an add under a stored key replaces the row at position %d", pos);
}

// Whether the add of f is refused with EOPNOTSUPP (a service whose
// forwarding entries come from elsewhere); an add that succeeds is undone.
// Asked once a run: the checks that need it share the answer.
bool refuses_forwarding_entries(const igmp_fwd_entry& f)
{
    static int refused = -1;
    if (refused < 0) {
        igmp_fwd_entry probe = f;
        int err = request(IGMP_CMD_ADD_FWD, 0, addr_of(&probe));
        if (err == 0)
            request(IGMP_CMD_DEL_FWD, 0, addr_of(&probe));
        refused = err == EOPNOTSUPP;
    }
    return refused != 0;
}

// One block command: the module copies exactly n bytes.
void check_block(const char* name, int command, int index, const void* in, size_t n, void* back)
{
    bool intact = false;
    int err = guarded_request(command, index, in, n, back, &intact);
    if (err == EFAULT)
        return report("FAIL", name, "EFAULT: the module reaches past the %zu-byte block", n);
    if (err != 0)
        return report("FAIL", name, "request failed: %s", strerror(err));
    if (!intact)
        return report("FAIL", name, "bytes in front of the %zu-byte block changed", n);
    report("PASS", name, "%zu bytes, nothing outside touched", n);
}

void check_blocks(const context& c)
{
    int32_t cell = 0;
    check_block("block-result-cell", IGMP_CMD_GET_ROBUST, c.port, nullptr, 4, &cell);
    check_block("block-1021-query-ip", IGMP_CMD_GET_QUERY_IP, c.port, nullptr, 4, nullptr);

    // Dynamic and static rows under a spare key.
    igmp_dyn_entry d = dyn_entry(c.key[0], 7), dback;
    check_block("block-2001-add-dynamic", IGMP_CMD_ADD_DYN, c.port, &d, sizeof d, nullptr);
    igmp_dyn_entry dq;
    memset(&dq, 0, sizeof dq);
    dq.position = position_of_key(c.port, c.key[0]);
    check_block("block-2005-read-dynamic", IGMP_CMD_GET_DYN, c.port, &dq, sizeof dq, &dback);
    if (memcmp(reinterpret_cast<uint8_t*>(&dback) + 4, reinterpret_cast<uint8_t*>(&d) + 4, sizeof d - 4) != 0)
        report("FAIL", "block-2005-content", "the row read back differs from the row added");
    request(IGMP_CMD_DEL_DYN, c.port, c.key[0]);

    igmp_sta_entry s, sback;
    memcpy(&s, &d, sizeof s);
    check_block("block-2006-add-static", IGMP_CMD_ADD_STA, c.port, &s, sizeof s, nullptr);
    int n = igmp_get_sta_whitelist_cnt(c.port), spos = -1;
    for (int i = 0; i < n && i < max_walk && spos < 0; i++) {
        igmp_sta_entry q;
        memset(&q, 0, sizeof q);
        q.position = i;
        if (request(IGMP_CMD_GET_STA, c.port, addr_of(&q)) == 0 && q.row_key == c.key[0])
            spos = i;
    }
    igmp_sta_entry sq;
    memset(&sq, 0, sizeof sq);
    sq.position = spos;
    check_block("block-2010-read-static", IGMP_CMD_GET_STA, c.port, &sq, sizeof sq, &sback);
    request(IGMP_CMD_DEL_STA, c.port, c.key[0]);

    // A switching pair of two unused VLAN ids.
    igmp_portvlan_entry v = {0, c.vlan[0], c.vlan[1]}, vback;
    check_block("block-3006-switch-pair", IGMP_CMD_SET_PORTVLAN_SWITCH, c.port, &v, sizeof v, nullptr);
    int vpos = -1;
    n = igmp_get_portvlan_cnt(c.port);
    for (int i = 0; i < n && i < max_walk && vpos < 0; i++) {
        int vid = 0, sw = 0;
        if (igmp_get_portvlan_id(c.port, i, &vid, &sw) == 0 && vid == c.vlan[0])
            vpos = i;
    }
    igmp_portvlan_entry vq = {vpos, 0, 0};
    check_block("block-3005-read-vlan", IGMP_CMD_GET_PORTVLAN, c.port, &vq, sizeof vq, &vback);
    if (vback.vid != c.vlan[0] || vback.switch_vid != c.vlan[1])
        report("FAIL", "block-3005-content", "VLAN %d read back as (%d, %d)", c.vlan[0], vback.vid, vback.switch_vid);
    request(IGMP_CMD_DEL_PORTVLAN, c.port, c.vlan[0]);

    // A forwarding entry on an unused VLAN.  A service that refuses entries
    // from callers (a bridge agent learns them from its hosts) is read on
    // an entry it has, and nothing is deleted.
    igmp_fwd_entry f = fwd_key(c.port, c.vlan[0]), fback;
    if (refuses_forwarding_entries(f)) {
        report("SKIP", "block-4001-add-forwarding", "the service refuses forwarding entries from callers "
               "(Operation not supported): its entries are its hosts' joins");
        report("SKIP", "block-4002-del-forwarding", "no entry of this check's own to delete");
        if (igmp_get_fwdentry_cnt() > 0)
            check_block("block-4004-read-forwarding", IGMP_CMD_GET_FWD, 0, nullptr, sizeof fback, &fback);
        else
            report("SKIP", "block-4004-read-forwarding", "the service has no forwarding entry to read");
    } else {
        check_block("block-4001-add-forwarding", IGMP_CMD_ADD_FWD, 0, &f, IGMP_FWD_KEY_SIZE, nullptr);
        int fpos = position_of_fwd(f);
        check_block("block-4004-read-forwarding", IGMP_CMD_GET_FWD, fpos, nullptr, sizeof fback, &fback);
        check_block("block-4002-del-forwarding", IGMP_CMD_DEL_FWD, 0, &f, IGMP_FWD_KEY_SIZE, nullptr);
    }

    // A subscription, if the port has one.
    if (igmp_get_user_subscribe_cnt(c.port) <= 0) {
        report("SKIP", "block-1043-subscription", "port %d has no subscription to read", c.port);
    } else {
        igmp_subscriber q;
        memset(&q, 0, sizeof q);
        check_block("block-1043-subscription", IGMP_CMD_GET_SUBSCRIBE, c.port, &q, sizeof q, nullptr);
    }
}

void check_join_clock(const context& c)
{
    uint32_t before = 0, after = 0, age = 0;
    igmp_fwd_entry f = fwd_key(c.port, c.vlan[0]);
    if (!read_proc_uptime(&before))
        return report("SKIP", "join-clock", "/proc/uptime cannot be read");
    if (refuses_forwarding_entries(f))
        return report("SKIP", "join-clock", "the service refuses forwarding entries from callers");
    if (request(IGMP_CMD_ADD_FWD, 0, addr_of(&f)) != 0)
        return report("FAIL", "join-clock", "cannot add a forwarding entry on VLAN %d", c.vlan[0]);
    int pos = position_of_fwd(f);
    igmp_fwd_entry back;
    memset(&back, 0, sizeof back);
    int err = pos < 0 ? ENOENT : request(IGMP_CMD_GET_FWD, pos, addr_of(&back));
    uint32_t ka, kb, vlan;
    uint8_t g[16], s[16], cl[16];
    int lib = pos < 0 ? -1 : igmp_get_fwdentry(pos, &ka, &kb, &vlan, g, s, cl, &age);
    read_proc_uptime(&after);
    request(IGMP_CMD_DEL_FWD, 0, addr_of(&f));
    if (err != 0 || lib != 0)
        return report("FAIL", "join-clock", "the added entry cannot be read back");
    if (back.join_time + 1 < before || back.join_time > after + 1)
        return report("FAIL", "join-clock", "join time %u is not on the clock of /proc/uptime (%u-%u)",
                      back.join_time, before, after);
    if (age > 2)
        return report("FAIL", "join-clock", "an entry added now has age %u", age);
    report("PASS", "join-clock", "join time %u within /proc/uptime %u-%u; age %u", back.join_time, before, after,
           age);
}

void check_eperm(const context& c)
{
    // The capability rule is the kernel's: checked only when the kernel's
    // device answers the request that the check's own requests got answered.
    // A Linux bridge named br0 answers EOPNOTSUPP; the requests then reach a
    // stand-in (in this process or a service), which serves by user.
    int32_t cell = 0;
    int kernel_err = kernel_request(IGMP_CMD_GET_ROBUST, c.port, addr_of(&cell));
    if (kernel_err == ENODEV || if_nametoindex(IGMP_IFNAME) == 0) {
        return report("SKIP", "eperm-without-netadmin",
                      "no %s device in the kernel: requests are answered by a stand-in", IGMP_IFNAME);
    }
    if (kernel_err != 0) {
        return report("SKIP", "eperm-without-netadmin",
                      "%s in the kernel is not the module (%s): requests are answered by a stand-in", IGMP_IFNAME,
                      strerror(kernel_err));
    }
    int value = igmp_get_robust(c.port);
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        // No capability left: a root caller becomes nobody, any other drops
        // CAP_NET_ADMIN from its sets.
        if (getuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0)
                _exit(3);
        } else {
            struct {
                uint32_t version;
                int pid;
            } hdr = {0x20080522, 0}; // _LINUX_CAPABILITY_VERSION_3
            struct {
                uint32_t effective, permitted, inheritable;
            } data[2] = {};
            if (syscall(SYS_capset, &hdr, data) != 0)
                _exit(3);
        }
        close(control_fd);
        control_fd = -1;
        int err = request(IGMP_CMD_SET_ROBUST, c.port, value); // the same value: no change if let through
        _exit(err == EPERM ? 0 : err == 0 ? 1 : 2);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return report("FAIL", "eperm-without-netadmin", "the unprivileged child did not finish");
    switch (WEXITSTATUS(status)) {
    case 0:
        return report("PASS", "eperm-without-netadmin", "a caller without CAP_NET_ADMIN gets EPERM");
    case 1:
        return report("FAIL", "eperm-without-netadmin", "a caller without CAP_NET_ADMIN may change the module");
    case 3:
        return report("SKIP", "eperm-without-netadmin", "cannot drop the capability here");
    default:
        return report("FAIL", "eperm-without-netadmin", "refused, but not with EPERM");
    }
}

} // namespace

int main(int argc, char** argv)
{
    check::options opt;
    char why[128];
    if (!check::parse_args(argc, argv, &opt, why, sizeof why)) {
        fprintf(stderr, "xpon-igmp-check: %s\n%s", why, check::usage_text);
        return 2;
    }
    if (opt.help) {
        fputs(check::usage_text, stdout);
        return 0;
    }
    if (opt.version) {
        puts("xpon-igmp-check " XPON_IGMP_CHECK_VERSION);
        return 0;
    }
    int32_t cell = 0;
    int err = request(IGMP_CMD_GET_ROBUST, opt.port, addr_of(&cell));
    if (err != 0) {
        report("FAIL", "module", "no answer on %s for port %d: %s", IGMP_IFNAME, opt.port, strerror(err));
        return summary();
    }
    if (!mem.map()) {
        report("FAIL", "memory", "cannot map guard pages");
        return summary();
    }

    context c;
    c.port = opt.port;
    int k = 0;
    for (int key = opt.key > 0 ? opt.key : 0xFFFE; key > 0 && k < 3; key--) {
        if (!key_used(c.port, static_cast<uint32_t>(key)))
            c.key[k++] = static_cast<uint32_t>(key);
        else if (opt.key > 0)
            break;
    }
    int v = 0;
    for (int vid = opt.vlan > 0 ? opt.vlan : 4094; vid > 0 && v < 2; vid--) {
        if (!vlan_used(c.port, vid))
            c.vlan[v++] = vid;
        else if (opt.vlan > 0)
            break;
    }
    if (k < 3 || v < 2) {
        report("FAIL", "spare", "no three spare row keys or two unused VLAN ids on port %d", c.port);
        mem.unmap();
        return summary();
    }
    report("INFO", "spare", "row keys %u, %u, %u; VLAN ids %d, %d; port %d", c.key[0], c.key[1], c.key[2], c.vlan[0],
           c.vlan[1], c.port);

    snapshot before = counts(c.port);
    check_dense_positions(c);
    check_replacement(c);
    check_blocks(c);
    check_join_clock(c);
    check_eperm(c);
    snapshot after = counts(c.port);
    if (after == before)
        report("PASS", "restored", "every list holds as many entries as before");
    else
        report("FAIL", "restored", "list sizes changed: dynamic %d -> %d, static %d -> %d, VLAN %d -> %d, "
               "forwarding %d -> %d", before.dyn, after.dyn, before.sta, after.sta, before.vlan, after.vlan,
               before.fwd, after.fwd);
    mem.unmap();
    return summary();
}
