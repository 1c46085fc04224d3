// SPDX-License-Identifier: MIT
// Saving and loading the module state.
#include "state_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "crc32.h"
#include "write_all.h"

namespace xpond::state {
namespace {

// Keeps the model on disk as a header followed by its raw bytes, replaced whole by each save. save
// brings the static image up to date, writes it to a temporary file beside the target, syncs it,
// renames it over the target and syncs the folder. load judges the folder and the opened file
// before it reads, then hands the bytes to parse, which writes the caller's model only after its
// last check. All saves share image without a lock, so only one may run at a time.
constexpr char file_magic[8] = {'X', 'I', 'G', 'M', 'P', 'S', 'T', '\n'};
// Stored in the machine's own order: 0x01020304 reads as 0x04030201 on a machine of the other
// order, so parse can name that cause before it looks at the version.
constexpr uint32_t byte_order_mark = 0x01020304u;
// 1: a 32-byte header without a layout word (its files are refused as of
// another layout); 2: the layout word.
constexpr uint32_t format_version = 2;
// Must match the template that save builds, since temp_name_of measures names with it: one dot and
// six characters.
constexpr size_t temp_suffix = 7; // ".XXXXXX" of mkostemp

// Copied to and from the file as raw memory, so the order and width of the members are the format:
// 8+4+4+8+4+4+8 is 40 bytes with no padding.
struct file_header {
    char magic[8];
    uint32_t order;
    uint32_t version;
    uint64_t size;     // bytes of state after the header
    uint32_t checksum; // CRC-32 of those bytes
    uint32_t header_size;
    uint64_t layout;   // layout() of the build that wrote it
};
// These tie the struct to the constants by which update_image finds the checksum and the state
// inside image.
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
    // The bytes are taken by shifts, not from memory, so both byte orders give the same hash; the
    // product wraps modulo 2^64.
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
    // The zeroed image has no header and no checksum to start from, so the first call encodes
    // everything. Later calls compare with image, not with the disk: after a failed write image
    // already holds the newer state, which does no harm because save writes all of it each time.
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
        // The last part may be shorter: a state of 1300 bytes is compared as 512, 512 and 276.
        size_t n = sizeof m - at < image_part ? sizeof m - at : image_part;
        if (memcmp(kept + at, now + at, n) == 0)
            continue;
        // Needs the old bytes as well as the new, so it must come before the memcpy that
        // overwrites them. crc carries over from part to part, each step starting from the
        // checksum with the earlier parts already replaced.
        crc = xpon::crc32_replace(crc, sizeof m, at, kept + at, now + at, n);
        memcpy(kept + at, now + at, n);
    }
    // The rest of the header is constant within one build, so only the checksum is patched.
    memcpy(image + checksum_offset, &crc, sizeof crc);
}

using path_text = text<PATH_MAX + 8>;

// Reads errno when called, so callers use it before close or unlink can change the value.
void errno_text(message* out, const char* what, const char* path)
{
    out->addf("%s %s: %s", what, path, strerror(errno));
}

// "/a/b" gives "/a", "/b" gives "/", and a bare "b" gives ".".
path_text dir_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    path_text dir;
    if (slash == nullptr)
        dir = ".";
    else if (slash == path)
        dir = "/";
    else
        dir.add(path, static_cast<size_t>(slash - path));
    return dir;
}

const char* base_of(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash == nullptr ? path : slash + 1;
}

unsigned long long layout_bits(uint64_t layout) { return static_cast<unsigned long long>(layout); }

// Drops the file type and keeps the permission, set-id and sticky bits: 0100644 becomes 0644.
unsigned mode_bits(mode_t mode) { return static_cast<unsigned>(mode & 07777); }

