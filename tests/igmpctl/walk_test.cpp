// SPDX-License-Identifier: MIT
// igmpctl's walks of the module's tables, run in this process against the
// test host: a module that counts 2^31 - 1 entries and answers every read
// gets at most 65536 reads per table (and the listing says it was cut); a
// table that shrinks under the walk ends where it ends; any other failed
// read is reported with what was read before it.
#include <gtest/gtest.h>

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "igmp_proto.h"
#include "igmpctl.h"
#include "testhost.h"

namespace {

namespace sti = xpon_host::test;

struct Result {
    int status;
    std::string out, err;
};

std::string contents(int fd)
{
    std::string s;
    char buf[65536];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        s.append(buf, static_cast<size_t>(n));
    close(fd);
    return s;
}

Result ctl(std::vector<std::string> words)
{
    words.insert(words.begin(), "igmpctl");
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    igmpctl::io where;
    where.out = memfd_create("out", MFD_CLOEXEC);
    where.err = memfd_create("err", MFD_CLOEXEC);
    where.in = -1;
    where.open_files = false;
    int status = igmpctl::run(static_cast<int>(words.size()), argv.data(), where);
    return {status, contents(where.out), contents(where.err)};
}

template <class T> std::vector<uint8_t> bytes_of(const T& v)
{
    std::vector<uint8_t> b(sizeof v);
    memcpy(b.data(), &v, sizeof v);
    return b;
}

size_t count_of(int command)
{
    size_t n = 0;
    for (int c : sti::commands())
        n += c == command;
    return n;
}

size_t lines(const std::string& s)
{
    size_t n = 0;
    for (char c : s)
        n += c == '\n';
    return n;
}

class Walk : public testing::Test {
protected:
    void SetUp() override { sti::reset(); }
    void TearDown() override { sti::reset(); }
};

// Each table: its count command answers 2^31 - 1, and every read answers an
// entry.
struct Huge {
    const char* command;
    int count, read;
    std::vector<uint8_t> entry;
    std::vector<bool> json; // the forms tried: text (false), JSON (true)
};

igmp_fwd_entry fwd_entry()
{
    igmp_fwd_entry e{};
    e.vlan_id = 7;
    e.group_addr[0] = 239;
    e.group_addr[3] = 1;
    e.client_addr[0] = 10;
    e.client_addr[3] = 2;
    return e;
}

igmp_subscriber subscriber()
{
    igmp_subscriber s{};
    s.subscribe_addr_1[0] = 239;
    s.subscribe_addr_2[0] = 10;
    return s;
}

TEST_F(Walk, AHugeCountReadsNoMoreThanATableHolds)
{
    const int32_t huge = 0x7fffffff;
    const Huge tables[] = {
        {"fwd show", IGMP_CMD_FWD_CNT, IGMP_CMD_GET_FWD, bytes_of(fwd_entry()), {false, true}},
        {"port 1 subscriptions", IGMP_CMD_GET_SUBSCRIBE_CNT, IGMP_CMD_GET_SUBSCRIBE, bytes_of(subscriber()), {true}},
        {"vlan 1 pairs", IGMP_CMD_PORTVLAN_CNT, IGMP_CMD_GET_PORTVLAN, bytes_of(igmp_portvlan_entry{0, 5, 6}),
         {true}},
        {"mvlan show", IGMP_CMD_MULVLAN_CNT, IGMP_CMD_GET_MULVLAN, bytes_of(int32_t{300}), {false}},
    };
    for (const Huge& t : tables) {
        SCOPED_TRACE(t.command);
        for (bool json : t.json) {
            sti::reset();
            sti::plant_reply(t.count, bytes_of(huge));
            for (int i = 0; i < igmpctl::max_positions + 1; i++)
                sti::plant_reply(t.read, t.entry);
            std::string line = std::string(json ? "-j " : "") + t.command;
            std::vector<std::string> words;
            for (size_t at = 0, next; at < line.size(); at = next + 1) {
                next = line.find(' ', at);
                next = next == std::string::npos ? line.size() : next;
                words.push_back(line.substr(at, next - at));
            }
            Result r = ctl(words);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("the module counts 2147483647, more than a table holds; only the first 65536 are "
                                 "read\n"),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(count_of(t.read), 65536u);
            EXPECT_LE(sti::commands().size(), 65537u);
            if (json) {
                // One document of every record read.
                EXPECT_EQ(r.out.front(), '[');
                EXPECT_EQ(r.out.substr(r.out.size() - 3), "}]\n");
                EXPECT_EQ(lines(r.out), 1u);
            } else {
                EXPECT_EQ(lines(r.out), 65536u + 1) << "a heading and every record read";
            }
        }
    }
}

// The count says 5, the table holds 3 when it is read: the read of entry 3
// fails, a fresh count says 3, and the listing is the 3 entries.
TEST_F(Walk, ATableThatShrinksEndsWhereItEnds)
{
    auto& m = sti::model();
    for (int i = 0; i < 3; i++) {
        m.fwd[i] = fwd_entry();
        m.fwd[i].group_addr[3] = static_cast<uint8_t>(i + 1);
    }
    m.n_fwd = 3;
    m.mulvlan[0] = 300;
    m.n_mulvlan = 1;
    m.port[0].subs[0] = {{239, 0, 0, 1}, {10, 0, 0, 1}};
    m.port[0].n_subs = 1;
    m.port[0].vlan[0] = {10, 10};
    m.port[0].n_vlan = 1;
    struct Shrunk {
        const char* command;
        int count;
        size_t lines;
    };
    const Shrunk cases[] = {
        {"fwd", IGMP_CMD_FWD_CNT, 4},
        {"mvlan", IGMP_CMD_MULVLAN_CNT, 2},
        {"port 1 subscriptions", IGMP_CMD_GET_SUBSCRIBE_CNT, 2},
        {"vlan 1", IGMP_CMD_PORTVLAN_CNT, 2},
    };
    for (const Shrunk& c : cases) {
        SCOPED_TRACE(c.command);
        sti::plant_reply(c.count, bytes_of(int32_t{5}));
        std::vector<std::string> words;
        for (const char* w = c.command; *w != '\0';) {
            const char* end = strchrnul(w, ' ');
            words.emplace_back(w, end);
            w = *end == ' ' ? end + 1 : end;
        }
        Result r = ctl(words);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(r.out), c.lines) << r.out;
    }
}

