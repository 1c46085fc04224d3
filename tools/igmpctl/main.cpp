// SPDX-License-Identifier: MIT
// igmpctl's main: its own output on a descriptor of its own, and standard
// output pointed at /dev/null while it runs, so that the library's messages
// (which it prints on standard output) never mix with igmpctl's output.
// What a failed request was, igmpctl learns from errno instead.
#include <fcntl.h>
#include <unistd.h>

#include "igmpctl.h"

int main(int argc, char** argv)
{
    igmpctl::io where;
    bool have_stdout = fcntl(STDOUT_FILENO, F_GETFD) >= 0;
    // Descriptors 0-2 open (on /dev/null if need be), so that no file or
    // socket opened later takes one of them.
    for (int fd = 0; fd >= 0 && fd <= STDERR_FILENO;) {
        fd = open("/dev/null", O_RDWR);
        if (fd > STDERR_FILENO)
            close(fd);
    }
    where.out = have_stdout ? fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3) : -1;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (where.out >= 0 && null >= 0)
        dup2(null, STDOUT_FILENO);
    if (null >= 0)
        close(null);
    if (where.out < 0 && have_stdout)
        where.out = STDOUT_FILENO; // no descriptor to spare: the messages may mix in
    return igmpctl::run(argc, argv, where);
}
