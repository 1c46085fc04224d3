// SPDX-License-Identifier: MIT
// In-process copies and clock for the stand-in's hosts.  A caller's block
// is copied by the kernel, so that it checks the address: one that is not
// mapped (or not writable, for an answer) is EFAULT, as the module's
// copy_from_user and copy_to_user make it, where a plain memcpy would crash
// the program.  process_vm_readv and _writev of the process itself, one
// call and no descriptor; where they are missing (qemu-user has none) or
// refused, through a pipe of the copy's own (write() and read() check the
// address there too), so that nothing stays open between requests.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "host.h"

namespace xpon_host {
namespace {

// 1 while process_vm_readv and _writev serve, 0 once they did not.
int vm_calls = 1;

// n bytes from src to dst by the process copies: 0, -EFAULT, or 1 when they
// cannot be used.  into_caller: dst is the caller's address, else src.
int copy_by_vm(void* dst, const void* src, size_t n, bool into_caller)
{
    if (__atomic_load_n(&vm_calls, __ATOMIC_RELAXED) == 0)
        return 1;
    iovec local = {into_caller ? const_cast<void*>(src) : dst, n};
    iovec remote = {into_caller ? dst : const_cast<void*>(src), n};
    // getpid() each time: a child after fork copies its own memory.
    ssize_t done = into_caller ? process_vm_writev(getpid(), &local, 1, &remote, 1, 0)
                               : process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (done == static_cast<ssize_t>(n))
        return 0;
    if (done >= 0 || errno == EFAULT)
        return -EFAULT;
    __atomic_store_n(&vm_calls, 0, __ATOMIC_RELAXED);
    return 1;
}

// n bytes from src through the pipe to dst: 0, or a negative errno.
int copy_through_pipe(const int pipe_fd[2], void* dst, const void* src, size_t n)
{
    constexpr size_t piece = 4096; // what a pipe holds at the least
    char* to = static_cast<char*>(dst);
    const char* from = static_cast<const char*>(src);
    while (n > 0) {
        size_t k = n < piece ? n : piece;
        ssize_t w;
        do
            w = write(pipe_fd[1], from, k);
        while (w < 0 && errno == EINTR);
        if (w != static_cast<ssize_t>(k)) // a fault part of the way lets through what came before it
            return w < 0 ? -errno : -EFAULT;
        for (size_t got = 0; got < k;) {
            ssize_t r = read(pipe_fd[0], to + got, k - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return r < 0 ? -errno : -EIO;
            got += static_cast<size_t>(r);
        }
        to += k;
        from += k;
        n -= k;
    }
    return 0;
}

int copy_in(void*, void* dst, uint64_t src, size_t n)
{
    if (src == 0)
        return -IGMP_MODEL_EFAULT;
    return checked_copy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n, false);
}

int copy_out(void*, uint64_t dst, const void* src, size_t n)
{
    if (dst == 0)
        return -IGMP_MODEL_EFAULT;
    return checked_copy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n, true);
}

uint32_t clock_now(void*) { return uptime_seconds(); }

} // namespace

int checked_copy(void* dst, const void* src, size_t n, bool into_caller)
{
    if (n == 0)
        return 0;
    int saved = errno; // a copy that works leaves errno as it was
    int rc = copy_by_vm(dst, src, n, into_caller);
    // A pipe of this copy's own: nothing is left open between requests (a
    // program that closes every descriptor it does not know, or a child
    // after fork, never meets it), and no lock is needed.
    int fd[2];
    if (rc == 1 && pipe2(fd, O_CLOEXEC | O_NONBLOCK) != 0)
        rc = -EFAULT;
    else if (rc == 1) {
        rc = copy_through_pipe(fd, dst, src, n);
        close(fd[0]);
        close(fd[1]);
    }
    errno = saved;
    // Any failure to reach the bytes is a fault, as the model answers it.
    return rc == 0 ? 0 : -IGMP_MODEL_EFAULT;
}

const igmp_model_env memory_env = {nullptr, copy_in, copy_out, clock_now};

uint32_t uptime_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

} // namespace xpon_host
