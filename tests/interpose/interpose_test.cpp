// SPDX-License-Identifier: MIT
// This program defines igmp_get_val and igmp_set_val itself, logging each
// call and forwarding it to the library's own through dlsym(RTLD_NEXT).  It
// sees every request, also those that the library's functions make through
// other exported functions: calls between exported functions go through
// their dynamic symbols, as in any plain shared library.
#include <dlfcn.h>

#include "channel_fixture.h"
#include "igmp_proto.h"

using namespace xpon_test;

namespace {

// One call of a transport of this program; value is 0 for the get transport.
struct Call {
    char transport; // 'g' or 's'
    int command;
    int index;
    int64_t value;
    bool operator==(const Call&) const = default;
};

void PrintTo(const Call& c, std::ostream* os)
{
    *os << c.transport << "{" << c.command << ", " << c.index << ", " << c.value << "}";
}

std::vector<Call>& calls()
{
    static std::vector<Call> log;
    return log;
}

template <class Fn> Fn next_definition(const char* name)
{
    void* fn = dlsym(RTLD_NEXT, name);
    if (fn == nullptr) {
        fprintf(stderr, "no further definition of %s\n", name);
        abort();
    }
    return reinterpret_cast<Fn>(fn);
}

// The address of a block or result cell: not compared.
constexpr int64_t kAddress = -1;

// The calls seen, with addresses blanked.
std::vector<Call> seen(std::initializer_list<int> block_commands = {})
{
    std::vector<Call> out = calls();
    for (Call& c : out)
        for (int code : block_commands)
            if (c.command == code && c.transport == 's')
                c.value = kAddress;
    return out;
}

class Interpose : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        start_watching();
    }
    // Calls and requests from here on are the ones compared.
    void start_watching()
    {
        calls().clear();
        first_request_ = sti::commands().size();
    }
    // Every request that reached the module passed this program's transports.
    void expect_every_request_seen()
    {
        std::vector<int> through_program;
        for (const Call& c : calls())
            through_program.push_back(c.command);
        std::vector<int> received = sti::commands();
        received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(first_request_));
        EXPECT_EQ(through_program, received);
    }

private:
    size_t first_request_ = 0;
};

} // namespace

extern "C" int igmp_get_val(int command, int index)
{
    static const auto library = next_definition<int (*)(int, int)>("igmp_get_val");
    calls().push_back({'g', command, index, 0});
    return library(command, index);
}

extern "C" int igmp_set_val(int command, int index, intptr_t value)
{
    static const auto library = next_definition<int (*)(int, int, intptr_t)>("igmp_set_val");
    calls().push_back({'s', command, index, static_cast<int64_t>(value)});
    return library(command, index, value);
}

namespace {

TEST_F(Interpose, FacadeSetterReachesTheProgramsSetTransport)
{
    EXPECT_EQ(igmpONUSetRobustness(65536 + 3, 258), 0);
    EXPECT_EQ(seen(), (std::vector<Call>{{'s', IGMP_CMD_SET_ROBUST, 3, 2}}));
    expect_every_request_seen();
    EXPECT_EQ(igmp_get_robust(3), 2); // the request went on to the module
}

TEST_F(Interpose, RowMergeMakesEveryRequestThroughTheProgram)
{
    igmp_ctrl_row row{};
    row.row_key = 5;
    row.src_addr[0] = 192;
    row.src_addr[3] = 1;
    ASSERT_EQ(igmpONUSetDyCtrList(1, &row), 0);
    row.row_key = 6;
    ASSERT_EQ(igmpONUSetDyCtrList(1, &row), 0);
    start_watching();

    igmp_ctrl_row part{};
    part.row_part = 1;
    part.row_key = 6;
    part.src_addr[0] = 0x20;
    part.src_addr[1] = 0x01;
    ASSERT_EQ(igmpONUSetDyCtrList(1, &part), 0);
    EXPECT_EQ(seen({IGMP_CMD_GET_DYN, IGMP_CMD_ADD_DYN}), (std::vector<Call>{{'g', IGMP_CMD_DYN_CNT, 1, 0},
                                                               {'s', IGMP_CMD_GET_DYN, 1, kAddress},
                                                               {'s', IGMP_CMD_GET_DYN, 1, kAddress},
                                                               {'s', IGMP_CMD_ADD_DYN, 1, kAddress}}));
    expect_every_request_seen();
    igmp_ctrl_row back{};
    ASSERT_EQ(igmp_get_dyn_whitelist(1, 1, &back), 0);
    EXPECT_EQ(back.src_addr[12], 192); // merged: the IPv4 address behind the prefix
    EXPECT_EQ(back.src_addr[0], 0x20);
}

TEST_F(Interpose, ActiveGroupListReadsEveryEntryThroughTheProgram)
{
    const uint8_t group[16] = {239, 1, 2, 3};
    const uint8_t source[16] = {10, 0, 0, 1};
    ASSERT_EQ(igmp_add_fwdentry(1, 2, 100, group, source), 0);
    ASSERT_EQ(igmp_add_fwdentry(3, 4, 200, group, source), 0);
    start_watching();

    igmp_active_group records[2];
    uint8_t count = 0;
    ASSERT_EQ(igmpONUGetActiveGroupList(0, 0, 2, 0, &count, records), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(records[1].vlan_id, 200);
    EXPECT_EQ(seen({IGMP_CMD_GET_FWD}), (std::vector<Call>{{'g', IGMP_CMD_FWD_CNT, 0, 0},
                                                           {'s', IGMP_CMD_GET_FWD, 0, kAddress},
                                                           {'s', IGMP_CMD_GET_FWD, 1, kAddress}}));
    expect_every_request_seen();
}

} // namespace
