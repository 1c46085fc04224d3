// SPDX-License-Identifier: MIT
// A program that knows nothing of the service: run with the forwarding shim
// preloaded, its requests reach the service's one module state.
//   svc_probe get CMD INDEX            prints the value
//   svc_probe set CMD INDEX VALUE      prints 0 or -1
//   svc_probe race PORT OTHER N        N rounds: sets PORT's query interval to
//                                      1..N, reads OTHER's, which never falls
//   svc_probe fork                     a child after fork has its own connection
//   svc_probe sizes                    every command copies out exactly its size
//                                      (after a join on port 1)
//   svc_probe faults                   requests at addresses that cannot be
//                                      reached fail with EFAULT (prints ok)
//   svc_probe hold N                   opens N connections of its own to the
//                                      service of $XPON_IGMP_SOCKET, prints how
//                                      many were served, and holds them until
//                                      descriptor 3 reaches its end
//   svc_probe change NAME              one change through the library (the
//                                      names below), prints its result
#include <errno.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fault_requests.h"
#include "igmp_model.h"
#include "wire.h"
#include "xpon_igmp.h"

namespace {

int request(int fd, int command, int index, intptr_t value)
{
    igmp_req req = {IGMP_REQ_TYPE, command, index, value};
    ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "br0", sizeof ifr.ifr_name);
    ifr.ifr_data = reinterpret_cast<char*>(&req);
    return ioctl(fd, SIOCDEVPRIVATE, &ifr);
}