// Memory of the size of a state, or of a file of one: freed at the end of
// its scope.
struct scratch {
    // p is null when malloc fails; whoever makes a scratch tests it before use.
    explicit scratch(size_t n) : p(static_cast<unsigned char*>(malloc(n))) {}
    ~scratch() { free(p); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    unsigned char* p;
};

// A name that save's mkostemp could have made for path's base name.
bool temp_name_of(const char* name, const char* base)
{
    // For the base "state" the name must have 5 + 7 = 12 characters, as "state.aB3xY9" has. The
    // length is compared first, so name[blen] is within the string.
    size_t len = strlen(name), blen = strlen(base);
    if (len != blen + temp_suffix || strncmp(name, base, blen) != 0 || name[blen] != '.')
        return false;
    for (size_t i = blen + 1; i < len; i++) {
        char c = name[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

} // namespace

// Both syncs of save, of the file and of its folder, go through this pointer. A replacement must
// return 0 on success and set errno on failure, because the error text is made from it.
int (*sync_call)(int fd) = fsync;

uint64_t layout() { return this_layout; }

// A count equal to its capacity is a full table and passes. Only the counts are checked, not the
// entries.
bool counts_valid(const igmp_model& m)
{
    for (const igmp_model_port& p : m.port)
        if (p.n_subs > IGMP_MODEL_MAX_SUBS || p.n_dyn > IGMP_MODEL_MAX_DYN || p.n_sta > IGMP_MODEL_MAX_STA ||
            p.n_vlan > IGMP_MODEL_MAX_PORTVLAN)
            return false;
    return m.n_mulvlan <= IGMP_MODEL_MAX_MULVLAN && m.n_fwd <= IGMP_MODEL_MAX_FWD;
}

// error must be empty on entry, since an empty error after the checks is what counts as success. m
// is left untouched on failure.
bool parse(const void* bytes, size_t got, igmp_model* m, message* error)
{
    const unsigned char* buf = static_cast<const unsigned char*>(bytes);
    file_header h;
    // A file of format 1 is as long as its header and its state (32 bytes
    // less than today's header): its own header is enough to name it.
    constexpr size_t old_header = offsetof(file_header, layout);
    // Under 32 bytes is always too short. From 32 to 39 bytes the file goes on only if it has the
    // magic, so that a short file of format 1 still gets its own message below.
    if (got < old_header || (got < sizeof h && memcmp(buf, file_magic, sizeof file_magic) != 0)) {
        error->addf("too short for a state file (%zu bytes)", got);
        return false;
    }
    memset(&h, 0, sizeof h);
    memcpy(&h, buf, got < sizeof h ? got : sizeof h);
    // The order matters: version means something only once magic and byte order fit, and layout is
    // used only after the full header is known to be there. By the time the checksum is computed,
    // got equals file_size, so the read stays within buf.
    if (memcmp(h.magic, file_magic, sizeof file_magic) != 0)
        error->add("not a state file of xpon_igmpd");
    else if (h.order != byte_order_mark)
        error->add("written on a machine of the other byte order");
    else if (h.version == 1)
        error->addf("written for another layout of the state (format version 1, which names none); this build "
                    "keeps format version %u, layout %016llx: move the file away to start with an empty module",
                    static_cast<unsigned>(format_version), layout_bits(this_layout));
    else if (h.version != format_version)
        error->addf("format version %u, this service reads version %u", static_cast<unsigned>(h.version),
                    static_cast<unsigned>(format_version));
    else if (got < sizeof h)
        error->addf("too short for a state file (%zu bytes)", got);
    else if (h.header_size != sizeof h)
        error->addf("a header of %u bytes, this service reads headers of %zu", static_cast<unsigned>(h.header_size),
                    sizeof h);
    else if (h.layout != this_layout)
        error->addf("written for another layout of the state (layout %016llx, %llu bytes); this build keeps layout "
                    "%016llx, %zu bytes: move the file away to start with an empty module",
                    layout_bits(h.layout), static_cast<unsigned long long>(h.size), layout_bits(this_layout),
                    sizeof(igmp_model));
    else if (h.size != sizeof(igmp_model))
        error->addf("holds a state of %llu bytes, this build keeps %zu", static_cast<unsigned long long>(h.size),
                    sizeof(igmp_model));
    else if (got != file_size)
        got < file_size ? error->addf("truncated (%zu of %zu bytes)", got, file_size)
                        : error->add("longer than its header says");
    else if (xpon::crc32(buf + sizeof h, sizeof(igmp_model)) != h.checksum)
        error->add("checksum mismatch, the file is corrupt");
    if (!error->empty())
        return false;
    // The state is checked in a copy of its own, in memory aligned for the model, so that m never
    // receives counts out of range.
    scratch fresh(sizeof(igmp_model));
    if (fresh.p == nullptr) {
        error->add("out of memory for the state");
        return false;
    }
    memcpy(fresh.p, buf + sizeof h, sizeof(igmp_model));
    if (!counts_valid(*reinterpret_cast<const igmp_model*>(fresh.p))) {
        error->add("a table count exceeds the module's capacity");
        return false;
    }
    memcpy(m, fresh.p, sizeof(igmp_model));
    return true;
}

// absent means that the file itself is missing; a missing folder is a refusal, because its stat
// fails first. Unless the result is loaded, m is unchanged.
load_result load(const char* path, igmp_model* m, message* error)
{
    auto refuse = [&](const char* why) {
        message full;
        full.addf("state file %s refused: %s", path, why);
        *error = full.c_str();
        return load_result::refused;
    };
    message why;

    // Whoever can replace the file in its folder decides the state.
    const path_text dir = dir_of(path);
    struct stat ds;
    if (stat(dir.c_str(), &ds) != 0)
        return refuse(why.addf("its folder %s cannot be used: %s", dir.c_str(), strerror(errno)).c_str());
    // Kept for the owner check below: a file of root's is accepted for another user's service only
    // when neither group nor others can write the folder.
    const bool shared_folder = (ds.st_mode & (S_IWOTH | S_IWGRP)) != 0;
    // Mode 0777 stops here; 1777 goes on, but must still pass the group checks, as its group bit
    // is set too.
    if ((ds.st_mode & S_IWOTH) != 0 && (ds.st_mode & S_ISVTX) == 0)
        return refuse(why.addf("its folder %s can be written by others and is not sticky (mode %04o)", dir.c_str(),
                               mode_bits(ds.st_mode))
                          .c_str());
    // A group's members can replace the file: only the service's own group,
    // and only in a sticky folder, where no one removes another's file.
    if ((ds.st_mode & S_IWGRP) != 0 && ds.st_gid != getegid())
        return refuse(why.addf("its folder %s can be written by its group (gid %u), which is not this service's "
                               "group (gid %u)",
                               dir.c_str(), static_cast<unsigned>(ds.st_gid), static_cast<unsigned>(getegid()))
                          .c_str());
    // Mode 2775 is refused, 3775 with the service's own group passes.
    if ((ds.st_mode & S_IWGRP) != 0 && (ds.st_mode & S_ISVTX) == 0)
        return refuse(why.addf("its folder %s can be written by its group and is not sticky (mode %04o)",
                               dir.c_str(), mode_bits(ds.st_mode))
                          .c_str());

    // O_NONBLOCK keeps a FIFO without a writer from holding the service here, and O_NOFOLLOW turns
    // a link as the last component into ELOOP.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            return load_result::absent;
        if (errno == ELOOP)
            return refuse("it is a symbolic link");
        errno_text(error, "cannot open the state file", path);
        return load_result::refused;
    }
    struct stat st;
    const uid_t self = geteuid();
    // Asked of the descriptor, so the answers are about the very file that is read, even if the
    // path is replaced meanwhile.
    if (fstat(fd, &st) != 0)
        why.addf("cannot see who owns it: %s", strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why.add("it is not a regular file");
    else if (shared_folder && st.st_uid != self)
        why.addf("its folder %s can be written by %s, and the file belongs to uid %u, not to this service's user "
                 "(uid %u)",
                 dir.c_str(), (ds.st_mode & S_IWOTH) != 0 ? "others" : "its group", static_cast<unsigned>(st.st_uid),
                 static_cast<unsigned>(self));
    else if (st.st_uid != self && st.st_uid != 0)
        why.addf("it belongs to uid %u, neither this service's user (uid %u) nor root",
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(self));
    else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        why.addf("group or others can write it (mode %04o)", mode_bits(st.st_mode));
    if (!why.empty()) {
        close(fd);
        return refuse(why.c_str());
    }

    // Read one byte more than a good file holds, to see a longer one.
    const size_t cap = file_size + 1;
    scratch buf(cap);
    if (buf.p == nullptr) {
        close(fd);
        return refuse("out of memory for the state");
    }
    // A read may return less than asked, so the loop runs to the end of the file or to a full
    // buffer. If file_size were 1000, a good file would end with got at 1000, and a longer one
    // would stop at 1001, which parse reports as longer than its header says.
    size_t got = 0;
    for (;;) {
        ssize_t r = read(fd, buf.p + got, cap - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            errno_text(error, "cannot read the state file", path);
            close(fd);
            return load_result::refused;
        }
        if (r == 0 || (got += static_cast<size_t>(r)) == cap)
            break;
    }
    close(fd);
    if (!parse(buf.p, got, m, &why))
        return refuse(why.c_str());
    return load_result::loaded;
}

// out must have room for file_size bytes; it needs no alignment, as everything is copied with
// memcpy.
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

// True only when both the file and its new name are synced. A failure in the folder steps returns
// false although path already names the new file, so the caller cannot take false to mean that the
// old file is still there.
bool save(const char* path, const igmp_model& m, message* error)
{
    path_text tmp;
    tmp.addf("%s.XXXXXX", path);
    if (tmp.cut()) {
        error->addf("cannot create a temporary file for %s: %s", path, strerror(ENAMETOOLONG));
        return false;
    }
    // mkostemp writes the chosen name over the X's in tmp, so from here tmp_name is the real file.
    // It lies in the target's folder, because rename cannot cross file systems.
    char* tmp_name = tmp.data();
    int fd = mkostemp(tmp_name, O_CLOEXEC);
    if (fd < 0) {
        errno_text(error, "cannot create a temporary file for", path);
        return false;
    }
    // One write of the whole file.
    update_image(m);
    // The data is synced before the rename; otherwise a power loss could leave the final name on a
    // file without its contents.
    bool ok = xpon::write_all(fd, image, sizeof image) && sync_call(fd) == 0;
    if (!ok)
        errno_text(error, "cannot write", tmp_name);
    // close runs whatever ok says, so the descriptor is not leaked, but its error is reported only
    // when no earlier one was.
    if (close(fd) != 0 && ok) {
        errno_text(error, "cannot write", tmp_name);
        ok = false;
    }
    if (ok && rename(tmp_name, path) != 0) {
        errno_text(error, "cannot rename the state file to", path);
        ok = false;
    }
    if (!ok) {
        unlink(tmp_name);
        return false;
    }
    // The rename itself is durable once the folder is synced: until then
    // the change is not saved, and the save has failed.
    const path_text folder = dir_of(path);
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        errno_text(error, "cannot open the folder to sync it:", folder.c_str());
        return false;
    }
    if (sync_call(dir) != 0) {
        errno_text(error, "cannot sync the folder", folder.c_str());
        close(dir);
        return false;
    }
    close(dir);
    return true;
}

// Must not run during a save, whose temporary file would match and be deleted; the server calls it
// while loading, before it serves anyone.
int remove_leftovers(const char* path, message* error)
{
    const path_text dir = dir_of(path);
    const char* base = base_of(path);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) {
        errno_text(error, "cannot read the folder", dir.c_str());
        return -1;
    }
    // closedir closes the descriptor that the stream was given, so it gets a duplicate and dfd
    // stays usable for fstatat and unlinkat. If dup fails, fdopendir fails on -1 and the error
    // path below covers both.
    DIR* d = fdopendir(dup(dfd));
    if (d == nullptr) {
        errno_text(error, "cannot read the folder", dir.c_str());
        close(dfd);
        return -1;
    }
    const uid_t self = geteuid();
    int removed = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared each time because the calls in the loop body may have set it.
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        struct stat st;
        if (!temp_name_of(e->d_name, base) || fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A link is judged as itself and fails the regular file test. A file that cannot be
        // removed is just not counted.
        if (S_ISREG(st.st_mode) && st.st_uid == self && unlinkat(dfd, e->d_name, 0) == 0)
            removed++;
    }
    // Files deleted before the error stay deleted, but their count gives way to -1.
    if (errno != 0) {
        errno_text(error, "cannot read the folder", dir.c_str());
        removed = -1;
    }
    closedir(d);
    close(dfd);
    return removed;
}

} // namespace xpond::state
