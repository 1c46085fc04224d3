// SPDX-License-Identifier: MIT
// The other ABI's side of the kernel tests' shared-state check:
//   vm_peer write SEED | check SEED
// Exit status 0 when the state was written or reads back as written.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "peer_state.h"

int main(int argc, char** argv)
{
    if (argc != 3 || (strcmp(argv[1], "write") != 0 && strcmp(argv[1], "check") != 0)) {
        fprintf(stderr, "usage: %s write|check SEED\n", argv[0]);
        return 2;
    }
    int seed = atoi(argv[2]);
    if (strcmp(argv[1], "write") == 0)
        return kernel_test::write_peer_state(seed) == 0 ? 0 : 1;
    std::string bad = kernel_test::check_peer_state(seed);
    if (!bad.empty())
        fprintf(stderr, "differs:%s\n", bad.c_str());
    return bad.empty() ? 0 : 1;
}
