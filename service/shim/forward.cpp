// SPDX-License-Identifier: MIT
// Host of the stand-in that forwards every request to the module service
// (xpon_igmpd): preload the shared object built from this file and any
// program's requests reach the one module state that the service keeps for
// the whole machine, as they would reach the kernel's.
//
// Each request travels as one frame: the request block, then the block that
// the command copies in (exactly its size from the command table); the
// answer brings back the bytes that the command copies out, which land at
// the value address.  One connection per process, opened on first use and
// opened again after a fork or when the service went away in between.
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "host.h"
#include "wire.h"

namespace {

namespace wire = xpond::wire;

// One request at a time: the connection is the process's.  Constant
// initialisation only, so that the shim runs nothing when it is loaded.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
int conn = -1;
pid_t conn_pid = 0;
bool warned = false;

struct locked {
    locked() { pthread_mutex_lock(&lock); }
    ~locked() { pthread_mutex_unlock(&lock); }
    locked(const locked&) = delete;
    locked& operator=(const locked&) = delete;
};

void warn_once(const char* path, const char* what)
{
    if (warned)
        return;
    warned = true;
    fprintf(stderr, "xpon_igmp service shim: %s: %s\n", path, what);
}

// Where the socket's path came from, for the warning: the service's own
// socket is named by XPON_IGMP_SOCKET, the same as its -s SOCKET.
const char* path_origin()
{
    return getenv(wire::socket_env) != nullptr
               ? "the socket of XPON_IGMP_SOCKET"
               : "XPON_IGMP_SOCKET is not set, so this is the default; set it to the socket of xpon_igmpd -s";
}

// A connection to the service, or a negative errno.
int open_connection()
{
    // The service's own rule, without making the folder: a folder that
    // fails the check is not believed.
    char path[sizeof(sockaddr_un{}.sun_path)], why_not[256];
    if (!wire::socket_path(path, sizeof path, false, why_not, sizeof why_not)) {
        char what[400];
        snprintf(what, sizeof what, "%s (%s)", why_not, path_origin());
        warn_once("(socket path)", what);
        return -ENODEV;
    }
    const char* why = "";
    int fd = wire::connect_service(path, &why);
    if (fd < 0) {
        char what[400];
        snprintf(what, sizeof what, "%s: %s (%s)", why, strerror(-fd), path_origin());
        warn_once(path, what);
        return fd == -EACCES ? -EACCES : -ENODEV;
    }
    return fd;
}

void drop_connection()
{
    if (conn >= 0)
        close(conn);
    conn = -1;
}

// Sends one frame and receives its answer into in (at most cap bytes):
// the answer's length, or a negative errno.  A frame that could not be sent
// because the connection broke is sent once more on a new connection; one
// that was sent is never sent twice.
ssize_t exchange(const void* out, size_t out_len, void* in, size_t cap)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (conn < 0 || conn_pid != getpid()) {
            if (conn >= 0 && conn_pid != getpid())
                close(conn); // the parent's connection: leave it to the parent
            conn = open_connection();
            conn_pid = getpid();
            if (conn < 0) {
                int err = conn;
                conn = -1;
                return err;
            }
        }
        if (send(conn, out, out_len, MSG_NOSIGNAL) < 0) {
            int err = errno;
            drop_connection();
            if (err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED)
                continue;
            return -err;
        }
        ssize_t n;
        do
            n = recv(conn, in, cap, MSG_TRUNC);
        while (n < 0 && errno == EINTR);
        if (n <= 0 || static_cast<size_t>(n) > cap) {
            drop_connection();
            return -EIO;
        }
        return n;
    }
    return -ENODEV;
}

} // namespace

int xpon_host::handle_request(int, ifreq* ifr)
{
    igmp_model_request req = read_request(ifr);
    const igmp_model_command* cmd = req.type == IGMP_REQUEST_TYPE ? igmp_model_find(req.command) : nullptr;

    size_t in_size = 0, out_size = 0;
    if (cmd != nullptr && req.value != 0) {
        if (cmd->kind == IGMP_MODEL_BLOCK) {
            in_size = cmd->in_size;
            out_size = cmd->out_size;
        } else if (cmd->kind == IGMP_MODEL_RESULT) {
            out_size = sizeof(int32_t);
        }
    }
    void* user = reinterpret_cast<void*>(static_cast<uintptr_t>(req.value));
    // The caller's block is copied with the kernel checking its address:
    // one that is not mapped is EFAULT, as the module answers it.
    unsigned char block[wire::max_request];
    if (in_size > sizeof block || checked_copy(block, user, in_size, false) != 0)
        return to_ioctl_result(-EFAULT);

    unsigned char frame[wire::max_request];
    wire::request_body body = {req.type, req.command, req.index, 0, req.value};
    size_t len = wire::build_frame(frame, sizeof frame, wire::op_request, &body, sizeof body, block, in_size);

    alignas(8) unsigned char reply[wire::max_reply];
    locked guard;
    ssize_t n = exchange(frame, len, reply, sizeof reply);
    if (n < 0)
        return to_ioctl_result(static_cast<int>(n));
    wire::answer a;
    if (!wire::check_reply(reply, static_cast<size_t>(n), wire::op_request, &a))
        return to_ioctl_result(-EIO);
    if (a.rc < 0)
        return to_ioctl_result(a.rc);
    if (a.payload_len != out_size)
        return to_ioctl_result(-EIO);
    if (out_size != 0 && checked_copy(user, a.payload, out_size, true) != 0)
        return to_ioctl_result(-EFAULT);
    return a.rc;
}
