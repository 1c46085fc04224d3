// SPDX-License-Identifier: MIT
// Opening the log file and the pid file.
#include "own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xpond {
namespace {

const char* kind_of(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISLNK(mode))
        return "a symbolic link";
    return "not a regular file";
}

// Why st is not a file of this service's own, into why (left empty when
// it is one).
void distrust(const struct stat& st, message* why)
{
    if (S_ISLNK(st.st_mode))
        why->add("it is a symbolic link");
    else if (!S_ISREG(st.st_mode))
        why->addf("it is %s, not a regular file", kind_of(st.st_mode));
    else if (st.st_uid != geteuid())
        why->addf("it belongs to uid %u, not to this service's user (uid %u)", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(geteuid()));
}

} // namespace

int open_own_file(const char* path, const char* what, bool append, mode_t mode, message* error)
{
    auto refuse = [&](const message& why) {
        error->addf("%s %s refused: %s", what, path, why.c_str());
        return -1;
    };
    // What is there is looked at before it is opened (a device is never
    // opened), and again through the descriptor (it may have been replaced).
    message why;
    struct stat st;
    if (lstat(path, &st) == 0) {
        distrust(st, &why);
        if (!why.empty())
            return refuse(why);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0),
                  mode);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP)
            return refuse(why.add("it is a symbolic link"));
        if ((err == ENXIO || err == EWOULDBLOCK) && lstat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            distrust(st, &why);
            return refuse(why);
        }
        error->addf("cannot open the %s %s: %s", what, path, strerror(err));
        return -1;
    }
    if (fstat(fd, &st) != 0)
        why.addf("cannot see what it is: %s", strerror(errno));
    else
        distrust(st, &why);
    if (why.empty() && !append && ftruncate(fd, 0) != 0)
        why.addf("cannot empty it: %s", strerror(errno));
    if (why.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why.addf("cannot use it: %s", strerror(errno));
    if (!why.empty()) {
        close(fd);
        return refuse(why);
    }
    return fd;
}

} // namespace xpond
