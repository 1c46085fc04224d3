// A first look at the library: run it with the module stand-in preloaded,
//   LD_PRELOAD=libxpon_igmp_standin.so xpon_igmp_demo
#include <stdio.h>

#include "xpon_igmp.h"

// Walks through a short session with the library: it opens the control socket, reads and changes
// the mode, sets and reads ports 1 to 4, then sends a request that is expected to fail. The exit
// status is 0 only if that last request returns -1.
int main()
{
    if (igmp_init() < 0) {
        fprintf(stderr, "xpon_igmp_demo: cannot open the control socket\n");
        return 1;
    }
    printf("control socket: descriptor %d\n", igmp_socket_fd);
    printf("xPON mode: %d (1 GPON, 2 EPON)\n", igmp_get_val(6003, 0));
    printf("set xPON mode to EPON: %s\n", igmp_set_val(6004, 0, 2) == 0 ? "ok" : "failed");
    printf("xPON mode: %d\n", igmp_get_val(6003, 0));
    for (int port = 1; port <= 4; port++) {
        // Ports 1 to 4 get the values 2 to 5, one each.
        igmp_set_val(1018, port, port + 1);
        printf("port %d: IGMP version %d, robustness %d, query interval %d\n", port,
               igmp_get_val(1001, port), igmp_get_val(1017, port), igmp_get_val(1023, port));
    }
    printf("forwarding entries: %d\n", igmp_get_val(4003, 0));
    printf("a request for port 9, which the module rejects:");
    int rc = igmp_set_val(1018, 9, 2);
    printf("\nresult %d\n", rc);
    return rc == -1 ? 0 : 1;
}
