// SPDX-License-Identifier: MIT
// A failed request leaves errno as the failed call set it, after the
// library's own message: with standard output closed and unbuffered, where
// that message itself fails and would set errno to EBADF.
#include <fcntl.h>

#include "channel_fixture.h"

using namespace xpon_test;

namespace {

// Standard output closed, and unbuffered so that every message reaches
// write(2) at once; put back as it was at the end.
class ClosedStdout {
public:
    ClosedStdout()
    {
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        setvbuf(stdout, nullptr, _IONBF, 0);
        close(STDOUT_FILENO);
    }
    ~ClosedStdout()
    {
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
    }

private:
    int saved_;
};

struct ErrnoCase {
    const char* name;
    void (*fault)(int err);
    int (*call)();
    int failure; // the call's failure result
};

void ioctl_fails(int err) { sti::fail_next(0, 1, err); }
void socket_fails(int err) { sti::fail_sockets(1, err); }

const ErrnoCase cases[] = {
    {"GetIoctl", ioctl_fails, [] { return igmp_get_val(1017, 1); }, 0},
    {"SetIoctl", ioctl_fails, [] { return igmp_set_val(1018, 1, 2); }, -1},
    {"GetSocket", socket_fails, [] { return igmp_get_val(1017, 1); }, 0},
    {"SetSocket", socket_fails, [] { return igmp_set_val(1018, 1, 2); }, -1},
    {"Init", socket_fails, [] { return igmp_init(); }, -1},
    // Through a family's function: the reason reaches its caller too.
    {"Getter", ioctl_fails, [] { return igmp_get_robust(9); }, 0},
};

void PrintTo(const ErrnoCase& c, std::ostream* os) { *os << c.name; }

class ErrnoKept : public ChannelTest, public testing::WithParamInterface<ErrnoCase> {};

TEST_P(ErrnoKept, AcrossTheMessage)
{
    const ErrnoCase& c = GetParam();
    for (int err : {EINVAL, ENODEV, EACCES}) {
        SCOPED_TRACE(err);
        fresh_channel();
        // The socket open first: with descriptor 1 free, it would be the
        // socket's.
        if (c.fault == ioctl_fails) {
            ASSERT_EQ(igmp_init(), 0);
        }
        int rc, after, premise;
        {
            ClosedStdout closed;
            errno = 0;
            printf("x");
            premise = errno; // what the message alone would leave
            c.fault(err);
            errno = 0;
            rc = c.call();
            after = errno;
        }
        EXPECT_EQ(premise, EBADF);
        EXPECT_EQ(rc, c.failure);
        EXPECT_EQ(after, err);
    }
}

TEST_P(ErrnoKept, WhileTheMessageIsPrinted)
{
    const ErrnoCase& c = GetParam();
    c.fault(EINVAL);
    int after = 0;
    std::string out = stdout_of([&] {
        errno = 0;
        c.call();
        after = errno;
    });
    EXPECT_EQ(after, EINVAL);
    EXPECT_NE(out, ""); // the message is still printed
}

INSTANTIATE_TEST_SUITE_P(Channel, ErrnoKept, testing::ValuesIn(cases), ByName());

// The module's own refusals reach the caller in this system's errno numbers,
// as the kernel module gives them: on MIPS EOPNOTSUPP is 122, where the
// model numbers it 95 (ENOTSOCK there).
TEST_F(ChannelTest, TheModulesRefusalsCarryThisSystemsNumbers)
{
    igmp_dyn_entry entry{};
    igmp_ctrl_row row{};
    const struct {
        const char* name;
        int (*call)(igmp_dyn_entry& e, igmp_ctrl_row& r);
        int err;
    } refusals[] = {
        {"an unknown command", [](igmp_dyn_entry&, igmp_ctrl_row&) { return igmp_set_val(1044, 1, 0); },
         EOPNOTSUPP},
        {"a port beyond the module's", [](igmp_dyn_entry&, igmp_ctrl_row&) { return igmp_set_robust(9, 2); },
         EINVAL},
        {"a position beyond the list",
         [](igmp_dyn_entry&, igmp_ctrl_row& r) { return igmp_get_dyn_whitelist(1, 0, &r); }, ENOENT},
        {"a block at address 0", [](igmp_dyn_entry&, igmp_ctrl_row&) { return igmp_set_val(2005, 1, 0); }, EFAULT},
        {"a full list", [](igmp_dyn_entry& e, igmp_ctrl_row&) {
             sti::model().port[0].n_dyn = IGMP_MODEL_MAX_DYN; // every entry under key 0
             e.row_key = 1;
             return igmp_set_val(2001, 1, reinterpret_cast<intptr_t>(&e));
         },
         ENOSPC},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        fresh_channel();
        int after = 0, rc = 0;
        stdout_of([&] {
            errno = 0;
            rc = c.call(entry, row);
            after = errno;
        });
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(after, c.err) << strerror(after);
    }
}

} // namespace
