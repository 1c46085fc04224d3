// SPDX-License-Identifier: MIT
// The service's log.
#include "log.h"

#include "own_file.h"
#include "write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

namespace xpond::log {
namespace {

enum class target { stderr_stream, file, syslog_daemon };

target where = target::stderr_stream;
text<PATH_MAX> file_path;
int file_fd = -1;
int folder_fd = -1; // the log file's, opened once (own_file.h)
bool holding = false;
text<8192> held; // the first 8 KiB

int open_log(message* error) { return open_own_file(&folder_fd, file_path.c_str(), "log file", true, 0600, error); }

} // namespace

bool verbose = false;

bool to_file(const char* path, message* error)
{
    if (strlen(path) > file_path.capacity) {
        error->addf("cannot open the log file %s: %s", path, strerror(ENAMETOOLONG));
        return false;
    }
    close(folder_fd);
    folder_fd = -1;
    file_path = path;
    int fd = open_log(error);
    if (fd < 0)
        return false;
    if (file_fd >= 0)
        close(file_fd);
    file_fd = fd;
    where = target::file;
    return true;
}

void to_syslog()
{
    openlog("xpon_igmpd", LOG_PID | LOG_NDELAY, LOG_DAEMON);
    where = target::syslog_daemon;
}

void hold()
{
    holding = where != target::stderr_stream;
}

void release(int fd)
{
    if (fd >= 0)
        (void)xpon::write_all(fd, held.c_str(), held.size());
    held.clear();
    holding = false;
}

int file_descriptor() { return file_fd; }

reopened reopen(message* error)
{
    if (where != target::file)
        return reopened::nothing_to_reopen;
    int fd = open_log(error);
    if (fd < 0)
        return reopened::failed;
    // The same descriptor number, so that whatever was pointed at the log
    // (a detached service's standard error) follows it.
    dup3(fd, file_fd, O_CLOEXEC);
    close(fd);
    return reopened::file;
}

namespace {

void write_line(const char* text);

uint32_t monotonic_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

} // namespace

void line(const char* fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    write_line(text);
}

void flush(rate_limit* r, const char* who, const char* kind)
{
    if (r->suppressed > 0)
        line("%s: %u similar message%s suppressed (%s)", who, r->suppressed, r->suppressed == 1 ? "" : "s", kind);
    *r = rate_limit{};
}

void limited(rate_limit* r, const char* who, const char* kind, const char* fmt, ...)
{
    const uint32_t now = monotonic_seconds();
    if (r->lines == 0 || now - r->window_start >= window_seconds) { // a new window
        flush(r, who, kind);
        r->window_start = now;
    }
    if (r->lines >= burst) {
        r->suppressed++;
        return;
    }
    r->lines++;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    write_line(text);
}

namespace {

void write_line(const char* text)
{

    char out[600];
    int n = snprintf(out, sizeof out, "xpon_igmpd: %s\n", text);
    size_t len = n < 0 ? 0 : static_cast<size_t>(n) < sizeof out ? static_cast<size_t>(n) : sizeof out - 1;
    switch (where) {
    case target::stderr_stream:
        (void)xpon::write_all(2, out, len);
        break;
    case target::syslog_daemon:
        syslog(LOG_INFO, "%s", text);
        break;
    case target::file: {
        char stamped[640];
        time_t now = time(nullptr);
        tm local{};
        localtime_r(&now, &local);
        size_t t = strftime(stamped, sizeof stamped, "%Y-%m-%dT%H:%M:%S%z ", &local);
        int m = snprintf(stamped + t, sizeof stamped - t, "%s", out);
        size_t room = sizeof stamped - t - 1;
        size_t rest = m < 0 ? 0 : static_cast<size_t>(m) < room ? static_cast<size_t>(m) : room;
        (void)xpon::write_all(file_fd, stamped, t + rest);
        break;
    }
    }
    if (holding)
        held.add(out, len);
}

} // namespace

const char* errno_name(int err)
{
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 32))
    if (const char* name = strerrorname_np(err))
        return name;
#endif
    static char unknown[24];
    snprintf(unknown, sizeof unknown, "errno %d", err);
    return unknown;
}

} // namespace xpond::log
