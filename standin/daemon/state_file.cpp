// SPDX-License-Identifier: MIT
// Saving and loading the module state.
#include "state_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

namespace standin::state {
namespace {

// Stores the state as a 32-byte header followed by the raw bytes of igmp_model. save() writes a
// complete temporary file and renames it over the old one, so the path names either the old state
// or the new one. load() checks the header, the length, the checksum and the table counts in a
// private copy, and touches the caller's model last. As the bytes are the struct's own memory, a
// file fits only builds with the same layout.
constexpr char file_magic[8] = {'X', 'I', 'G', 'M', 'P', 'S', 'T', '\n'};
// Written in the machine's own order: a machine of the other order reads 0x04030201 and refuses
// the file.
constexpr uint32_t byte_order_mark = 0x01020304u;
constexpr uint32_t format_version = 1;

struct file_header {
    char magic[8];
    uint32_t order;
    uint32_t version;
    uint64_t size;     // bytes of state after the header
    uint32_t checksum; // CRC-32 of those bytes
    uint32_t header_size;
};
// The fields add up to 8 + 4 + 4 + 8 + 4 + 4 = 32, so there is no padding. The header goes to disk
// as raw memory, and a change of layout would make existing files unreadable.
static_assert(sizeof(file_header) == 32);

std::string errno_text(const char* what, const char* path)
{
    return std::string(what) + " " + path + ": " + strerror(errno);
}

// One write may take only part of the data, so the rest is offered again. A result of zero counts
// as failure, or the loop might never end.
bool write_all(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// "state" gives ".", "/state" gives "/" and "/a/b/state" gives "/a/b".
std::string dir_of(const std::string& path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

uint32_t crc32(const void* data, size_t n)
{
    const unsigned char* p = static_cast<const unsigned char*>(data);
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; i++) {
        crc ^= p[i];
        // The mask is all ones when the low bit is set and zero otherwise, so the polynomial is
        // applied without a branch: 1 becomes 0xEDB88320, while 2 just becomes 1.
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A count equal to the capacity is a full table and still valid. Code that walks the tables relies
// on this check.
bool counts_valid(const igmp_model& m)
{
    for (const igmp_model_port& p : m.port)
        if (p.n_subs > IGMP_MODEL_MAX_SUBS || p.n_dyn > IGMP_MODEL_MAX_DYN || p.n_sta > IGMP_MODEL_MAX_STA ||
            p.n_vlan > IGMP_MODEL_MAX_PORTVLAN)
            return false;
    return m.n_mulvlan <= IGMP_MODEL_MAX_MULVLAN && m.n_fwd <= IGMP_MODEL_MAX_FWD;
}

load_result load(const char* path, igmp_model* m, std::string* error)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Only a missing file counts as a fresh start. Any other failure, such as a lack of
        // permission, is refused, because a state may exist there.
        if (errno == ENOENT)
            return load_result::absent;
        *error = errno_text("cannot open the state file", path);
        return load_result::refused;
    }
    // Read one byte more than a good file holds, to see a longer one.
    const size_t want = sizeof(file_header) + sizeof(igmp_model);
    std::vector<unsigned char> buf(want + 1);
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
        // Stops at the end of the file or when the spare byte is filled too, in which case got is
        // want + 1 and the length check below refuses the file.
        if (r == 0 || (got += static_cast<size_t>(r)) == buf.size())
            break;
    }
    close(fd);

    auto refuse = [&](const std::string& why) {
        *error = std::string("state file ") + path + " refused: " + why;
        return load_result::refused;
    };
    file_header h;
    if (got < sizeof h)
        return refuse("too short for a state file (" + std::to_string(got) + " bytes)");
    // The order of the checks matters: the magic shows that this is a header at all, the byte
    // order makes its numbers readable, and the version says what the later fields mean.
    memcpy(&h, buf.data(), sizeof h);
    if (memcmp(h.magic, file_magic, sizeof file_magic) != 0)
        return refuse("not a state file of xpon_igmpd");
    if (h.order != byte_order_mark)
        return refuse("written on a machine of the other byte order");
    if (h.version != format_version)
        return refuse("format version " + std::to_string(h.version) + ", this service reads version " +
                      std::to_string(format_version));
    if (h.header_size != sizeof h || h.size != sizeof(igmp_model))
        return refuse("holds a state of " + std::to_string(h.size) + " bytes, this build keeps " +
                      std::to_string(sizeof(igmp_model)));
    if (got != want)
        return refuse(got < want ? "truncated (" + std::to_string(got) + " of " + std::to_string(want) + " bytes)"
                                 : std::string("longer than its header says"));
    if (crc32(buf.data() + sizeof h, sizeof(igmp_model)) != h.checksum)
        return refuse("checksum mismatch, the file is corrupt");
    auto fresh = std::make_unique<igmp_model>();
    memcpy(fresh.get(), buf.data() + sizeof h, sizeof(igmp_model));
    // A matching checksum shows only that the bytes are those once written, not that the counts
    // fit the tables.
    if (!counts_valid(*fresh))
        return refuse("a table count exceeds the module's capacity");
    *m = *fresh;
    return load_result::loaded;
}

bool save(const char* path, const igmp_model& m, std::string* error)
{
    // The temporary file sits beside the target because rename cannot cross file systems. mkostemp
    // replaces the X characters in place, so tmp then holds the real name.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) {
        *error = errno_text("cannot create a temporary file for", path);
        return false;
    }
    file_header h{};
    memcpy(h.magic, file_magic, sizeof h.magic);
    h.order = byte_order_mark;
    h.version = format_version;
    h.size = sizeof m;
    h.checksum = crc32(&m, sizeof m);
    h.header_size = sizeof h;
    // The data must be on disk before the rename, or a power cut could leave the final name on an
    // incomplete file.
    bool ok = write_all(fd, &h, sizeof h) && write_all(fd, &m, sizeof m) && fsync(fd) == 0;
    if (!ok)
        *error = errno_text("cannot write", tmp.c_str());
    // The descriptor is closed in every case, but a close error is reported only if nothing failed
    // earlier, so the first cause is kept.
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
    // The rename itself is durable once the directory is synced.
    int dir = open(dir_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Done where possible: a failure here is not reported, since the new file is already in place.
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

} // namespace standin::state
