// SPDX-License-Identifier: MIT
// The name table: names and keys that agree, ranges from the widths, the
// forms the values take, and the lists made from it (the manual page's
// settings and fields, the bash completion) naming exactly its names.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "schema.h"
#include "schema_help.h"

namespace {

namespace sc = xpon::schema;

std::string read_file(const char* path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST(Schema, NamesKeysAndRanges)
{
    std::set<std::string> names, keys;
    for (const sc::field_info& f : sc::fields) {
        SCOPED_TRACE(f.name());
        std::string key = f.name();
        for (char& c : key)
            c = c == '-' ? '_' : c;
        char got[32];
        EXPECT_EQ(key, sc::key_of(static_cast<sc::field>(&f - sc::fields), got));
        EXPECT_TRUE(names.insert(f.name()).second) << "twice";
        EXPECT_TRUE(keys.insert(key).second) << "twice";
        EXPECT_NE(sc::help_of(static_cast<sc::field>(&f - sc::fields))[0], '\0');
        bool address = f.k == sc::kind::address || f.k == sc::kind::prefix;
        EXPECT_EQ(f.width == 128, address);
        if (!address) {
            EXPECT_LE(f.lo, f.hi);
            EXPECT_GE(f.lo, f.is_signed ? INT32_MIN : 0);
            EXPECT_LE(f.hi, f.is_signed ? INT32_MAX : (int64_t{1} << f.width) - 1);
        }
        bool has_words = false;
        for (const sc::word& w : sc::words)
            has_words = has_words || sc::info(w.f).name() == f.name();
        EXPECT_EQ(has_words, f.k == sc::kind::enumeration);
    }
    EXPECT_EQ(sc::info(sc::max_multicast_bandwidth).hi, 4294967295);
    EXPECT_EQ(sc::info(sc::tag_strip).lo, -2147483648);
    EXPECT_EQ(sc::info(sc::vid).hi, 4095);
    EXPECT_EQ(sc::info(sc::port).lo, 1);
    EXPECT_EQ(sc::info(sc::part).hi, 2);
}

TEST(Schema, ValuesShowAsTheirKind)
{
    // The querier word: the address its bytes spell in memory, on either
    // byte order.
    const uint8_t bytes[4] = {192, 0, 2, 1};
    int32_t word;
    memcpy(&word, bytes, 4);
    sc::shown s = sc::show_word(sc::querier_ip_address, word, false);
    EXPECT_TRUE(s.is_text);
    EXPECT_STREQ(s.text, "192.0.2.1");
    // An unsigned 32-bit field shows the word as unsigned, a signed one as is.
    s = sc::show_word(sc::max_multicast_bandwidth, -294967296, false);
    EXPECT_FALSE(s.is_text);
    EXPECT_EQ(s.number, 4000000000);
    EXPECT_EQ(sc::show_word(sc::tag_strip, -3, false).number, -3);
    // Enumerations by their word, or as numbers without one.
    EXPECT_STREQ(sc::show_word(sc::xpon_mode, 2, false).text, "epon");
    s = sc::show_word(sc::xpon_mode, 9, false);
    EXPECT_FALSE(s.is_text);
    EXPECT_EQ(s.number, 9);
    // On/off: a number in JSON, the word in text where it has one.
    EXPECT_FALSE(sc::show_word(sc::immediate_leave, 1, false).is_text);
    EXPECT_STREQ(sc::show_word(sc::immediate_leave, 1, true).text, "on");
    EXPECT_STREQ(sc::show_word(sc::immediate_leave, 0, true).text, "off");
    EXPECT_FALSE(sc::show_word(sc::immediate_leave, 5, true).is_text);
    int64_t v = -1;
    EXPECT_TRUE(sc::value_of_word(sc::vlan_flag, "on", &v));
    EXPECT_EQ(v, 1);
    EXPECT_TRUE(sc::value_of_word(sc::xpon_mode, "gpon", &v));
    EXPECT_EQ(v, 1);
    EXPECT_FALSE(sc::value_of_word(sc::xpon_mode, "on", &v));
    EXPECT_FALSE(sc::value_of_word(sc::robustness, "on", &v));
}

TEST(Schema, AbsentSourceOnly)
{
    const uint8_t zero[16] = {};
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    sc::shown s;
    EXPECT_FALSE(sc::show_address(sc::source, zero, &s));
    ASSERT_TRUE(sc::show_address(sc::group, zero, &s));
    EXPECT_STREQ(s.text, "0.0.0.0");
    ASSERT_TRUE(sc::show_address(sc::source, v6, &s));
    EXPECT_STREQ(s.text, "2001:db8::5");
}

std::set<std::string> names_of(sc::field_list l, bool settable_only)
{
    std::set<std::string> out;
    for (sc::field f : l) {
        sc::access a = sc::info(f).acc;
        if (a == sc::access::id || (settable_only && a == sc::access::ro))
            continue;
        out.insert(sc::info(f).name());
    }
    return out;
}

// The manual page lists the settings of a port, of the system, and every
// other field: exactly the table's names, each under its heading.
TEST(Schema, ManualPageListsExactlyTheNames)
{
    std::string page = read_file(MAN_PAGE);
    ASSERT_NE(page, "");
    std::map<std::string, std::set<std::string>> listed;
    std::string section;
    std::stringstream ss(page);
    std::regex entry(R"(^\*([a-z0-9-]+)\*( |$).*)");
    for (std::string line; std::getline(ss, line);) {
        if (line.rfind("# ", 0) == 0)
            section = line.substr(2);
        std::smatch m;
        if (std::regex_match(line, m, entry))
            listed[section].insert(m[1]);
    }
    std::set<std::string> port = names_of(sc::port_record, false), system = names_of(sc::system_record, false);
    std::set<std::string> others;
    for (const sc::field_info& f : sc::fields)
        if (!port.count(f.name()) && !system.count(f.name()))
            others.insert(f.name());
    EXPECT_EQ(listed["PORT SETTINGS"], port);
    EXPECT_EQ(listed["SYSTEM SETTINGS"], system);
    EXPECT_EQ(listed["FIELDS"], others);
}

// The bash completion offers the names each command takes.
TEST(Schema, CompletionOffersTheNames)
{
    std::string path = COMPLETION;
    if (path.empty())
        GTEST_SKIP() << "igmpctl is not built";
    std::string text = read_file(COMPLETION);
    ASSERT_NE(text, "");
    auto offered = [&](const std::string& command) {
        std::smatch m;
        std::set<std::string> out;
        if (std::regex_search(text, m, std::regex("\\[" + command + "\\]=\"([^\"]*)\""))) {
            std::stringstream ws(m[1].str());
            for (std::string w; ws >> w;)
                if (w != "dynamic" && w != "static")
                    out.insert(w);
        }
        return out;
    };
    EXPECT_EQ(offered("port set"), names_of(sc::port_record, true));
    EXPECT_EQ(offered("system set"), names_of(sc::system_record, true));
    EXPECT_EQ(offered("acl add"), names_of(sc::acl_add, true));
    EXPECT_EQ(offered("fwd add"), names_of(sc::fwd_key, true));
    EXPECT_EQ(offered("vlan switch"), names_of(sc::vlan_switch, true));
    EXPECT_EQ(offered("mvlan set"), names_of(sc::mvlan_set, true));
    EXPECT_EQ(offered("xpon-mode"), std::set<std::string>({"gpon", "epon"}));
    EXPECT_EQ(offered("immediate-leave"), std::set<std::string>({"on", "off"}));
}

} // namespace
