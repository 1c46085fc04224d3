// SPDX-License-Identifier: MIT
#include "testhost.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>

#include "host.h"

namespace xpon_host::test {
namespace {

struct Fault {
    enum Kind { Fail, Positive, Plant } kind;
    int command;
    int count;
    int value; // errno, positive result or planted result
    std::vector<uint8_t> bytes;
};

struct State {
    std::mutex lock;
    igmp_model model{};
    bool ready = false;
    std::vector<Request> log;
    std::deque<Fault> faults;
    size_t request_cap = SIZE_MAX;
    int socket_failures = 0;
    int socket_errno = 0;
    int socket_calls = 0;
    int sockets_opened = 0;
};

State& state()
{
    static State* s = new State; // never destroyed: requests may come late in exit
    return *s;
}

struct Recorder {
    Request* current;
};

int copy_in(void* ctx, void* dst, uint64_t src, size_t n)
{
    int rc = memory_env.copy_from_user(nullptr, dst, src, n);
    if (rc == 0) {
        auto* bytes = static_cast<const uint8_t*>(dst);
        static_cast<Recorder*>(ctx)->current->block.assign(bytes, bytes + n);
    }
    return rc;
}

int copy_out(void*, uint64_t dst, const void* src, size_t n)
{
    return memory_env.copy_to_user(nullptr, dst, src, n);
}

// Takes the first pending fault for this command, if any.
bool take_fault(State& s, int command, Fault& out)
{
    for (auto it = s.faults.begin(); it != s.faults.end(); ++it) {
        if (it->command != 0 && it->command != command)
            continue;
        out = *it;
        if (--it->count <= 0)
            s.faults.erase(it);
        return true;
    }
    return false;
}

} // namespace

void reset()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    igmp_model_reset(&s.model);
    s.ready = true;
    s.log.clear();
    s.faults.clear();
    s.request_cap = SIZE_MAX;
    s.socket_failures = 0;
    s.socket_calls = 0;
    s.sockets_opened = 0;
}

igmp_model& model()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.ready) {
        igmp_model_reset(&s.model);
        s.ready = true;
    }
    return s.model;
}

std::vector<Request> requests()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.log;
}

std::vector<int> commands()
{
    std::vector<int> out;
    for (const Request& r : requests())
        out.push_back(r.req.command);
    return out;
}

void fail_next(int command, int n, int err)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.faults.push_back({Fault::Fail, command, n, err, {}});
}

void answer_positive(int command, int result)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.faults.push_back({Fault::Positive, command, 1, result, {}});
}

void plant_reply(int command, std::vector<uint8_t> bytes, int result)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.faults.push_back({Fault::Plant, command, 1, result, std::move(bytes)});
}

void abort_after(size_t n)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.request_cap = n;
}

void fail_sockets(int n, int err)
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.socket_failures = n;
    s.socket_errno = err;
}

int socket_calls()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.socket_calls;
}

int sockets_opened()
{
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.sockets_opened;
}

} // namespace xpon_host::test

int xpon_host::handle_request(int fd, ifreq* ifr)
{
    using namespace xpon_host::test;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.ready) {
        igmp_model_reset(&s.model);
        s.ready = true;
    }
    if (s.log.size() >= s.request_cap) {
        fprintf(stderr, "test host: more than %zu requests, stopped\n", s.request_cap);
        abort();
    }
    Request& r = s.log.emplace_back();
    r.fd = fd;
    memcpy(r.ifname.data(), ifr->ifr_name, r.ifname.size());
    r.req = read_request(ifr);

    Fault fault{};
    bool faulted = take_fault(s, r.req.command, fault);
    int rc;
    if (faulted && fault.kind == Fault::Fail) {
        rc = -fault.value;
    } else if (faulted && fault.kind == Fault::Plant) {
        if (!fault.bytes.empty())
            memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(r.req.value)), fault.bytes.data(),
                   fault.bytes.size());
        rc = fault.value;
    } else {
        Recorder rec{&r};
        igmp_model_env env{&rec, copy_in, copy_out, memory_env.uptime};
        rc = model_errno(igmp_model_handle(&s.model, &env, &r.req));
        if (faulted && rc >= 0)
            rc = fault.value;
    }
    r.result = to_ioctl_result(rc);
    r.error = r.result < 0 ? errno : 0;
    return r.result;
}

// socket() of the test process: counted, and failed on demand.
extern "C" __attribute__((visibility("default"))) int socket(int domain, int type, int protocol) __THROW
{
    using namespace xpon_host::test;
    State& s = state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.socket_calls++;
        if (s.socket_failures > 0) {
            s.socket_failures--;
            errno = s.socket_errno;
            return -1;
        }
    }
    using socket_fn = int (*)(int, int, int);
    static socket_fn real = reinterpret_cast<socket_fn>(dlsym(RTLD_NEXT, "socket"));
    int fd = real(domain, type, protocol);
    if (fd >= 0) {
        std::lock_guard<std::mutex> guard(s.lock);
        s.sockets_opened++;
    }
    return fd;
}
