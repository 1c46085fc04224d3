// SPDX-License-Identifier: MIT
// Parts of the kernel module that compile in user space, tested without a
// kernel: its errno mapping under both numberings that Linux uses, and the
// command's row by its code, which its request path takes from the model
// core.
#include <errno.h>
#include <limits.h>

#include <gtest/gtest.h>

#include "igmp_model.h"

// The module's mapping, once with this system's numbers and once with
// those of Linux on MIPS.
namespace this_system {
#include "kernel_errno.h"
}

namespace mips {
#pragma push_macro("ENOENT")
#pragma push_macro("EFAULT")
#pragma push_macro("EINVAL")
#pragma push_macro("ENOSPC")
#pragma push_macro("EOPNOTSUPP")
#undef ENOENT
#undef EFAULT
#undef EINVAL
#undef ENOSPC
#undef EOPNOTSUPP
#define ENOENT 2
#define EFAULT 14
#define EINVAL 22
#define ENOSPC 28
#define EOPNOTSUPP 122
#include "kernel_errno.h"
constexpr int enoent = ENOENT, efault = EFAULT, einval = EINVAL, enospc = ENOSPC, eopnotsupp = EOPNOTSUPP;
#pragma pop_macro("EOPNOTSUPP")
#pragma pop_macro("ENOSPC")
#pragma pop_macro("EINVAL")
#pragma pop_macro("EFAULT")
#pragma pop_macro("ENOENT")
} // namespace mips

namespace {

struct ErrnoCase {
    int model;      // what the model answers
    int here, mips; // what the kernel must answer
};

const ErrnoCase errno_cases[] = {
    {0, 0, 0},
    {3, 0, 0}, // a positive answer is success
    {-IGMP_MODEL_ENOENT, -ENOENT, -mips::enoent},
    {-IGMP_MODEL_EFAULT, -EFAULT, -mips::efault},
    {-IGMP_MODEL_EINVAL, -EINVAL, -mips::einval},
    {-IGMP_MODEL_ENOSPC, -ENOSPC, -mips::enospc},
    {-IGMP_MODEL_EOPNOTSUPP, -EOPNOTSUPP, -mips::eopnotsupp},
    {-EIO, -EINVAL, -mips::einval}, // no answer of the model's
};

TEST(KernelErrno, TheModelsAnswersAreTheKernelsNumbersOnEitherNumbering)
{
    for (const ErrnoCase& c : errno_cases) {
        EXPECT_EQ(this_system::xig_errno(c.model), c.here) << c.model;
        EXPECT_EQ(mips::xig_errno(c.model), c.mips) << c.model;
    }
    EXPECT_EQ(mips::xig_errno(-IGMP_MODEL_EOPNOTSUPP), -122);
}

TEST(ModelCore, EveryCommandIsFoundByItsCodeAndNoOtherCodeIs)
{
    for (size_t i = 0; i < igmp_model_command_count; i++)
        EXPECT_EQ(igmp_model_command_row(igmp_model_command_at(i)->code), static_cast<int>(i))
            << igmp_model_command_at(i)->code;
    int known = 0;
    for (int32_t code = -1; code <= 7100; code++) {
        int row = igmp_model_command_row(code);
        if (row < 0)
            continue;
        known++;
        ASSERT_EQ(igmp_model_command_at(static_cast<size_t>(row))->code, code);
        EXPECT_EQ(igmp_model_find(code), igmp_model_command_at(static_cast<size_t>(row)));
    }
    EXPECT_EQ(known, static_cast<int>(igmp_model_command_count));
    for (int32_t code : {INT32_MIN, -1001, 999, 1000, 1044, 2000, 2011, 6013, 7001, 11001, INT32_MAX})
        EXPECT_EQ(igmp_model_command_row(code), -1) << code;
}

} // namespace