// A read that fails within the fresh count is a failure: reported, with
// the entries read before it shown.
TEST_F(Walk, AFailedReadWithinTheTableIsReported)
{
    auto& m = sti::model();
    for (int i = 0; i < 3; i++)
        m.fwd[i] = fwd_entry();
    m.n_fwd = 3;
    sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(fwd_entry()));
    sti::fail_next(IGMP_CMD_GET_FWD, 1, EIO);
    Result r = ctl({"-j", "fwd"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: reading forwarding entry 1: Input/output error\n");
    std::string out = std::regex_replace(r.out, std::regex("\"age\":[0-9]+"), "\"age\":A");
    EXPECT_EQ(out, R"([{"position":0,"port":0,"key_a":0,"key_b":0,"vlan":7,"group":"239.0.0.1",)"
                   R"("client":"10.0.0.2","age":A}])"
                   "\n");
}

// The active group list carries no port: each record's is the key-a word of
// the forwarding entry at its position, read after the list, and only where
// that entry is still the record's (same group, source and VLAN); a table
// changed in between, or a read that fails, leaves the port out.
TEST_F(Walk, TheActiveGroupsPortIsThatOfTheirEntry)
{
    std::vector<igmp_fwd_entry> entries;
    for (int i = 0; i < 4; i++) {
        igmp_fwd_entry e = fwd_entry();
        e.key_a = 1 + i;
        e.group_addr[3] = static_cast<uint8_t>(1 + i);
        entries.push_back(e);
    }
    sti::plant_reply(IGMP_CMD_FWD_CNT, bytes_of(int32_t{4}));
    for (const igmp_fwd_entry& e : entries) // the list's own reads
        sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(e));
    igmp_fwd_entry other_group = entries[1], other_vlan = entries[3];
    other_group.group_addr[3] = 99;
    other_vlan.vlan_id = 8;
    sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(entries[0]));
    sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(other_group));
    sti::fail_next(IGMP_CMD_GET_FWD, 1, ENOENT);
    sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(other_vlan));
    for (const char* form : {"ipv6", "ipv4"}) {
        SCOPED_TRACE(form);
        Result r = ctl({"fwd", "groups", form});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string out = std::regex_replace(r.out, std::regex(" [0-9]+\n"), " A\n");
        EXPECT_EQ(out, "PORT  GROUP      SOURCE  CLIENT    VLAN  AGE\n"
                       "1     239.0.0.1  -       10.0.0.2  7     A\n"
                       "-     239.0.0.2  -       10.0.0.2  7     A\n"
                       "-     239.0.0.3  -       10.0.0.2  7     A\n"
                       "-     239.0.0.4  -       10.0.0.2  7     A\n");
        EXPECT_EQ(count_of(IGMP_CMD_GET_FWD), 8u);
        // Once more, with nothing changed: every port.
        sti::reset();
        sti::plant_reply(IGMP_CMD_FWD_CNT, bytes_of(int32_t{4}));
        for (int k = 0; k < 2; k++)
            for (const igmp_fwd_entry& e : entries)
                sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(e));
        r = ctl({"-j", "fwd", "groups", form});
        out = std::regex_replace(r.out, std::regex("\"age\":[0-9]+"), "\"age\":A");
        EXPECT_EQ(out, R"([{"port":1,"group":"239.0.0.1","client":"10.0.0.2","vlan":7,"age":A},)"
                       R"({"port":2,"group":"239.0.0.2","client":"10.0.0.2","vlan":7,"age":A},)"
                       R"({"port":3,"group":"239.0.0.3","client":"10.0.0.2","vlan":7,"age":A},)"
                       R"({"port":4,"group":"239.0.0.4","client":"10.0.0.2","vlan":7,"age":A}])"
                       "\n");
        // The next form starts as the first did.
        sti::reset();
        sti::plant_reply(IGMP_CMD_FWD_CNT, bytes_of(int32_t{4}));
        for (const igmp_fwd_entry& e : entries)
            sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(e));
        sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(entries[0]));
        sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(other_group));
        sti::fail_next(IGMP_CMD_GET_FWD, 1, ENOENT);
        sti::plant_reply(IGMP_CMD_GET_FWD, bytes_of(other_vlan));
    }
}

} // namespace
