// SPDX-License-Identifier: MIT
// The frames' headers and answers, and where the service's socket is, for
// the service and its clients alike.
#include "wire.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpond::wire {

// Nothing is written to out unless the whole frame fits. The 0 returned otherwise cannot be
// mistaken for a length, since even an empty frame has its 16-byte header.
size_t build_frame(void* out, size_t cap, uint16_t op, const void* body, size_t body_len, const void* tail,
                   size_t tail_len)
{
    size_t len = sizeof(header) + body_len + tail_len;
    if (len > cap)
        return 0;
    header h = {magic, version, op, static_cast<uint32_t>(len), 0};
    auto* p = static_cast<unsigned char*>(out);
    memcpy(p, &h, sizeof h);
    // An empty part may come with a null pointer, as tail does by default, and memcpy must not be
    // given one even for 0 bytes.
    if (body_len != 0)
        memcpy(p + sizeof h, body, body_len);
    if (tail_len != 0)
        memcpy(p + sizeof h + body_len, tail, tail_len);
    return len;
}

// The payload must already stand behind the header's place, as only the first sizeof(reply) bytes
// are written here. There is no capacity argument: the caller's buffer must hold sizeof(reply) +
// payload_len bytes.
size_t build_reply(void* out, uint16_t op, int rc, size_t payload_len)
{
    reply r{};
    r.h = {magic, version, op, static_cast<uint32_t>(sizeof r + payload_len), 0};
    r.rc = rc;
    memcpy(out, &r, sizeof r);
    return sizeof r + payload_len;
}

bool check_reply(const void* in, size_t n, uint16_t op, answer* out)
{
    reply r;
    if (n < sizeof r)
        return false;
    // Copied out, so that the received bytes need no particular alignment.
    memcpy(&r, in, sizeof r);
    if (r.h.magic != magic || r.h.version != version || r.h.op != op || r.h.length != n)
        return false;
    out->rc = r.rc;
    // The payload is not copied: it points into the caller's buffer and lasts only as long as that
    // does. A reply of 28 bytes leaves 28 - 24 = 4 bytes of payload. The sign of rc is left for
    // the caller to judge.
    out->payload = static_cast<const unsigned char*>(in) + sizeof r;
    out->payload_len = n - sizeof r;
    return true;
}

bool read_stats(const unsigned char* payload, size_t len, bool counters, stats_answer* out)
{
    out->n = 0;
    if (len < sizeof out->stats)
        return false;
    memcpy(&out->stats, payload, sizeof out->stats);
    if (out->stats.backend > backend_bridge || out->stats.reserved != 0)
        return false;
    if (!counters)
        return len == sizeof out->stats;
    counters_head h;
    size_t rest = len - sizeof out->stats;
    if (rest < sizeof h)
        return false;
    memcpy(&h, payload + sizeof out->stats, sizeof h);
    const size_t names = h.n * counter_name, rows = h.n * sizeof out->counts[0];
    // What follows the rows is of a later service's, and left alone.
    if (h.places != counter_places || h.n > max_counters || rest - sizeof h < names + rows)
        return false;
    payload += sizeof out->stats + sizeof h;
    memcpy(out->names, payload, names);
    memcpy(out->counts, payload + names, rows);
    for (uint32_t i = 0; i < h.n; i++)
        if (out->names[i][counter_name - 1] != '\0')
            return false;
    out->n = h.n;
    return true;
}

int exchange(int fd, uint16_t op, const void* body, size_t len, unsigned char* in, answer* a)
{
    unsigned char frame[max_request];
    size_t n = build_frame(frame, sizeof frame, op, body, len);
    if (n == 0)
        return -EMSGSIZE;
    if (send(fd, frame, n, MSG_NOSIGNAL) < 0)
        return -errno;
    ssize_t got = recv(fd, in, max_reply, 0);
    if (got < 0)
        return -errno;
    return check_reply(in, static_cast<size_t>(got), op, a) ? 0 : -EPROTO;
}

int ask_stats(int fd, stats_answer* out)
{
    alignas(8) unsigned char in[max_reply];
    const stats_request want = {stats_counters, 0};
    answer a;
    int rc = exchange(fd, op_stats, &want, sizeof want, in, &a);
    const bool older = rc == 0 && a.rc == -EPROTO; // a service that takes no body
    if (older)
        rc = exchange(fd, op_stats, nullptr, 0, in, &a);
    if (rc < 0)
        return rc;
    if (a.rc < 0)
        return a.rc;
    return read_stats(a.payload, a.payload_len, !older, out) ? 0 : -EPROTO;
}

