// SPDX-License-Identifier: MIT
/* A program that uses the installed library. */
#include <stdio.h>

#include <xpon_igmp.h>

int main(void)
{
    struct igmp_ctrl_row row;
    printf("row of %u bytes, control socket %d\n", (unsigned)sizeof row, igmp_socket_fd);
    return sizeof row == 72 && igmp_socket_fd == -1 ? 0 : 1;
}
