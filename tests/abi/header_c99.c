// SPDX-License-Identifier: MIT
/* The public header as C99: it compiles with -pedantic-errors, and its
 * records have the same layout as in C++. */
#include "xpon_igmp.h"

#include "header_layout.h"

void header_layout_c(struct header_layout *out)
{
    HEADER_LAYOUT_FILL(out);
}
