// SPDX-License-Identifier: MIT
// The record printer: the text table and list, JSON (flags as booleans
// where text says on or off), records into a document of the caller's, and
// long tables that go out while they are given, within the printer's room.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "record_printer.h"

namespace {

namespace sc = xpon::schema;
using xpon::record_printer;
using json = nlohmann::json;

void append(void* ctx, const char* s, size_t n) { static_cast<std::string*>(ctx)->append(s, n); }

const uint8_t group[16] = {239, 1, 1, 1};
const uint8_t none[16] = {};
const uint8_t v6[16] = {0xff, 0x0e, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d, 0xb8, 0, 1};

// Two subscriptions' worth of the active group record (the second without
// its port), and an mvlan flag record of each kind of flag value.
void groups(record_printer& p)
{
    p.word(2);
    p.address(group);
    p.address(none);
    p.address(group);
    p.word(100);
    p.word(-1); // age, unsigned
    p.end_record();
    p.absent();
    p.address(v6);
    p.address(v6);
    p.address(v6);
    p.word(4095);
    p.word(3);
    p.end_record();
}

void flags(record_printer& p)
{
    for (int v : {0, 1, 9, -1}) {
        p.word(v + 1);
        p.word(v);
        p.end_record();
    }
}

TEST(RecordPrinter, TextTable)
{
    std::string out;
    record_printer p(append, &out);
    p.begin(sc::active_group_record, record_printer::style::table);
    groups(p);
    p.end();
    EXPECT_EQ(out, "PORT  GROUP        SOURCE       CLIENT       VLAN  AGE\n"
                   "2     239.1.1.1    -            239.1.1.1    100   4294967295\n"
                   "-     ff0e::db8:1  ff0e::db8:1  ff0e::db8:1  4095  3\n");
    out.clear();
    p.begin(sc::mvlan_flag_record, record_printer::style::table);
    flags(p);
    p.end();
    EXPECT_EQ(out, "INDEX  FLAG\n1      off\n2      on\n10     9\n0      -1\n");
}

TEST(RecordPrinter, TextList)
{
    std::string out;
    record_printer p(append, &out);
    p.begin(sc::mvlan_flag_record, record_printer::style::list);
    flags(p);
    p.end();
    EXPECT_EQ(out, "index  1    2   10  0\nflag   off  on  9   -1\n");
}

TEST(RecordPrinter, Json)
{
    std::string out;
    record_printer p(append, &out);
    p.begin(sc::mvlan_flag_record, record_printer::style::json);
    flags(p);
    p.end();
    EXPECT_EQ(out, R"([{"index":1,"flag":false},{"index":2,"flag":true},{"index":10,"flag":9},{"index":0,"flag":-1}])"
                   "\n");
    out.clear();
    p.begin(sc::active_group_record, record_printer::style::json, true);
    groups(p);
    p.end();
    EXPECT_EQ(json::parse(out), json::parse(R"([{"port":2,"group":"239.1.1.1","client":"239.1.1.1","vlan":100,
        "age":4294967295},
        {"group":"ff0e::db8:1","source":"ff0e::db8:1","client":"ff0e::db8:1","vlan":4095,"age":3}])"));
    EXPECT_EQ(out.substr(0, 8), "[\n    {\n");
}

// A dump: records as arrays under keys of the caller's document.
TEST(RecordPrinter, IntoADocumentOfTheCallers)
{
    std::string out;
    xpon::json_writer w(append, &out, false);
    record_printer p(append, &out);
    w.begin_object();
    w.key("multicast_vlan_flags");
    w.begin_array();
    p.begin_into(w, sc::mvlan_flag_record);
    flags(p);
    p.end();
    w.end_array();
    w.key("groups");
    w.begin_array();
    p.begin_into(w, sc::active_group_record);
    p.end();
    w.end_array();
    w.end_object();
    EXPECT_EQ(json::parse(out), json::parse(R"({"multicast_vlan_flags":[{"index":1,"flag":false},
        {"index":2,"flag":true},{"index":10,"flag":9},{"index":0,"flag":-1}],"groups":[]})"));
}

TEST(RecordPrinter, AnEmptyTableIsNothingInText)
{
    for (auto how : {record_printer::style::table, record_printer::style::list, record_printer::style::json}) {
        std::string out;
        record_printer p(append, &out);
        p.begin(sc::fwd_record, how);
        p.end();
        EXPECT_EQ(out, how == record_printer::style::json ? "[]\n" : "");
    }
}

// 20000 rows: text goes out before the end (the printer holds a block at
// a time), columns keep their width from block to block and widen for a
// wider cell; every row is there.
TEST(RecordPrinter, ALongTableGoesOutAsItIsGiven)
{
    std::string out;
    auto* p = new record_printer(append, &out);
    p->begin(sc::mvlan_record, record_printer::style::table);
    size_t before_end = 0;
    for (int i = 0; i < 20000; i++) {
        p->word(i == 15000 ? INT32_MIN : i);
        p->word(7);
        p->end_record();
        if (i == 10000)
            before_end = out.size();
    }
    p->end();
    delete p;
    EXPECT_GT(before_end, 0u) << "nothing went out before the end";
    EXPECT_LT(out.size() - before_end, out.size());
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(out.substr(at, nl - at));
    ASSERT_EQ(lines.size(), 20001u);
    EXPECT_EQ(lines[0], "POSITION  VID");
    EXPECT_EQ(lines[1], "0         7");
    EXPECT_EQ(lines[15001], "-2147483648  7");
    EXPECT_EQ(lines[20000], "19999        7") << "a column never narrows again";
    static_assert(record_printer::text_room <= 65536, "the printer's room is bounded");
}

} // namespace
