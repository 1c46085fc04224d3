// SPDX-License-Identifier: MIT
// Opening the log file and the pid file.
#include "own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {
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

// Why st is not a file of this service's own, or empty.
std::string distrust(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return std::string("it is ") + kind_of(st.st_mode) + ", not a regular file";
    if (st.st_uid != geteuid())
        return "it belongs to uid " + std::to_string(st.st_uid) + ", not to this service's user (uid " +
               std::to_string(geteuid()) + ")";
    return std::string();
}

} // namespace

int open_own_file(const char* path, const char* what, bool append, mode_t mode, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        *error = std::string(what) + " " + path + " refused: " + why;
        return -1;
    };
    // What is there is looked at before it is opened (a device is never
    // opened), and again through the descriptor (it may have been replaced).
    struct stat st;
    if (lstat(path, &st) == 0) {
        std::string why = distrust(st);
        if (!why.empty())
            return refuse(why);
    }
    int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0),
                  mode);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP)
            return refuse("it is a symbolic link");
        if ((err == ENXIO || err == EWOULDBLOCK) && lstat(path, &st) == 0 && !S_ISREG(st.st_mode))
            return refuse(distrust(st));
        *error = std::string("cannot open the ") + what + " " + path + ": " + strerror(err);
        return -1;
    }
    std::string why = fstat(fd, &st) != 0 ? std::string("cannot see what it is: ") + strerror(errno) : distrust(st);
    if (why.empty() && !append && ftruncate(fd, 0) != 0)
        why = std::string("cannot empty it: ") + strerror(errno);
    if (why.empty() && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        why = std::string("cannot use it: ") + strerror(errno);
    if (!why.empty()) {
        close(fd);
        return refuse(why);
    }
    return fd;
}

} // namespace standin
