// SPDX-License-Identifier: MIT
/*
 * The library built against musl, driven by a C program built with musl-gcc.
 * The program defines ioctl itself, so every request the library sends comes
 * here instead of going to a kernel module: it records the request block and
 * answers reads from `answer`, or fails every request while `failing` is set.
 */
#define _DEFAULT_SOURCE /* struct ifreq */
#include <net/if.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <xpon_igmp.h>

int QXSUPPORT_IGMP_SET_GROUP_VAL = 0;

/* musl's own declaration (sys/ioctl.h), left out so that this one stands. */
int ioctl(int fd, int request, ...);

static struct igmp_req last; /* the last request block received */
static int received;         /* requests received */
static int failing;          /* answer -1 to everything */
static int32_t answer;       /* written to a read's result cell */

int ioctl(int fd, int request, ...)
{
    va_list ap;
    va_start(ap, request);
    struct ifreq *ifr = va_arg(ap, struct ifreq *);
    va_end(ap);
    (void)fd;
    if (request != 0x89F0 || strcmp(ifr->ifr_name, "br0") != 0)
        return -1;
    memcpy(&last, ifr->ifr_data, sizeof last);
    received++;
    if (failing)
        return -1;
    if (last.command == 1017) /* the robustness read: value is the cell's address */
        *(int32_t *)last.value = answer;
    return 0;
}

static int failures;

static void expect(int ok, const char *what)
{
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += !ok;
}

static int sent(int command, int index, intptr_t value)
{
    return last.type == IGMP_REQ_TYPE && last.command == command && last.index == index &&
           last.value == value;
}

int main(void)
{
    answer = 5;
    expect(igmp_get_robust(3) == 5, "a read returns the module's answer");
    expect(last.type == IGMP_REQ_TYPE && last.command == 1017 && last.index == 3,
           "the read sends {1000, 1017, port}");
    expect(igmp_socket_fd >= 0, "the first request opened the control socket");

    expect(igmp_set_robust(2, 7) == 0 && sent(1018, 2, 7), "a write sends {1000, 1018, 2, 7}");
    expect(igmpONUSetRobustness(0x10002, 0x1ff) == 0 && sent(1018, 2, 0xff),
           "the facade keeps the low 16 bits of the port and 8 bits of the value");

    uint8_t robustness = 0;
    answer = 0x1234;
    expect(igmpONUGetRobustness(0x10004, &robustness) == 0 && robustness == 0x34 && last.index == 4,
           "the facade's read delivers the low 8 bits");

    failing = 1;
    int before = received;
    expect(igmp_set_robust(1, 1) == -1, "a failed write returns -1");
    expect(igmp_get_robust(1) == 0, "a failed read returns 0");
    expect(received == before + 2, "each failed call sent its one request");
    printf("\n");

    uint32_t seconds = 0;
    expect(read_uptime(&seconds) == 0 && seconds > 0, "the uptime is read from /proc/uptime");

    printf("%d failed\n", failures);
    return failures != 0;
}
