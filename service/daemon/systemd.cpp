// SPDX-License-Identifier: MIT
// Readiness and socket activation, as sd_notify(3) and sd_listen_fds(3)
// describe them.
#include "systemd.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace xpond::systemd {
namespace {

// A decimal number of the environment, 0 to INT_MAX: false when it is not one.
bool env_number(const char* text, long* out)
{
    // strtol alone would also take leading spaces and a sign, so the first character must be a
    // digit: " 3", "+3" and the empty string are refused.
    if (text == nullptr || *text < '0' || *text > '9')
        return false;
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    // errno catches a number too large for long, *end catches trailing text such as "3x", and
    // INT_MAX matters where long is wider than int. On any refusal *out keeps its old value.
    if (errno != 0 || *end != '\0' || v > INT_MAX)
        return false;
    *out = v;
    return true;
}

// A failed query gives -1, which equals none of the values that listen_socket compares with, so
// failure and mismatch end in the same refusal.
int socket_option(int fd, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof v;
    if (getsockopt(fd, level, name, &v, &len) != 0)
        return -1;
    return v;
}

} // namespace

bool notify(const char* state, message* why)
{
    const char* where = getenv("NOTIFY_SOCKET");
    if (where == nullptr || *where == '\0')
        return true;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t len = strlen(where);
    // The length limit leaves room for a path's terminating zero, and a lone "/" or "@" is too
    // short to name anything.
    if ((where[0] != '/' && where[0] != '@') || len >= sizeof addr.sun_path || len < 2) {
        why->addf("NOTIFY_SOCKET=%s is not a Unix socket's path or abstract address", where);
        return false;
    }
    memcpy(addr.sun_path, where, len);
    if (where[0] == '@')
        addr.sun_path[0] = '\0'; // abstract: no terminating zero either
    // An abstract name is exactly as long as the address says, so a counted zero would name
    // another socket. With the path at offset 2, "/run/n" gives 2 + 6 + 1 = 9 and "@abc" gives 2 +
    // 4 = 6.
    socklen_t addr_len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len + (where[0] == '/'));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why->addf("cannot tell systemd: socket: %s", strerror(errno));
        return false;
    }
    ssize_t n;
    do
        n = sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addr_len);
    while (n < 0 && errno == EINTR);
    int err = errno;
    close(fd);
    if (n < 0) {
        why->addf("cannot tell systemd at %s: %s", where, strerror(err));
        return false;
    }
    return true;
}

int listen_socket(message* why)
{
    const char* pid_text = getenv("LISTEN_PID");
    const char* fds_text = getenv("LISTEN_FDS");
    if (fds_text == nullptr)
        return -1;
    long pid = 0, fds = 0;
    bool mine = env_number(pid_text, &pid) && pid == static_cast<long>(getpid());
    bool counted = env_number(fds_text, &fds);
    // Cleared before the checks below, so a refusal also leaves nothing for a child to inherit.
    unsetenv("LISTEN_PID");
    unsetenv("LISTEN_FDS");
    unsetenv("LISTEN_FDNAMES");
    if (!mine)
        return -1; // passed to another process (the one that started this)
    if (!counted || fds != 1) {
        why->addf("LISTEN_FDS=%s: the service takes exactly one listening socket", fds_text);
        return -2;
    }
    const int fd = listen_fds_start;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        why->addf("descriptor %d passed by systemd: %s", fd, strerror(errno));
        return -2;
    }
    if (!S_ISSOCK(st.st_mode) || socket_option(fd, SOL_SOCKET, SO_DOMAIN) != AF_UNIX ||
        socket_option(fd, SOL_SOCKET, SO_TYPE) != SOCK_SEQPACKET ||
        socket_option(fd, SOL_SOCKET, SO_ACCEPTCONN) != 1) {
        why->addf("descriptor %d passed by systemd is not a listening Unix SOCK_SEQPACKET socket "
                  "(ListenSequentialPacket=)",
                  fd);
        return -2;
    }
    int fl = fcntl(fd, F_GETFL);
    // O_NONBLOCK is added to the status flags already there. These belong to the open socket, so
    // every process that shares it sees the change, while FD_CLOEXEC concerns this descriptor
    // alone.
    if (fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 || fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        why->addf("descriptor %d passed by systemd: %s", fd, strerror(errno));
        return -2;
    }
    return fd;
}

} // namespace xpond::systemd
