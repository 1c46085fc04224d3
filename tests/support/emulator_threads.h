// SPDX-License-Identifier: MIT
// Set where the emulator cannot start threads (qemu-i386): tests that need
// threads skip themselves.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#define XPON_SKIP_WITHOUT_THREADS()                                                  \
    do {                                                                             \
        if (getenv("XPON_IGMP_NO_THREADS") != nullptr)                               \
            GTEST_SKIP() << "this emulator hangs in pthread_create";                 \
    } while (0)
