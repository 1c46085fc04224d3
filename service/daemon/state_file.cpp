// SPDX-License-Identifier: MIT
// Saving and loading the module state.
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "crc32.h"
#include "write_all.h"

namespace standin::state {
namespace {

constexpr char file_magic[8] = {'X', 'I', 'G', 'M', 'P', 'S', 'T', '\n'};
constexpr uint32_t byte_order_mark = 0x01020304u;
// 1: a 32-byte header without a layout word (its files are refused as of
// another layout); 2: the layout word.
constexpr uint32_t format_version = 2;
constexpr size_t temp_suffix = 7; // ".XXXXXX" of mkostemp

struct file_header {
    char magic[8];
    uint32_t order;
    uint32_t version;
    uint64_t size;     // bytes of state after the header
    uint32_t checksum; // CRC-32 of those bytes
    uint32_t header_size;
    uint64_t layout;   // layout() of the build that wrote it
};
static_assert(sizeof(file_header) == header_size);
static_assert(offsetof(file_header, checksum) == checksum_offset);
static_assert(offsetof(file_header, layout) == layout_offset);

// The state's parts: each size, count and place.  A part added, removed,
// resized or moved changes one of them.
constexpr uint64_t layout_parts[] = {
    sizeof(igmp_model),
    sizeof(igmp_model_system),
    offsetof(igmp_model, port),
    IGMP_MODEL_PORTS,
    sizeof(igmp_model_port),
    offsetof(igmp_model_port, counter),
    IGMP_MODEL_COUNTERS,
    offsetof(igmp_model_port, n_subs),
    offsetof(igmp_model_port, subs),
    IGMP_MODEL_MAX_SUBS,
    sizeof(igmp_model_sub),
    offsetof(igmp_model_port, dyn),
    IGMP_MODEL_MAX_DYN,
    sizeof(igmp_dyn_entry),
    offsetof(igmp_model_port, sta),
    IGMP_MODEL_MAX_STA,
    sizeof(igmp_sta_entry),
    offsetof(igmp_model_port, vlan),
    IGMP_MODEL_MAX_PORTVLAN,
    sizeof(igmp_model_vlan),
    offsetof(igmp_model, n_mulvlan),
    offsetof(igmp_model, n_fwd),
    offsetof(igmp_model, mulvlan),
    IGMP_MODEL_MAX_MULVLAN,
    offsetof(igmp_model, fwd),
    IGMP_MODEL_MAX_FWD,
    sizeof(igmp_fwd_entry),
};

// FNV-1a over the parts' values, eight bytes each, least significant first.
constexpr uint64_t layout_hash()
{
    uint64_t h = 0xcbf29ce484222325u;
    for (uint64_t v : layout_parts)
        for (int k = 0; k < 8; k++)
            h = (h ^ ((v >> (8 * k)) & 0xFFu)) * 0x100000001b3u;
    return h;
}
constexpr uint64_t this_layout = layout_hash();

// The bytes of every save, kept for the process (untouched until the
// first): the file of the last state saved, so that the next save rewrites
// only the parts that changed and moves the checksum by their change alone.
alignas(8) unsigned char image[file_size];
bool image_made = false;
constexpr size_t image_part = 512; // bytes compared at a time

// image becomes the file of m.
void update_image(const igmp_model& m)
{
    if (!image_made) {
        encode(m, image);
        image_made = true;
        return;
    }
    const unsigned char* now = reinterpret_cast<const unsigned char*>(&m);
    unsigned char* kept = image + header_size;
    uint32_t crc;
    memcpy(&crc, image + checksum_offset, sizeof crc);
    for (size_t at = 0; at < sizeof m; at += image_part) {
        size_t n = sizeof m - at < image_part ? sizeof m - at : image_part;
        if (memcmp(kept + at, now + at, n) == 0)
            continue;
        crc = xpon::crc32_replace(crc, sizeof m, at, kept + at, now + at, n);
        memcpy(kept + at, now + at, n);
    }
    memcpy(image + checksum_offset, &crc, sizeof crc);
}

std::string errno_text(const char* what, const char* path)
{
    return std::string(what) + " " + path + ": " + strerror(errno);
}

std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string layout_text(uint64_t layout)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(layout));
    return buf;
}

