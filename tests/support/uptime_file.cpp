// SPDX-License-Identifier: MIT
// fopen and fopen64 of the test process: "/proc/uptime" opens a file that
// the test chose, or fails as if absent; every other path goes to libc.
// Linked into the test executable, whose definitions the library's calls
// bind to, so this works under qemu-user as well.  Deliberately without
// <stdio.h>, whose declarations may rename fopen on 32-bit targets.
#include <dlfcn.h>
#include <errno.h>
#include <string.h>

namespace {

using fopen_fn = void* (*)(const char*, const char*);

enum class Mode { Real, File, Missing };
Mode mode = Mode::Real;
char substitute[4096];
int opens = 0;

void* open_as(const char* name, const char* path, const char* how)
{
    if (path != nullptr && strcmp(path, "/proc/uptime") == 0) {
        opens++;
        if (mode == Mode::Missing) {
            errno = ENOENT;
            return nullptr;
        }
        if (mode == Mode::File)
            path = substitute;
    }
    auto real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, name));
    if (real == nullptr)
        real = reinterpret_cast<fopen_fn>(dlsym(RTLD_NEXT, "fopen"));
    return real(path, how);
}

} // namespace

extern "C" __attribute__((visibility("default"))) void* fopen(const char* path, const char* how)
{
    return open_as("fopen", path, how);
}

extern "C" __attribute__((visibility("default"))) void* fopen64(const char* path, const char* how)
{
    return open_as("fopen64", path, how);
}

namespace xpon_test::uptime {

void use_real()
{
    mode = Mode::Real;
}

void use_file(const char* path)
{
    strncpy(substitute, path, sizeof substitute - 1);
    mode = Mode::File;
}

void use_missing()
{
    mode = Mode::Missing;
}

int opens_seen()
{
    return opens;
}

void reset_opens()
{
    opens = 0;
}

} // namespace xpon_test::uptime
