// SPDX-License-Identifier: MIT
// A flood for the bridge agent's namespace tests: the frames given (in hex)
// sent one after another, round and round, on an interface through a
// packet socket, RATE frames a second (0: as fast as it goes), for SECONDS
// (at most 30); prints how many frames went (also when a signal stops it).
// Frames the interface had no room for are counted as not sent, and the
// flood goes on.
//   flood IF SECONDS RATE HEX...
#define _GNU_SOURCE // sendmmsg
#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

enum { max_frames = 16, max_len = 1514, batch = 64 };

static unsigned char frames[max_frames][max_len];
static size_t lens[max_frames];

static int unhex(const char* s, unsigned char* out)
{
    size_t n = strlen(s);
    if (n % 2 || n / 2 < 14 || n / 2 > max_len)
        return -1;
    for (size_t i = 0; i < n / 2; i++) {
        unsigned v;
        if (sscanf(s + 2 * i, "%2x", &v) != 1)
            return -1;
        out[i] = (unsigned char)v;
    }
    return (int)(n / 2);
}

static volatile sig_atomic_t stopped;

static void stop(int sig)
{
    (void)sig;
    stopped = 1;
}

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv)
{
    if (argc < 5 || argc - 4 > max_frames) {
        fprintf(stderr, "usage: flood IF SECONDS RATE HEX...\n");
        return 2;
    }
    double seconds = atof(argv[2]);
    if (!(seconds > 0 && seconds <= 30)) {
        fprintf(stderr, "flood: SECONDS from 0 to 30\n");
        return 2;
    }
    double rate = atof(argv[3]);
    if (!(rate >= 0)) {
        fprintf(stderr, "flood: RATE 0 or more\n");
        return 2;
    }
    int n = argc - 4;
    for (int i = 0; i < n; i++) {
        int len = unhex(argv[4 + i], frames[i]);
        if (len < 0) {
            fprintf(stderr, "flood: frame %d is not 14 to %d bytes of hex\n", i + 1, max_len);
            return 2;
        }
        lens[i] = (size_t)len;
    }
    int fd = socket(AF_PACKET, SOCK_RAW, 0);
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_ifindex = (int)if_nametoindex(argv[1]);
    if (fd < 0 || !to.sll_ifindex) {
        fprintf(stderr, "flood: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    struct mmsghdr msgs[batch];
    struct iovec iov[batch];
    memset(msgs, 0, sizeof msgs);
    for (int i = 0; i < batch; i++) {
        iov[i].iov_base = frames[i % n];
        iov[i].iov_len = lens[i % n];
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &to;
        msgs[i].msg_hdr.msg_namelen = sizeof to;
    }
    // Stopped early (SIGTERM, SIGINT), it still says how many went.
    signal(SIGTERM, stop);
    signal(SIGINT, stop);
    unsigned long long sent = 0;
    double start = now(), end = start + seconds;
    // A batch's count is a multiple of the frames' so that every batch
    // starts with the first.
    unsigned count = batch - batch % (unsigned)n;
    while (!stopped && now() < end) {
        // Paced: a batch waits until the rate has room for it.
        double ahead = rate > 0 ? start + (double)(sent + count) / rate - now() : 0;
        if (ahead > 0) {
            struct timespec t = {(time_t)ahead, (long)((ahead - (double)(time_t)ahead) * 1e9)};
            nanosleep(&t, NULL);
            continue;
        }
        int r = sendmmsg(fd, msgs, count, 0);
        if (r > 0)
            sent += (unsigned)r;
        else if (r < 0 && errno != ENOBUFS && errno != EAGAIN && errno != EINTR) {
            fprintf(stderr, "flood: %s\n", strerror(errno));
            return 1;
        }
    }
    printf("%llu\n", sent);
    return 0;
}