std::string mode_text(mode_t mode)
{
    char buf[8];
    snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// A name that save's mkostemp could have made for path's base name.
bool temp_name_of(const char* name, const std::string& base)
{
    size_t len = strlen(name);
    if (len != base.size() + temp_suffix || base.compare(0, base.size(), name, base.size()) != 0 ||
        name[base.size()] != '.')
        return false;
    for (size_t i = base.size() + 1; i < len; i++) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

int (*sync_call)(int fd) = fsync;

uint64_t layout() { return this_layout; }

bool counts_valid(const igmp_model& m)
{
    for (const igmp_model_port& p : m.port)
        if (p.n_subs > IGMP_MODEL_MAX_SUBS || p.n_dyn > IGMP_MODEL_MAX_DYN || p.n_sta > IGMP_MODEL_MAX_STA ||
            p.n_vlan > IGMP_MODEL_MAX_PORTVLAN)
            return false;
    return m.n_mulvlan <= IGMP_MODEL_MAX_MULVLAN && m.n_fwd <= IGMP_MODEL_MAX_FWD;
}

bool parse(const void* bytes, size_t got, igmp_model* m, std::string* error)
{
    const unsigned char* buf = static_cast<const unsigned char*>(bytes);
    file_header h;
    // A file of format 1 is as long as its header and its state (32 bytes
    // less than today's header): its own header is enough to name it.
    constexpr size_t old_header = offsetof(file_header, layout);
    if (got < old_header || (got < sizeof h && memcmp(buf, file_magic, sizeof file_magic) != 0)) {
        *error = "too short for a state file (" + std::to_string(got) + " bytes)";
        return false;
    }
    memset(&h, 0, sizeof h);
    memcpy(&h, buf, got < sizeof h ? got : sizeof h);
    const char* why = nullptr;
    std::string text;
    if (memcmp(h.magic, file_magic, sizeof file_magic) != 0)
        why = "not a state file of xpon_igmpd";
    else if (h.order != byte_order_mark)
        why = "written on a machine of the other byte order";
    else if (h.version == 1)
        text = "written for another layout of the state (format version 1, which names none); this build keeps "
               "format version " + std::to_string(format_version) + ", layout " + layout_text(this_layout) +
               ": move the file away to start with an empty module";
    else if (h.version != format_version)
        text = "format version " + std::to_string(h.version) + ", this service reads version " +
               std::to_string(format_version);
    else if (got < sizeof h)
        text = "too short for a state file (" + std::to_string(got) + " bytes)";
    else if (h.header_size != sizeof h)
        text = "a header of " + std::to_string(h.header_size) + " bytes, this service reads headers of " +
               std::to_string(sizeof h);
    else if (h.layout != this_layout)
        text = "written for another layout of the state (layout " + layout_text(h.layout) + ", " +
               std::to_string(h.size) + " bytes); this build keeps layout " + layout_text(this_layout) + ", " +
               std::to_string(sizeof(igmp_model)) + " bytes: move the file away to start with an empty module";
    else if (h.size != sizeof(igmp_model))
        text = "holds a state of " + std::to_string(h.size) + " bytes, this build keeps " +
               std::to_string(sizeof(igmp_model));
    else if (got != file_size)
        text = got < file_size ? "truncated (" + std::to_string(got) + " of " + std::to_string(file_size) + " bytes)"
                               : std::string("longer than its header says");
    else if (xpon::crc32(buf + sizeof h, sizeof(igmp_model)) != h.checksum)
        why = "checksum mismatch, the file is corrupt";
    if (why != nullptr || !text.empty()) {
        *error = why != nullptr ? why : text;
        return false;
    }
    auto fresh = std::make_unique<igmp_model>();
    memcpy(fresh.get(), buf + sizeof h, sizeof(igmp_model));
    if (!counts_valid(*fresh)) {
        *error = "a table count exceeds the module's capacity";
        return false;
    }
    *m = *fresh;
    return true;
}

load_result load(const char* path, igmp_model* m, std::string* error)
{
    auto refuse = [&](const std::string& why) {
        *error = std::string("state file ") + path + " refused: " + why;
        return load_result::refused;
    };

    // Whoever can replace the file in its folder decides the state.
    const std::string dir = dir_of(path);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0)
        return refuse("its folder " + dir + " cannot be used: " + strerror(errno));
    const bool shared_folder = (ds.st_mode & (S_IWOTH | S_IWGRP)) != 0;
    if ((ds.st_mode & S_IWOTH) != 0 && (ds.st_mode & S_ISVTX) == 0)
        return refuse("its folder " + dir + " can be written by others and is not sticky (mode " +
                      mode_text(ds.st_mode) + ")");
    // A group's members can replace the file: only the service's own group,
    // and only in a sticky folder, where no one removes another's file.
    if ((ds.st_mode & S_IWGRP) != 0 && ds.st_gid != getegid())
        return refuse("its folder " + dir + " can be written by its group (gid " + std::to_string(ds.st_gid) +
                      "), which is not this service's group (gid " + std::to_string(getegid()) + ")");
    if ((ds.st_mode & S_IWGRP) != 0 && (ds.st_mode & S_ISVTX) == 0)
        return refuse("its folder " + dir + " can be written by its group and is not sticky (mode " +
                      mode_text(ds.st_mode) + ")");

    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return load_result::absent;
        if (errno == ELOOP)
            return refuse("it is a symbolic link");
        *error = errno_text("cannot open the state file", path);
        return load_result::refused;
    }
    struct stat st;
    std::string distrust;
    const uid_t self = geteuid();
    if (fstat(fd, &st) != 0)
        distrust = std::string("cannot see who owns it: ") + strerror(errno);
    else if (!S_ISREG(st.st_mode))
        distrust = "it is not a regular file";
    else if (shared_folder && st.st_uid != self)
        distrust = "its folder " + dir + " can be written by " +
                   ((ds.st_mode & S_IWOTH) != 0 ? "others" : "its group") + ", and the file belongs to uid " +
                   std::to_string(st.st_uid) + ", not to this service's user (uid " + std::to_string(self) + ")";
    else if (st.st_uid != self && st.st_uid != 0)
        distrust = "it belongs to uid " + std::to_string(st.st_uid) + ", neither this service's user (uid " +
                   std::to_string(self) + ") nor root";
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        distrust = "group or others can write it (mode " + mode_text(st.st_mode) + ")";
    if (!distrust.empty()) {
        close(fd);
        return refuse(distrust);
    }

    // Read one byte more than a good file holds, to see a longer one.
    std::vector<unsigned char> buf(file_size + 1);
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, buf.data() + got, buf.size() - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *error = errno_text("cannot read the state file", path);
            close(fd);
            return load_result::refused;
        }
        if (r == 0 || (got += static_cast<size_t>(r)) == buf.size())
            break;
    }
    close(fd);
    std::string why;
    if (!parse(buf.data(), got, m, &why))
        return refuse(why);
    return load_result::loaded;
}

