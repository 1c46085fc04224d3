// SPDX-License-Identifier: MIT
// In-process copies and clock for the stand-in's hosts.  A caller's block
// is copied through a pipe, so that the kernel checks its address: one that
// is not mapped answers EFAULT, as the module's copy_from_user does, where
// a plain memcpy would crash the program (write() and read() check it also
// under qemu-user, which has no process_vm_readv).
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host.h"

namespace standin {
namespace {

// One pipe for the process, made on first use and again in a child after
// fork (a pipe shared with the parent would mix their bytes).
pthread_mutex_t pipe_lock = PTHREAD_MUTEX_INITIALIZER;
int pipe_fd[2] = {-1, -1};
pid_t pipe_pid = 0;

bool have_pipe()
{
    if (pipe_fd[0] >= 0 && pipe_pid == getpid())
        return true;
    if (pipe_fd[0] >= 0) {
        close(pipe_fd[0]);
        close(pipe_fd[1]);
    }
    pipe_fd[0] = pipe_fd[1] = -1;
    if (pipe2(pipe_fd, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    pipe_pid = getpid();
    return true;
}

// Whatever a failed copy left in the pipe.
void drain()
{
    char sink[256];
    while (read(pipe_fd[0], sink, sizeof sink) > 0) {
    }
}

// n bytes from src through the pipe to dst: 0, or a negative errno.
int copy_through_pipe(void* dst, const void* src, size_t n)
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
        if (w != static_cast<ssize_t>(k)) { // a fault part of the way lets through what came before it
            int err = w < 0 ? errno : EFAULT;
            drain();
            return -err;
        }
        for (size_t got = 0; got < k;) {
            ssize_t r = read(pipe_fd[0], to + got, k - got);
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                int err = r < 0 ? errno : EIO;
                drain();
                return -err;
            }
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
    return checked_copy(dst, reinterpret_cast<const void*>(static_cast<uintptr_t>(src)), n);
}

int copy_out(void*, uint64_t dst, const void* src, size_t n)
{
    if (dst == 0)
        return -IGMP_MODEL_EFAULT;
    return checked_copy(reinterpret_cast<void*>(static_cast<uintptr_t>(dst)), src, n);
}

uint32_t clock_now(void*) { return uptime_seconds(); }

} // namespace

int checked_copy(void* dst, const void* src, size_t n)
{
    if (n == 0)
        return 0;
    int saved = errno; // a copy that works leaves errno as it was
    pthread_mutex_lock(&pipe_lock);
    int rc = have_pipe() ? copy_through_pipe(dst, src, n) : -errno;
    pthread_mutex_unlock(&pipe_lock);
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

} // namespace standin
