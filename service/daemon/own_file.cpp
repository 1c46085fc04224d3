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

constexpr unsigned max_links = 40; // as many as one lookup of the kernel follows

// Why the folder or symbolic link st, named name, on the way to a file of
// the service's, is not root's or the service's user's alone, into why (left
// empty when it is).
void distrust_folder(const struct stat& st, const char* name, message* why)
{
    const unsigned self = geteuid(), mode = st.st_mode & 07777, gid = st.st_gid, own_gid = getegid();
    const bool link = S_ISLNK(st.st_mode);
    if (st.st_uid != 0 && st.st_uid != self)
        why->addf("the %s %s belongs to uid %u, neither this service's user (uid %u) nor root",
                  link ? "link" : "folder", name, static_cast<unsigned>(st.st_uid), self);
    else if (link || (mode & (S_IWGRP | S_IWOTH)) == 0)
        return;
    else if ((mode & S_IWOTH) == 0 && gid != own_gid)
        why->addf("the folder %s can be written by its group (gid %u), which is not this service's group (gid %u)",
                  name, gid, own_gid);
    else if ((mode & S_ISVTX) == 0)
        why->addf("the folder %s can be written by %s and is not sticky (mode %04o)", name,
                  (mode & S_IWOTH) != 0 ? "others" : "its group", mode);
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

} // namespace

const char* base_name(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

int open_folder(const char* path, const char* what, message* error)
{
    message why;
    // The folders still to walk from /, as the links met so far make them,
    // each ended by a slash.
    text<PATH_MAX> walk;
    char cwd[PATH_MAX];
    if (path[0] != '/')
        walk.add(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?").add("/");
    walk.add(path, static_cast<size_t>(base_name(path) - path));
    // The folder reached: -1 at /, whose folders are opened by their
    // absolute names (so an emulator's root stays out of the walk).
    int fd = -1;
    size_t at = 1; // the next name in walk, after a slash
    unsigned links = 0;
    struct stat st;
    if (walk.c_str()[0] != '/' || walk.cut())
        why.add("its folder cannot be found");
    else if (stat("/", &st) == 0)
        distrust_folder(st, "/", &why);
    while (why.empty()) {
        char* w = walk.data();
        while (w[at] == '/')
            at++;
        if (w[at] == '\0')
            break;
        const size_t end = static_cast<size_t>(strchr(w + at, '/') - w);
        w[end] = '\0'; // w: the path to this name
        int next = openat(fd, fd < 0 ? w + at - 1 : w + at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 || fstat(next, &st) != 0)
            why.addf("the folder %s cannot be used: %s", w, strerror(errno));
        else
            distrust_folder(st, w, &why);
        if (why.empty() && S_ISLNK(st.st_mode)) {
            // Its target in its place, from / or from the link's folder.
            char target[PATH_MAX];
            ssize_t n = readlinkat(next, "", target, sizeof target - 1);
            if (n <= 0 || ++links > max_links) {
                why.addf("the link %s cannot be followed", w);
            } else {
                target[n] = '\0';
                text<PATH_MAX> spliced;
                if (target[0] == '/') {
                    close(fd);
                    fd = -1;
                    at = 1;
                } else {
                    spliced.add(w, at);
                }
                spliced.add(target).add("/").add(w + end + 1);
                walk = spliced.c_str();
                if (spliced.cut())
                    why.add("its folder's path is too long");
            }
            close(next);
            continue;
        }
        if (why.empty() && !S_ISDIR(st.st_mode))
            why.addf("%s is not a folder", w);
        w[end] = '/';
        if (fd >= 0)
            close(fd);
        fd = next;
        at = end + 1;
    }
    int dir = -1;
    if (why.empty() && (dir = openat(fd, fd < 0 ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0)
        why.addf("its folder cannot be read: %s", strerror(errno));
    if (fd >= 0)
        close(fd);
    if (!why.empty())
        error->addf("%s %s refused: %s", what, path, why.c_str());
    return dir;
}

int open_own_file(int dir, const char* path, const char* what, bool append, mode_t mode, message* error)
{
    const char* name = base_name(path);
    auto refuse = [&](const message& why) {
        error->addf("%s %s refused: %s", what, path, why.c_str());
        return -1;
    };
    // What is there is looked at before it is opened (a device is never
    // opened), and again through the descriptor (it may have been replaced).
    message why;
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        distrust(st, &why);
        if (!why.empty())
            return refuse(why);
    }
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC | (append ? O_APPEND : 0),
                  mode);
    if (fd < 0) {
        int err = errno;
        if (err == ELOOP)
            return refuse(why.add("it is a symbolic link"));
        if ((err == ENXIO || err == EWOULDBLOCK) && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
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