namespace {

// Checks (and with create makes) the private folder dir of the socket.
bool private_folder(const char* dir, bool follow, bool create, char* why, size_t why_len)
{
    const uid_t self = geteuid();
    struct stat st;
    // Without follow a symbolic link is examined itself and so fails the folder test below; with
    // it, the folder that the link leads to is judged.
    int rc = follow ? stat(dir, &st) : lstat(dir, &st);
    if (rc != 0 && errno == ENOENT && create) {
        // The umask cannot widen the mode; it can narrow it, which the check
        // below would refuse, so the mode is set again.
        if (mkdir(dir, 0700) == 0)
            chmod(dir, 0700);
        else if (errno != EEXIST) {
            snprintf(why, why_len, "cannot create the socket folder %s: %s", dir, strerror(errno));
            return false;
        }
        // Reached after EEXIST too: a folder that another process made in the meantime has to pass
        // the same checks as one made here.
        rc = lstat(dir, &st);
    }
    if (rc != 0) {
        snprintf(why, why_len, "the socket folder %s cannot be used: %s", dir, strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        snprintf(why, why_len, "the socket folder %s is not a folder%s", dir,
                 S_ISLNK(st.st_mode) ? " but a symbolic link" : "");
        return false;
    }
    if (st.st_uid != self) {
        snprintf(why, why_len, "the socket folder %s belongs to uid %u, not to this user (uid %u)", dir,
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(self));
        return false;
    }
    // Any single bit for group or others is enough to refuse: 0750 & 077 leaves 050, while 0700
    // leaves 0.
    if ((st.st_mode & 077) != 0) {
        snprintf(why, why_len, "the socket folder %s is open to group or others (mode %04o); it must be 0700", dir,
                 static_cast<unsigned>(st.st_mode & 07777));
        return false;
    }
    return true;
}

// Whether root gave uid the folder that holds the socket at path.  That
// folder, followed to where it really is, must be uid's; the folder that
// holds it must be root's, and no one else may write there (no one else
// can have made, moved or replaced it); every folder above must be root's
// too, closed to the writes of others or sticky (as /tmp: there, too, only
// root moves what is root's).  Then no one but uid and root can listen
// there.  A system service's folder is of this kind: systemd's
// RuntimeDirectory= of its User= or DynamicUser=, or an init script's
// folder in /run.
bool given_by_root(const char* path, uid_t uid)
{
    char real[PATH_MAX];
    if (realpath(path, real) == nullptr)
        return false;
    // The socket's folder (level 0), then every folder above it up to /.
    for (int level = 0;; level++) {
        char* slash = strrchr(real, '/');
        slash[slash == real] = '\0';
        struct stat st;
        if (lstat(real, &st) != 0 || st.st_uid != (level == 0 ? uid : 0))
            return false;
        if (level > 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (level == 1 || (st.st_mode & S_ISVTX) == 0))
            return false;
        if (real[1] == '\0')
            return true;
    }
}

} // namespace

bool default_socket_path(char* out, size_t n, bool create, char* why, size_t why_len)
{
    char dir[sizeof(sockaddr_un{}.sun_path)];
    const char* runtime = getenv("XDG_RUNTIME_DIR");
    bool own = false; // a folder of this service's own making
    int len;
    if (runtime != nullptr && runtime[0] == '/') {
        len = snprintf(dir, sizeof dir, "%s", runtime);
    } else {
        const char* tmp = getenv("TMPDIR");
        if (tmp == nullptr || tmp[0] != '/')
            tmp = "/tmp";
        len = snprintf(dir, sizeof dir, "%s/xpon_igmp-%u", tmp, static_cast<unsigned>(geteuid()));
        own = true;
    }
    // snprintf returns the length that the full text needs, so a value equal to the buffer's size
    // already means that the path was cut short.
    if (len <= 0 || static_cast<size_t>(len) >= sizeof dir) {
        snprintf(why, why_len, "the socket folder's path is too long");
        return false;
    }
    len = snprintf(out, n, "%s/xpon_igmp.sock", dir);
    if (len <= 0 || static_cast<size_t>(len) >= n) {
        snprintf(why, why_len, "the socket path is too long");
        return false;
    }
    // Only the folder under the temporary directory is ever created, and only there is a link
    // refused. A missing $XDG_RUNTIME_DIR is an error even with create.
    return private_folder(dir, !own, create && own, why, why_len);
}

bool socket_path(char* out, size_t n, bool create, char* why, size_t why_len)
{
    const char* env = getenv(socket_env);
    // A variable that is set but empty counts as unset. A path given here is taken as it stands,
    // so create and the folder checks have no effect on it.
    if (env != nullptr && env[0] != '\0') {
        int len = snprintf(out, n, "%s", env);
        if (len > 0 && static_cast<size_t>(len) < n)
            return true;
        snprintf(why, why_len, "the socket path in $%s is too long", socket_env);
        return false;
    }
    return default_socket_path(out, n, create, why, why_len);
}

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
    memcpy(addr.sun_path, path, len + 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
        int err = errno;
        close(fd);
        *why = "cannot reach the module service";
        return -err;
    }
    // Whoever answers here sets this program's view of the module: a
    // service of the same user or of root is believed, and a system
    // service of a user of its own whose socket folder root gave to that
    // user (no one else can listen there).
    ucred cred{};
    socklen_t clen = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) == 0 &&
        (cred.uid == geteuid() || cred.uid == 0 || given_by_root(path, cred.uid)))
        return fd;
    close(fd);
    *why = "the service runs as another user, outside a socket folder that root gave it; refused";
    return -EACCES;
}

} // namespace xpond::wire