void encode(const igmp_model& m, unsigned char* out)
{
    file_header h{};
    memcpy(h.magic, file_magic, sizeof h.magic);
    h.order = byte_order_mark;
    h.version = format_version;
    h.size = sizeof m;
    h.checksum = xpon::crc32(&m, sizeof m);
    h.header_size = sizeof h;
    h.layout = this_layout;
    memcpy(out, &h, sizeof h);
    memcpy(out + sizeof h, &m, sizeof m);
}

bool save(const char* path, const igmp_model& m, std::string* error)
{
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text("cannot create a temporary file for", path);
        return false;
    }
    // One write of the whole file.
    update_image(m);
    bool ok = xpon::write_all(fd, image, sizeof image) && sync_call(fd) == 0;
    if (!ok)
        *error = errno_text("cannot write", tmp.c_str());
    if (close(fd) != 0 && ok) {
        *error = errno_text("cannot write", tmp.c_str());
        ok = false;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        *error = errno_text("cannot rename the state file to", path);
        ok = false;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return false;
    }
    // The rename itself is durable once the folder is synced: until then
    // the change is not saved, and the save has failed.
    const std::string folder = dir_of(path);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        *error = errno_text("cannot open the folder to sync it:", folder.c_str());
        return false;
    }
    if (sync_call(dir) != 0) {
        *error = errno_text("cannot sync the folder", folder.c_str());
        close(dir);
        return false;
    }
    close(dir);
    return true;
}

int remove_leftovers(const char* path, std::string* error)
{
    const std::string dir = dir_of(path), base = base_of(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        *error = errno_text("cannot read the folder", dir.c_str());
        return -1;
    }
    DIR* d = fdopendir(dup(dfd));
    if (d == nullptr) {
        *error = errno_text("cannot read the folder", dir.c_str());
        close(dfd);
        return -1;
    }
    const uid_t self = geteuid();
    int removed = 0;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        struct stat st;
        if (!temp_name_of(e->d_name, base) || fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == self && unlinkat(dfd, e->d_name, 0) == 0)
            removed++;
    }
    if (errno != 0) {
        *error = errno_text("cannot read the folder", dir.c_str());
        removed = -1;
    }
    closedir(d);
    close(dfd);
    return removed;
}

} // namespace standin::state
