// SPDX-License-Identifier: MIT
// Opening the folders of the state, log and pid files, and the log and pid
// files in them.
#include "own_file.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace xpond {
namespace {

constexpr unsigned max_links = 16;

// Follows path, name by name, from the folder at (AT_FDCWD: /, and path is
// then absolute, so that an emulator's root stays out of the walk): each
// folder and link on the way must be root's or the service's user's, and
// no folder writable by others unless it is sticky, nor by a group but the
// service's; a link is followed by a walk of its own target.  The folder
// reached (an O_PATH descriptor, or AT_FDCWD), or -1 with the reason added
// to why; at is taken either way.
int walk(int at, char* path, unsigned* links, message* why)
{
    for (char* name = path; at != -1;) {
        while (*name == '/')
            name++;
        if (*name == '\0')
            break;
        char* end = name + strcspn(name, "/");
        const char c = *end;
        *end = '\0'; // path: the way to this name
        char target[PATH_MAX];
        const char* reason = nullptr;
        ssize_t n = 0;
        struct stat st;
        const int next = openat(at, at == AT_FDCWD ? name - 1 : name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        const bool gone = next < 0 || fstat(next, &st) != 0;
        if (gone)
            why->addf("the folder %s cannot be used: %s", path, strerror(errno));
        else if (st.st_uid != 0 && st.st_uid != geteuid())
            reason = "belongs to neither root nor this service's user";
        else if (S_ISLNK(st.st_mode)) {
            n = readlinkat(next, "", target + 1, sizeof target - 2); // its whole target, or it is refused
            if (n <= 0 || n >= static_cast<ssize_t>(sizeof target - 2) || ++*links > max_links)
                reason = "cannot be followed";
        } else if (!S_ISDIR(st.st_mode))
            reason = "is not a folder";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) == S_IWGRP && st.st_gid != getegid())
            reason = "can be written by a group not this service's";
        else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
            reason = (st.st_mode & S_IWOTH) != 0 ? "can be written by others and is not sticky"
                                                 : "can be written by its group and is not sticky";
        if (reason != nullptr)
            why->addf("the %s %s %s (mode %04o, uid %u, gid %u)", S_ISLNK(st.st_mode) ? "link" : "folder", path,
                      reason, static_cast<unsigned>(st.st_mode & 07777), static_cast<unsigned>(st.st_uid),
                      static_cast<unsigned>(st.st_gid));
        *end = c;
        name = end;
        if (gone || reason != nullptr) {
            close(next);
            close(at);
            return -1;
        }
        if (S_ISLNK(st.st_mode)) {
            // Its target in its place: from /, or from the link's folder.
            close(next);
            target[0] = '/';
            target[n + 1] = '\0';
            char* t = target + 1;
            if (at == AT_FDCWD && *t != '/')
                t = target;
            if (*t == '/') {
                close(at);
                at = AT_FDCWD;
            }
            at = walk(at, t, links, why);
        } else {
            close(at);
            at = next;
        }
    }
    return at;
}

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

int refuse(message* error, const char* what, const char* path, const message& why)
{
    error->addf("%s %s refused: %s", what, path, why.c_str());
    return -1;
}

} // namespace

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

int open_folder(const char* path, const char* what, message* error)
{
    // What is refused, then why; taken back when nothing is.
    error->addf("%s %s refused: ", what, path);
    // The folder's path from /: a relative one after the current folder's.
    char cwd[PATH_MAX], folder[PATH_MAX];
    cwd[0] = '\0';
    const int n = path[0] == '/' || getcwd(cwd, sizeof cwd) != nullptr
                      ? snprintf(folder, sizeof folder, "%s%s%.*s", cwd, cwd[0] != '\0' ? "/" : "",
                                 static_cast<int>(base_name(path) - path), path)
                      : -1;
    unsigned links = 0;
    int at = -1;
    if (n >= static_cast<int>(sizeof folder))
        errno = ENAMETOOLONG;
    else if (n >= 0 && (at = walk(AT_FDCWD, folder, &links, error)) == -1)
        return -1;
    const int dir = at == -1 ? -1 : openat(at, at == AT_FDCWD ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        error->addf("its folder cannot be read: %s", strerror(errno));
    else
        error->clear();
    close(at);
    return dir;
}

int open_own_file(int* folder, const char* path, const char* what, bool append, mode_t mode, message* error)
{
    if (*folder < 0 && (*folder = open_folder(path, what, error)) < 0)
        return -1;
    const int dir = *folder;
    const char* name = base_name(path);
    // What is there is looked at before it is opened (a device is never
    // opened), and again through the descriptor (it may have been replaced).
    message why;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        distrust(st, &why);
        if (!why.empty())
            return refuse(error, what, path, why);
    }
    const int flags = O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0);
    int fd = openat(dir, name, flags, mode);
    if (fd < 0) { // what was there has changed since it was looked at
        error->addf("cannot open the %s %s: %s", what, path, strerror(errno));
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
        return refuse(error, what, path, why);
    }
    return fd;
}

} // namespace xpond
