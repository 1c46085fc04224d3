/* SPDX-License-Identifier: MIT */
// Frames written by hand, for tests that speak to the service directly.
#pragma once

#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "igmp_proto.h"
#include "wire.h"

namespace svc_test {

namespace wire = xpond::wire;

inline std::vector<unsigned char> frame(uint16_t op, const void* body, size_t len)
{
    std::vector<unsigned char> f(sizeof(wire::header) + len);
    f.resize(wire::build_frame(f.data(), f.size(), op, body, len));
    return f;
}

// A frame with its header changed.
template <class F> std::vector<unsigned char> patched(std::vector<unsigned char> f, F change)
{
    wire::header h;
    memcpy(&h, f.data(), sizeof h);
    change(h);
    memcpy(f.data(), &h, sizeof h);
    return f;
}

inline std::vector<unsigned char> request_frame(int32_t type, int32_t command, int32_t index, uint64_t value,
                                                size_t block = 0)
{
    std::vector<unsigned char> body(sizeof(wire::request_body) + block, 0x11);
    wire::request_body rb = {type, command, index, 0, value};
    memcpy(body.data(), &rb, sizeof rb);
    return frame(wire::op_request, body.data(), body.size());
}

inline std::vector<unsigned char> membership_frame(uint16_t op, int port, int vlan, const char* group,
                                                   const char* client)
{
    wire::membership_body m{};
    m.port = port;
    m.vlan = vlan;
    inet_pton(AF_INET, group, m.group);
    inet_pton(AF_INET, client, m.client);
    return frame(op, &m, sizeof m);
}

inline int raw_connect(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The answer to a frame sent earlier, whatever its operation word: rc, or
// 1000 when none came.  The payload, if any, goes to payload.
inline int answer_of(int fd, std::vector<unsigned char>* payload = nullptr)
{
    unsigned char in[wire::max_reply];
    ssize_t n = recv(fd, in, sizeof in, 0);
    wire::reply r{};
    if (n >= static_cast<ssize_t>(sizeof r))
        memcpy(&r, in, sizeof r);
    wire::answer a;
    if (n <= 0 || !wire::check_reply(in, static_cast<size_t>(n), r.h.op, &a))
        return 1000;
    if (payload != nullptr)
        payload->assign(a.payload, a.payload + a.payload_len);
    return a.rc;
}

// Sends a frame and waits for its answer: rc, or 1000 when none came.
inline int ask(int fd, const std::vector<unsigned char>& f, std::vector<unsigned char>* payload = nullptr)
{
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) < 0)
        return 1000;
    return answer_of(fd, payload);
}

} // namespace svc_test