#define CHECK(cond)                                                                 \
    do {                                                                            \
        if (!(cond)) {                                                              \
            fprintf(stderr, "svc_probe: line %d: failed: %s\n", __LINE__, #cond);   \
            return 1;                                                               \
        }                                                                           \
    } while (0)

int race(int port, int other, int rounds)
{
    int last = igmp_get_val(IGMP_CMD_GET_QUERY_INTERVAL, other);
    for (int i = 1; i <= rounds; i++) {
        CHECK(igmp_set_val(IGMP_CMD_SET_QUERY_INTERVAL, port, i) == 0);
        CHECK(igmp_get_val(IGMP_CMD_GET_QUERY_INTERVAL, port) == i);
        int seen = igmp_get_val(IGMP_CMD_GET_QUERY_INTERVAL, other);
        CHECK(seen >= last || last == 125); // 125: the other has not begun
        last = seen;
    }
    printf("ok\n");
    return 0;
}

int forked()
{
    CHECK(igmp_set_val(IGMP_CMD_SET_ROBUST, 3, 6) == 0);
    pid_t child = fork();
    CHECK(child >= 0);
    if (child == 0) {
        // The child shares the library's socket but not the shim's connection.
        if (igmp_get_val(IGMP_CMD_GET_ROBUST, 3) != 6 || igmp_set_val(IGMP_CMD_SET_ROBUST, 3, 7) != 0)
            _exit(1);
        _exit(0);
    }
    int st = 0;
    CHECK(waitpid(child, &st, 0) == child && WIFEXITED(st) && WEXITSTATUS(st) == 0);
    CHECK(igmp_get_val(IGMP_CMD_GET_ROBUST, 3) == 7);
    printf("ok\n");
    return 0;
}

// Every command that copies out writes exactly that many bytes and not one
// past them; the caller's block reaches the module whole (the service
// refuses a block of any other size).
int sizes()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    CHECK(fd >= 0);
    // Something to read in every table.
    igmp_dyn_entry dyn{};
    dyn.row_key = 0x8005;
    dyn.src_addr[0] = 192;
    dyn.preview_reset_time = 0xBEEF;
    CHECK(request(fd, IGMP_CMD_ADD_DYN, 1, reinterpret_cast<intptr_t>(&dyn)) == 0);
    igmp_sta_entry sta{};
    sta.row_key = 9;
    sta.dst_end[15] = 0x77;
    CHECK(request(fd, IGMP_CMD_ADD_STA, 1, reinterpret_cast<intptr_t>(&sta)) == 0);
    CHECK(request(fd, IGMP_CMD_ADD_PORTVLAN, 1, 100) == 0);
    igmp_fwd_entry fwd{};
    fwd.key_a = 0x01020304;
    fwd.vlan_id = 100;
    fwd.group_addr[0] = 239;
    CHECK(request(fd, IGMP_CMD_ADD_FWD, 0, reinterpret_cast<intptr_t>(&fwd)) == 0);
    CHECK(request(fd, IGMP_CMD_ADD_MULVLAN, 300, 0) == 0);

    int checked = 0;
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        const igmp_model_command* c = igmp_model_command_at(i);
        size_t out = c->kind == IGMP_MODEL_RESULT ? 4 : c->kind == IGMP_MODEL_BLOCK ? c->out_size : 0;
        if (out == 0)
            continue;
        alignas(8) unsigned char buf[160];
        memset(buf, 0xA5, sizeof buf);
        memset(buf, 0, out); // position 0 where the block carries one
        int index = c->code >= 4000 && c->code < 7000 && c->code != IGMP_CMD_GET_MULVLAN_FLAG ? 0 : 1;
        int rc = request(fd, c->code, index, reinterpret_cast<intptr_t>(buf));
        if (rc != 0) {
            fprintf(stderr, "svc_probe: command %d failed: %s\n", c->code, strerror(errno));
            return 1;
        }
        for (size_t k = out; k < sizeof buf; k++)
            if (buf[k] != 0xA5) {
                fprintf(stderr, "svc_probe: command %d wrote byte %zu (copies %zu)\n", c->code, k, out);
                return 1;
            }
        checked++;
    }
    // What came back is what went in.
    igmp_dyn_entry back{};
    CHECK(request(fd, IGMP_CMD_GET_DYN, 1, reinterpret_cast<intptr_t>(&back)) == 0);
    CHECK(back.row_key == 0x8005 && back.src_addr[0] == 192 && back.preview_reset_time == 0xBEEF);
    igmp_fwd_entry fback{};
    CHECK(request(fd, IGMP_CMD_GET_FWD, 1, reinterpret_cast<intptr_t>(&fback)) == 0); // 0: the join
    CHECK(fback.key_a == 0x01020304 && fback.vlan_id == 100 && fback.group_addr[0] == 239);
    // Errors keep their numbers across the socket.
    errno = 0;
    CHECK(request(fd, IGMP_CMD_SET_ROBUST, 9, 1) == -1 && errno == EINVAL);
    CHECK(request(fd, 777, 1, 1) == -1 && errno == EOPNOTSUPP);
    CHECK(request(fd, IGMP_CMD_GET_DYN, 1, 0) == -1 && errno == EFAULT);
    CHECK(request(fd, IGMP_CMD_GET_ROBUST, 1, 0) == -1 && errno == EFAULT);
    printf("ok %d\n", checked);
    return 0;
}

