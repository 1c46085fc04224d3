/* SPDX-License-Identifier: MIT */
// The module state on disk: a header (magic, byte order, version, size,
// checksum, layout), then the state.  Format 3 holds what is in use: the
// settings and counters, then of each table its count and its entries, so
// the file's size follows the configuration.  Format 2 (struct igmp_model
// as it is in memory, every table at full capacity) is still read.  Written
// atomically; a file that is not exactly such a header and state is refused
// whole, and so is a file that someone else could have written or one
// written for another layout of the state.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <unistd.h>

#include "igmp_model.h"
#include "own_file.h"
#include "text.h"

namespace xpond::state {

inline constexpr size_t header_size = 40;
inline constexpr size_t version_offset = 12;
inline constexpr size_t size_offset = 16;     // bytes of state after the header
inline constexpr size_t checksum_offset = 24; // CRC-32 of the bytes after the header
inline constexpr size_t layout_offset = 32;   // layout() of the build that wrote it
// The format written; format 2 is read as well.
inline constexpr uint32_t format_version = 3;
// The longest file: every table full in format 3, and every file of format 2.
inline constexpr size_t max_file_size = header_size + sizeof(igmp_model);

// A hash of what a file of the given format (2 or 3) holds in this build:
// format 3 the sizes of its parts, the entries' sizes and the settings'
// names in their order; format 2 the sizes, counts and places of struct
// igmp_model's parts.  A file that holds another one is refused.  0 for
// any other version.
uint64_t layout(uint32_t version = format_version);

enum class load_result { loaded, absent, refused };

// Reads path into m.  absent: no such file, m untouched.  refused: error
// says why, m untouched.  Before a byte is believed: the file's folder is
// opened and checked as open_folder (own_file.h) says, the file is opened
// in it without following a symbolic link, and must be a regular file of
// this service's user or of root that neither group nor others may write,
// and the service's own where its folder is writable by group or others
// (it is then sticky).  *folder receives that folder's descriptor (the
// caller's to close), for save and remove_leftovers, once it passed its
// checks (whatever the file is), else -1.
load_result load(const char* path, igmp_model* m, message* error, int* folder);

// The same, the folder closed at the end.
inline load_result load(const char* path, igmp_model* m, message* error)
{
    int folder = -1;
    const load_result r = load(path, m, error, &folder);
    close(folder);
    return r;
}

// The n bytes of a state file into m: false with error (the reason alone)
// when they are not one, m then untouched.
bool parse(const void* bytes, size_t n, igmp_model* m, message* error);

// The state file that holds m, in format 3, into out (max_file_size bytes
// of room): its length.
size_t encode(const igmp_model& m, unsigned char* out);

// The length of the state file that holds m.
size_t file_size(const igmp_model& m);

// Writes the file of m to path through a temporary file in the same folder
// (path with a dot and six letters or digits after it), synced and renamed
// over path, the folder synced: false with error set if any step failed
// (path is then unchanged, or, when only the folder's sync failed, renamed
// but perhaps not durable).  All in dir, path's folder as load opened it,
// so that a folder moved or linked into that place since is not written.
// One buffer, kept for the process, holds the file's bytes: one thread
// saves at a time.
bool save(int dir, const char* path, const igmp_model& m, message* error);

// The same in path's folder, opened and checked for this save alone.
inline bool save(const char* path, const igmp_model& m, message* error)
{
    const int dir = open_folder(path, "state file", error);
    const bool saved = dir >= 0 && save(dir, path, m, error);
    close(dir);
    return saved;
}

// The call that syncs the temporary file and the folder: fsync, unless a
// test puts a fault in its place.
extern int (*sync_call)(int fd);

// Removes what a save cut short left behind: regular files of this user in
// path's folder dir, named like save's temporary files.  The number removed,
// or -1 with error set when the folder cannot be read.
int remove_leftovers(int dir, const char* path, message* error);

// Whether every count in m is within the module's capacities.
bool counts_valid(const igmp_model& m);

} // namespace xpond::state
