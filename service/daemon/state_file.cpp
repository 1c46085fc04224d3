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
#include <time.h>
#include <unistd.h>

#include "crc32.h"
#include "own_file.h"
#include "write_all.h"

namespace xpond::state {
namespace {

constexpr char file_magic[8] = {'X', 'I', 'G', 'M', 'P', 'S', 'T', '\n'};
constexpr uint32_t byte_order_mark = 0x01020304u;
// 1: a 32-byte header without a layout word (its files are refused as of
// another layout); 2: the layout word, struct igmp_model as in memory;
// 3: what is in use (format_version).
constexpr uint32_t format2 = 2;
constexpr size_t temp_suffix = 7; // a dot and six letters or digits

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
static_assert(offsetof(file_header, version) == version_offset);
static_assert(offsetof(file_header, size) == size_offset);
static_assert(offsetof(file_header, checksum) == checksum_offset);
static_assert(offsetof(file_header, layout) == layout_offset);

// ---- format 3: what is in use ------------------------------------------------
//
// The state after the header, in native byte order:
//   the system settings (struct igmp_model_system)
//   for each port: its head (settings, counters, the two flags, the four
//     counts: struct igmp_model_port up to its subscriptions), then n_subs
//     subscriptions, n_dyn dynamic entries, n_sta static entries and n_vlan
//     VLAN entries
//   the counts of the multicast VLANs and of the forwarding entries, then
//     n_mulvlan VLAN ids and n_fwd forwarding entries
// Every byte of struct igmp_model is in a head or in a table's capacity, so
// a file with every table full is as long as format 2's state.

constexpr size_t port_head = offsetof(igmp_model_port, subs);
constexpr size_t tables_head = offsetof(igmp_model, mulvlan) - offsetof(igmp_model, n_mulvlan);

static_assert(offsetof(igmp_model, sys) == 0 && offsetof(igmp_model, port) == sizeof(igmp_model_system));
static_assert(offsetof(igmp_model_port, n_dyn) == offsetof(igmp_model_port, n_subs) + 4 &&
              offsetof(igmp_model_port, n_sta) == offsetof(igmp_model_port, n_dyn) + 4 &&
              offsetof(igmp_model_port, n_vlan) == offsetof(igmp_model_port, n_sta) + 4 &&
              port_head == offsetof(igmp_model_port, n_vlan) + 4,
              "the four counts end a port's head");
static_assert(offsetof(igmp_model_port, dyn) == port_head + sizeof(igmp_model_port::subs) &&
              offsetof(igmp_model_port, sta) == offsetof(igmp_model_port, dyn) + sizeof(igmp_model_port::dyn) &&
              offsetof(igmp_model_port, vlan) == offsetof(igmp_model_port, sta) + sizeof(igmp_model_port::sta) &&
              sizeof(igmp_model_port) == offsetof(igmp_model_port, vlan) + sizeof(igmp_model_port::vlan),
              "a port is its head and its four tables");
static_assert(offsetof(igmp_model, n_mulvlan) == offsetof(igmp_model, port) + sizeof(igmp_model::port) &&
              offsetof(igmp_model, n_fwd) == offsetof(igmp_model, n_mulvlan) + 4 && tables_head == 8 &&
              offsetof(igmp_model, fwd) == offsetof(igmp_model, mulvlan) + sizeof(igmp_model::mulvlan) &&
              sizeof(igmp_model) == offsetof(igmp_model, fwd) + sizeof(igmp_model::fwd),
              "the state is the system, the ports, the two counts and the two tables");

// The sizes of format 3's parts.  A part added, removed or resized changes
// one of them; the settings' names (below) say their order.
constexpr uint64_t format3_parts[] = {
    sizeof(igmp_model_system),
    IGMP_MODEL_PORTS,
    port_head,
    IGMP_MODEL_SETTINGS,
    offsetof(igmp_model_port, counter),
    IGMP_MODEL_COUNTERS,
    offsetof(igmp_model_port, n_subs),
    sizeof(igmp_model_sub),
    sizeof(igmp_dyn_entry),
    sizeof(igmp_sta_entry),
    sizeof(igmp_model_vlan),
    tables_head,
    sizeof(igmp_model::mulvlan[0]),
    sizeof(igmp_fwd_entry),
};

// ---- format 2: struct igmp_model as in memory ---------------------------------

// The state's parts: each size, count and place.  A part added, removed,
// resized or moved changes one of them.
constexpr uint64_t format2_parts[] = {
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

// FNV-1a, each value as eight bytes, least significant first.
constexpr uint64_t fnv_basis = 0xcbf29ce484222325u;
constexpr uint64_t fnv_byte(uint64_t h, unsigned char b) { return (h ^ b) * 0x100000001b3u; }
template <size_t N> constexpr uint64_t hash_words(uint64_t h, const uint64_t (&words)[N])
{
    for (uint64_t v : words)
        for (int k = 0; k < 8; k++)
            h = fnv_byte(h, static_cast<unsigned char>((v >> (8 * k)) & 0xFFu));
    return h;
}
constexpr uint64_t format2_layout = hash_words(fnv_basis, format2_parts);

// The settings' names in their order (that of enum igmp_model_setting),
// each ended by a zero byte.
#define XPOND_NAME_ROW(name, code, kind, index, in, out, place, fn) IGMP_CAT(XPOND_NAME_ROW_, kind)(place)
#define XPOND_NAME_ROW_SET(place) IGMP_CAT(XPOND_NAME_OF_, place)
#define XPOND_NAME_ROW_GET(place)
#define XPOND_NAME_ROW_BLOCK_IN(place)
#define XPOND_NAME_ROW_BLOCK_OUT(place)
#define XPOND_NAME_OF_SETTING(x) #x "\0"
#define XPOND_NAME_OF_PLACE(x)
constexpr char setting_names[] =
#define IGMP_COMMAND XPOND_NAME_ROW
#include "commands.def"
    "";
#undef XPOND_NAME_OF_PLACE
#undef XPOND_NAME_OF_SETTING
#undef XPOND_NAME_ROW_BLOCK_OUT
#undef XPOND_NAME_ROW_BLOCK_IN
#undef XPOND_NAME_ROW_GET
#undef XPOND_NAME_ROW_SET
#undef XPOND_NAME_ROW

// Format 3's layout: its parts, then the settings' names in their order.
constexpr uint64_t format3_layout_hash()
{
    uint64_t h = hash_words(fnv_basis, format3_parts);
    for (char c : setting_names)
        h = fnv_byte(h, static_cast<unsigned char>(c));
    return h;
}
constexpr uint64_t format3_layout = format3_layout_hash();

// As many names as settings.
constexpr int names_in(const char* s, size_t n)
{
    int k = 0;
    for (size_t i = 0; i + 1 < n; i++)
        k += s[i] == '\0';
    return k;
}
static_assert(names_in(setting_names, sizeof setting_names) == IGMP_MODEL_SETTINGS);

// The bytes of every save, kept for the process (untouched until the
// first).
alignas(8) unsigned char image[max_file_size];

// One part of format 3's state: `each` bytes at `at` (cap 0), or a table of
// entries of `each` bytes at `at`, as many as the count at `count_at` says,
// at most cap.  Places within a port are from the port's start.  Their order
// is the file's.
struct part {
    uint32_t at, each, count_at, cap;
};
constexpr part port_parts[] = {
    {0, port_head, 0, 0},
    {offsetof(igmp_model_port, subs), sizeof(igmp_model_sub), offsetof(igmp_model_port, n_subs), IGMP_MODEL_MAX_SUBS},
    {offsetof(igmp_model_port, dyn), sizeof(igmp_dyn_entry), offsetof(igmp_model_port, n_dyn), IGMP_MODEL_MAX_DYN},
    {offsetof(igmp_model_port, sta), sizeof(igmp_sta_entry), offsetof(igmp_model_port, n_sta), IGMP_MODEL_MAX_STA},
    {offsetof(igmp_model_port, vlan), sizeof(igmp_model_vlan), offsetof(igmp_model_port, n_vlan),
     IGMP_MODEL_MAX_PORTVLAN},
};
constexpr part system_parts[] = {{0, sizeof(igmp_model_system), 0, 0}};
constexpr part table_parts[] = {
    {offsetof(igmp_model, n_mulvlan), tables_head, 0, 0},
    {offsetof(igmp_model, mulvlan), sizeof(igmp_model::mulvlan[0]), offsetof(igmp_model, n_mulvlan),
     IGMP_MODEL_MAX_MULVLAN},
    {offsetof(igmp_model, fwd), sizeof(igmp_fwd_entry), offsetof(igmp_model, n_fwd), IGMP_MODEL_MAX_FWD},
};

enum class walked { whole, over, cut };

// Moves format 3's state between m and the room bytes at file, in the
// file's order: into m when into_model, else out of it; with file null it
// only counts.  The counts are read from m when their table comes, so that
// a load has filled them before.  The bytes of the parts moved, and w:
// whole; over, a count beyond its capacity; cut, a part beyond room.
size_t transfer(igmp_model* m, unsigned char* file, size_t room, bool into_model, walked* w)
{
    auto* base = reinterpret_cast<unsigned char*>(m);
    size_t used = 0;
    *w = walked::whole;
    // The system's part, each port's parts, the tables' parts.
    for (size_t g = 0; g < IGMP_MODEL_PORTS + 2; g++) {
        const bool port = g > 0 && g <= IGMP_MODEL_PORTS;
        const part* parts = port ? port_parts : g == 0 ? system_parts : table_parts;
        const size_t n = port ? 5 : g == 0 ? 1 : 3;
        const size_t origin = port ? offsetof(igmp_model, port) + (g - 1) * sizeof(igmp_model_port) : 0;
        for (size_t k = 0; k < n; k++) {
            const part& pt = parts[k];
            uint32_t count = 1;
            if (pt.cap != 0) {
                memcpy(&count, base + origin + pt.count_at, sizeof count);
                if (count > pt.cap) {
                    *w = walked::over;
                    return used;
                }
            }
            const size_t bytes = size_t{count} * pt.each;
            if (bytes > room - used) {
                *w = walked::cut;
                return used;
            }
            unsigned char* in_model = base + origin + pt.at;
            if (file != nullptr)
                memcpy(into_model ? in_model : file + used, into_model ? file + used : in_model, bytes);
            used += bytes;
        }
    }
    return used;
}

// Format 3's state of m into out (sizeof(igmp_model) bytes of room): its
// length.  m's counts are within its capacities.
size_t encode_state(const igmp_model& m, unsigned char* out)
{
    walked w;
    return transfer(const_cast<igmp_model*>(&m), out, sizeof(igmp_model), false, &w);
}

// Format 3's state of n bytes into s (all zero): false with error set when
// the bytes are not one.
bool decode_state(const unsigned char* bytes, size_t n, igmp_model* s, message* error)
{
    walked w;
    size_t used = transfer(s, const_cast<unsigned char*>(bytes), n, true, &w);
    if (w == walked::over)
        error->add("a table count exceeds the module's capacity");
    else if (w == walked::cut || used != n)
        error->addf("its tables do not take its %zu bytes of state exactly", n);
    return error->empty();
}

using path_text = text<PATH_MAX + 8>;

// Reads errno when called, so callers use it before close or unlink can change the value.
void errno_text(message* out, const char* what, const char* path)
{
    out->addf("%s %s: %s", what, path, strerror(errno));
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

// A name that save could have made for a temporary file of path's base name.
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

uint64_t layout(uint32_t version)
{
    return version == format_version ? format3_layout : version == format2 ? format2_layout : 0;
}

bool parse(const void* bytes, size_t got, igmp_model* m, message* error)
{
    static const char move_away[] = "move the file away to start with an empty module";
    const unsigned char* buf = static_cast<const unsigned char*>(bytes);
    file_header h;
    // A file of format 1 has a 32-byte header (no layout word): its own
    // header is enough to name it.
    constexpr size_t old_header = offsetof(file_header, layout);
    if (got < old_header || (got < sizeof h && memcmp(buf, file_magic, sizeof file_magic) != 0)) {
        error->addf("too short for a state file (%zu bytes)", got);
        return false;
    }
    memset(&h, 0, sizeof h);
    memcpy(&h, buf, got < sizeof h ? got : sizeof h);
    const uint64_t this_layout = layout(format_version);
    const size_t state_bytes = got - (got < sizeof h ? 0 : sizeof h);
    if (memcmp(h.magic, file_magic, sizeof file_magic) != 0)
        error->add("not a state file of xpon_igmpd");
    else if (h.order != byte_order_mark)
        error->add("written on a machine of the other byte order");
    else if (h.version == 1)
        error->addf("written for another layout of the state (format version 1, which names none); this build "
                    "keeps format version %u, layout %016llx: %s",
                    static_cast<unsigned>(format_version), layout_bits(this_layout), move_away);
    else if (h.version != format_version && h.version != format2)
        error->addf("format version %u, this service reads versions %u and %u", static_cast<unsigned>(h.version),
                    static_cast<unsigned>(format2), static_cast<unsigned>(format_version));
    else if (got < sizeof h)
        error->addf("too short for a state file (%zu bytes)", got);
    else if (h.header_size != sizeof h)
        error->addf("a header of %u bytes, this service reads headers of %zu", static_cast<unsigned>(h.header_size),
                    sizeof h);
    else if (h.layout != layout(h.version))
        error->addf("written for another layout of the state (layout %016llx of format version %u); this build "
                    "reads layout %016llx: %s",
                    layout_bits(h.layout), static_cast<unsigned>(h.version), layout_bits(layout(h.version)), move_away);
    else if (h.version == format2 ? h.size != sizeof(igmp_model) : h.size > sizeof(igmp_model))
        error->addf("holds a state of %llu bytes, this build keeps %s%zu", static_cast<unsigned long long>(h.size),
                    h.version == format2 ? "" : "at most ", sizeof(igmp_model));
    else if (state_bytes != h.size)
        state_bytes < h.size ? error->addf("truncated (%zu of %zu bytes)", got, sizeof h + static_cast<size_t>(h.size))
                             : error->add("longer than its header says");
    else if (xpon::crc32(buf + sizeof h, state_bytes) != h.checksum)
        error->add("checksum mismatch, the file is corrupt");
    if (!error->empty())
        return false;
    scratch fresh(sizeof(igmp_model));
    if (fresh.p == nullptr) {
        error->add("out of memory for the state");
        return false;
    }
    auto* s = reinterpret_cast<igmp_model*>(fresh.p);
    if (h.version == format2) {
        memcpy(s, buf + sizeof h, sizeof(igmp_model));
    } else {
        memset(s, 0, sizeof(igmp_model));
        if (!decode_state(buf + sizeof h, state_bytes, s, error))
            return false;
    }
    if (!counts_valid(*s)) {
        error->add("a table count exceeds the module's capacity");
        return false;
    }
    memcpy(m, s, sizeof(igmp_model));
    return true;
}

load_result load(const char* path, igmp_model* m, message* error, int* folder)
{
    auto refuse = [&](const char* why) {
        message full;
        full.addf("state file %s refused: %s", path, why);
        *error = full.c_str();
        return load_result::refused;
    };
    message why;

    // Whoever can replace the file in its folder decides the state: that
    // folder and every one above it are checked, and the file is opened in
    // it.
    const int dir = *folder = open_folder(path, "state file", error);
    if (dir < 0)
        return load_result::refused;
    struct stat ds;
    const bool shared_folder = fstat(dir, &ds) != 0 || (ds.st_mode & (S_IWOTH | S_IWGRP)) != 0;

    int fd = openat(dir, base_name(path), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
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
    if (fstat(fd, &st) != 0)
        why.addf("cannot see who owns it: %s", strerror(errno));
    else if (!S_ISREG(st.st_mode))
        why.add("it is not a regular file");
    else if (shared_folder && st.st_uid != self)
        why.addf("its folder can be written by %s, and the file belongs to uid %u, not to this service's user "
                 "(uid %u)",
                 (ds.st_mode & S_IWOTH) != 0 ? "others" : "its group", static_cast<unsigned>(st.st_uid),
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

    // Read one byte more than the longest good file holds, to see a longer
    // one.
    const size_t cap = max_file_size + 1;
    scratch buf(cap);
    if (buf.p == nullptr) {
        close(fd);
        return refuse("out of memory for the state");
    }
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

size_t encode(const igmp_model& m, unsigned char* out)
{
    size_t n = encode_state(m, out + sizeof(file_header));
    file_header h{};
    memcpy(h.magic, file_magic, sizeof h.magic);
    h.order = byte_order_mark;
    h.version = format_version;
    h.size = n;
    h.checksum = xpon::crc32(out + sizeof h, n);
    h.header_size = sizeof h;
    h.layout = format3_layout;
    memcpy(out, &h, sizeof h);
    return sizeof h + n;
}

size_t file_size(const igmp_model& m)
{
    walked w;
    return sizeof(file_header) + transfer(const_cast<igmp_model*>(&m), nullptr, sizeof(igmp_model), false, &w);
}

bool save(int dir, const char* path, const igmp_model& m, message* error)
{
    if (!counts_valid(m)) {
        error->addf("cannot save to %s: a table count exceeds the module's capacity", path);
        return false;
    }
    // A temporary file of a new name in the folder, six hexadecimal digits
    // from the clock; a name that is taken (a file nobody removed) is
    // followed by others: tmp is its path, tmp_name its name there.
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    path_text tmp;
    const char* base = base_name(path);
    const char* tmp_name = nullptr;
    int fd = -1;
    for (unsigned k = 0; k < 8 && fd < 0; k++) {
        tmp.clear();
        tmp.addf("%s.%06x", path, static_cast<unsigned>(ts.tv_nsec ^ ts.tv_sec << 10 ^ k * 0x9e3779u) & 0xFFFFFFu);
        tmp_name = tmp.c_str() + (base - path);
        errno = ENAMETOOLONG;
        fd = tmp.cut() ? -1 : openat(dir, tmp_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        errno_text(error, "cannot create a temporary file for", path);
        return false;
    }
    // One write of the whole file.
    size_t n = encode(m, image);
    bool ok = xpon::write_all(fd, image, n) && sync_call(fd) == 0;
    if (!ok)
        errno_text(error, "cannot write", tmp.c_str());
    if (close(fd) != 0 && ok) {
        errno_text(error, "cannot write", tmp.c_str());
        ok = false;
    }
    if (ok && renameat(dir, tmp_name, dir, base) != 0) {
        errno_text(error, "cannot rename the state file to", path);
        ok = false;
    }
    if (!ok) {
        unlinkat(dir, tmp_name, 0);
        return false;
    }
    // The rename itself is durable once the folder is synced: until then
    // the change is not saved, and the save has failed.
    if (sync_call(dir) != 0) {
        errno_text(error, "cannot sync the folder of", path);
        return false;
    }
    return true;
}

int remove_leftovers(int dir, const char* path, message* error)
{
    // A descriptor of its own (dir has not been read: it starts at the
    // folder's start).
    DIR* d = fdopendir(dup(dir));
    if (d == nullptr) {
        errno_text(error, "cannot read the folder of", path);
        return -1;
    }
    const char* base = base_name(path);
    const uid_t self = geteuid();
    int removed = 0;
    for (;;) {
        errno = 0;
        dirent* e = readdir(d);
        if (e == nullptr)
            break;
        struct stat st;
        if (!temp_name_of(e->d_name, base) || fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISREG(st.st_mode) && st.st_uid == self && unlinkat(dir, e->d_name, 0) == 0)
            removed++;
    }
    if (errno != 0) {
        errno_text(error, "cannot read the folder of", path);
        removed = -1;
    }
    closedir(d);
    return removed;
}

} // namespace xpond::state
