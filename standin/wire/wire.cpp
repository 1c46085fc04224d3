// SPDX-License-Identifier: MIT
// The frames' headers and answers, and where the service's socket is, for
// the service and its clients alike.
#include "wire.h"

#include <stdio.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace standin::wire {

// Returns the frame's full length, or 0 with out untouched when header, body and tail together
// exceed cap. A part of length 0 is skipped, so its pointer may be null.
size_t build_frame(void* out, size_t cap, uint16_t op, const void* body, size_t body_len, const void* tail,
                   size_t tail_len)
{
    size_t len = sizeof(header) + body_len + tail_len;
    if (len > cap)
        return 0;
    header h = {magic, version, op, static_cast<uint32_t>(len), 0};
    auto* p = static_cast<unsigned char*>(out);
    memcpy(p, &h, sizeof h);
    if (body_len != 0)
        memcpy(p + sizeof h, body, body_len);
    if (tail_len != 0)
        memcpy(p + sizeof h + body_len, tail, tail_len);
    return len;
}

// Writes only the fixed reply and returns the length to send. The payload is counted but not
// copied: the caller puts it at out + sizeof(reply), and out must have room for both.
size_t build_reply(void* out, uint16_t op, int rc, size_t payload_len)
{
    reply r{};
    r.h = {magic, version, op, static_cast<uint32_t>(sizeof r + payload_len), 0};
    r.rc = rc;
    memcpy(out, &r, sizeof r);
    return sizeof r + payload_len;
}

// The stated length must equal n exactly, so a cut or padded answer is refused. On success the
// payload points into in and lives only as long as that buffer; on failure out is not written.
bool check_reply(const void* in, size_t n, uint16_t op, answer* out)
{
    reply r;
    if (n < sizeof r)
        return false;
    memcpy(&r, in, sizeof r);
    if (r.h.magic != magic || r.h.version != version || r.h.op != op || r.h.length != n)
        return false;
    out->rc = r.rc;
    out->payload = static_cast<const unsigned char*>(in) + sizeof r;
    out->payload_len = n - sizeof r;
    return true;
}

// snprintf returns the length it wanted to write, so a result of n or more means a cut path and
// gives false. The 19 characters of root's path need n to be at least 20.
bool default_socket_path(char* out, size_t n)
{
    int len;
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    if (geteuid() == 0)
        len = snprintf(out, n, "/run/xpon_igmp.sock");
    else if (runtime != nullptr && runtime[0] == '/')
        len = snprintf(out, n, "%s/xpon_igmp.sock", runtime);
    else
        len = snprintf(out, n, "/tmp/xpon_igmp-%u.sock", static_cast<unsigned>(geteuid()));
    return len > 0 && static_cast<size_t>(len) < n;
}

// An empty variable counts as unset. One that is too long gives false and does not fall back to
// the default path.
bool socket_path(char* out, size_t n)
{
    const char* env = getenv(socket_env);
    if (env != nullptr && env[0] != '\0') {
        int len = snprintf(out, n, "%s", env);
        return len > 0 && static_cast<size_t>(len) < n;
    }
    return default_socket_path(out, n);
}

// Returns a connected descriptor that the caller must close, or a negative errno value with *why
// set to a fixed text. On success *why is left alone.
int connect_service(const char* path, const char** why)
{
    sockaddr_un addr{};
    size_t len = strlen(path);
    if (len >= sizeof addr.sun_path) {
        *why = "socket path too long";
        return -ENAMETOOLONG;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        int err = errno;
        *why = "cannot open a socket";
        return -err;
    }
    addr.sun_family = AF_UNIX;
    // Copies the terminator too, which is why a path of exactly sizeof sun_path bytes was refused
    // above.
    memcpy(addr.sun_path, path, len + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        // Saved first, because close may change errno.
        int err = errno;
        close(fd);
        *why = "cannot reach the module service";
        return -err;
    }
    // Whoever answers here sets this program's view of the module: only a
    // service of the same user or of root is believed.
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) < 0 ||
        (cred.uid != geteuid() && cred.uid != 0)) {
        close(fd);
        *why = "the service runs as another user; refused";
        return -EACCES;
    }
    return fd;
}

} // namespace standin::wire
