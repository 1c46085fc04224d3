// SPDX-License-Identifier: MIT
// igmpctl from untrusted words: the input's bytes up to the first zero byte
// are the command line (words split at blanks), the rest is what "-batch -"
// reads.  The module is an ioctl of this program's own that counts the
// requests (answering the first ones, refusing the rest so that a run stays
// short); refused input must have sent none of them.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fcntl.h>

#include "igmpctl.h"

namespace {

int requests = 0;

constexpr int answered = 64;

} // namespace

extern "C" int ioctl(int, unsigned long, ...)
{
    if (++requests > answered) {
        errno = EIO;
        return -1;
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static int null_fd = open("/dev/null", O_RDWR | O_CLOEXEC);
    static int batch_fd = memfd_create("igmpctl-batch", MFD_CLOEXEC);
    if (null_fd < 0 || batch_fd < 0)
        abort();

    const auto* end = static_cast<const uint8_t*>(memchr(data, 0, size));
    size_t line = end != nullptr ? static_cast<size_t>(end - data) : size;
    const uint8_t* batch = end != nullptr ? end + 1 : data + size;
    if (ftruncate(batch_fd, 0) != 0 || pwrite(batch_fd, batch, static_cast<size_t>(data + size - batch), 0) < 0 ||
        lseek(batch_fd, 0, SEEK_SET) != 0)
        abort();

    // The command line: at most 64 words.
    char* text = static_cast<char*>(malloc(line + 1));
    memcpy(text, data, line);
    text[line] = '\0';
    char* argv[66];
    int argc = 0;
    argv[argc++] = const_cast<char*>("igmpctl");
    for (char* save = nullptr, *w = strtok_r(text, " \t\n", &save); w != nullptr && argc < 65;
         w = strtok_r(nullptr, " \t\n", &save))
        argv[argc++] = w;
    argv[argc] = nullptr;

    igmpctl::io where;
    where.out = null_fd;
    where.err = null_fd;
    where.in = batch_fd;
    where.open_files = false;
    requests = 0;
    int status = igmpctl::run(argc, argv, where);
    if (status < 0 || status > 2)
        abort();
    // Refused input sends nothing (with -force, the lines that were not
    // refused still run).
    if (status == igmpctl::refused && !igmpctl::last_run_forced() && requests != 0)
        abort();
    free(text);
    return 0;
}