// Changes through the library, each one request; port 1, row key 7, VLANs
// 100 (switched to 300) and 200, forwarding entry {1, 0, 100, 239.1.2.3}.
int change(const char* name)
{
    static const uint8_t group[16] = {239, 1, 2, 3}, none[16] = {};
    igmp_ctrl_row row;
    memset(&row, 0, sizeof row);
    row.row_key = 7;
    memcpy(row.dst_start, group, sizeof group);
    memcpy(row.dst_end, group, sizeof group);
    struct {
        const char* name;
        int (*run)(const igmp_ctrl_row& r);
    } const changes[] = {
        {"add_dyn", [](const igmp_ctrl_row& r) { return igmp_add_dyn_whitelist(1, &r); }},
        {"del_dyn", [](const igmp_ctrl_row&) { return igmp_del_dyn_whitelist(1, 7); }},
        {"clear_dyn", [](const igmp_ctrl_row&) { return igmp_clear_dyn_whitelist(1); }},
        {"add_sta", [](const igmp_ctrl_row& r) {
             return igmp_add_sta_whitelist(1, 7, 0, 0, 0, 0, r.src_addr, r.dst_start, r.dst_end);
         }},
        {"del_sta", [](const igmp_ctrl_row&) { return igmp_del_sta_whitelist(1, 7); }},
        {"clear_sta", [](const igmp_ctrl_row&) { return igmp_clear_sta_whitelist(1); }},
        {"add_fwd", [](const igmp_ctrl_row&) { return igmp_add_fwdentry(1, 0, 100, group, none); }},
        {"del_fwd", [](const igmp_ctrl_row&) { return igmp_del_fwdentry(1, 0, 100, group, none); }},
        {"clear_fwd", [](const igmp_ctrl_row&) { return igmp_clear_fwdentry(); }},
        {"add_portvlan", [](const igmp_ctrl_row&) { return igmp_add_portvlan(1, 100); }},
        {"del_portvlan", [](const igmp_ctrl_row&) { return igmp_del_portvlan(1, 100); }},
        {"switch_portvlan", [](const igmp_ctrl_row&) { return igmp_set_portvlan_switchid(1, 100, 300); }},
        {"add_mulvlan", [](const igmp_ctrl_row&) { return igmp_add_mulvlan(200); }},
        {"del_mulvlan", [](const igmp_ctrl_row&) { return igmp_del_mulvlan(200); }},
    };
    for (const auto& c : changes)
        if (strcmp(c.name, name) == 0) {
            printf("%d\n", c.run(row));
            return 0;
        }
    fprintf(stderr, "svc_probe: no change named %s\n", name);
    return 2;
}

} // namespace

int hold(int n)
{
    namespace wire = xpond::wire;
    const char* path = getenv("XPON_IGMP_SOCKET");
    CHECK(path != nullptr);
    int served = 0;
    for (int i = 0; i < n; i++) {
        const char* why = "";
        int fd = wire::connect_service(path, &why);
        CHECK(fd >= 0);
        unsigned char frame[64], in[wire::max_reply];
        size_t len = wire::build_frame(frame, sizeof frame, wire::op_stats, nullptr, 0);
        wire::answer a;
        ssize_t got = send(fd, frame, len, MSG_NOSIGNAL) == static_cast<ssize_t>(len) ? recv(fd, in, sizeof in, 0) : -1;
        served += got > 0 && wire::check_reply(in, static_cast<size_t>(got), wire::op_stats, &a) && a.rc == 0;
    }
    printf("%d\n", served);
    fflush(stdout);
    char b;
    while (read(3, &b, 1) > 0) {
    }
    return 0;
}

int main(int argc, char** argv)
{
    if (argc >= 4 && strcmp(argv[1], "get") == 0) {
        printf("%d\n", igmp_get_val(atoi(argv[2]), atoi(argv[3])));
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "set") == 0) {
        printf("%d\n", igmp_set_val(atoi(argv[2]), atoi(argv[3]), atoi(argv[4])));
        return 0;
    }
    if (argc >= 5 && strcmp(argv[1], "race") == 0)
        return race(atoi(argv[2]), atoi(argv[3]), atoi(argv[4]));
    if (argc >= 2 && strcmp(argv[1], "faults") == 0) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        CHECK(fd >= 0);
        CHECK(check_fault_requests("svc_probe", [&](int command, int index, intptr_t value) {
                  return request(fd, command, index, value);
              }) == 0);
        printf("ok\n");
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "hold") == 0)
        return hold(atoi(argv[2]));
    if (argc >= 2 && strcmp(argv[1], "fork") == 0)
        return forked();
    if (argc >= 2 && strcmp(argv[1], "sizes") == 0)
        return sizes();
    if (argc >= 3 && strcmp(argv[1], "change") == 0)
        return change(argv[2]);
    fprintf(stderr, "usage: svc_probe get|set|race|fork|sizes|change ...\n");
    return 2;
}
