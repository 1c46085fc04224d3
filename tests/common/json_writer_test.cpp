// SPDX-License-Identifier: MIT
// The JSON writer: escaping, numbers at their limits, commas and nesting,
// and the indented form; every document parsed back by another parser.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <string>

#include "json_writer.h"

namespace {

using xpon::json_writer;

void append(void* ctx, const char* s, size_t n) { static_cast<std::string*>(ctx)->append(s, n); }

std::string escaped(const std::string& in)
{
    std::string out;
    json_writer::escape(in.data(), in.size(), append, &out);
    return out;
}

struct Escape {
    const char* name;
    std::string in;
    std::string out;
};

const Escape escapes[] = {
    {"Plain", "239.1.1.1 ff0e::1/96", "239.1.1.1 ff0e::1/96"},
    {"QuoteAndBackslash", "a\"b\\c", "a\\\"b\\\\c"},
    {"ShortForms", "\n\r\t\b\f", "\\n\\r\\t\\b\\f"},
    {"OtherControls", std::string("\x01\x1f\x7f", 3), "\\u0001\\u001f\\u007f"},
    {"Zero", std::string("a\0b", 3), "a\\u0000b"},
    {"Utf8Kept", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
    {"LoneContinuation", "a\x80z", "a\\ufffdz"},
    {"Overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
    {"Surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
    {"BeyondUnicode", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
    {"CutShort", "x\xe2\x82", "x\\ufffd\\ufffd"},
    {"BadLeadByte", "\xff", "\\ufffd"},
};

void PrintTo(const Escape& e, std::ostream* os) { *os << e.name; }

class JsonEscape : public testing::TestWithParam<Escape> {};

TEST_P(JsonEscape, AsJsonWantsIt)
{
    const Escape& e = GetParam();
    EXPECT_EQ(escaped(e.in), e.out);
    // A whole string parses back; valid text comes back unchanged.
    std::string doc;
    json_writer w(append, &doc, false);
    w.string(e.in.data(), e.in.size());
    std::string back = nlohmann::json::parse(doc).get<std::string>();
    if (e.out.find("ufffd") == std::string::npos) {
        EXPECT_EQ(back, e.in);
    }
}

INSTANTIATE_TEST_SUITE_P(Writer, JsonEscape, testing::ValuesIn(escapes),
                         [](const testing::TestParamInfo<Escape>& i) { return std::string(i.param.name); });

TEST(JsonWriter, NumbersAtTheirLimits)
{
    struct {
        int64_t v;
        const char* text;
    } const signed_cases[] = {{0, "0"},
                              {-1, "-1"},
                              {7, "7"},
                              {-2147483648LL, "-2147483648"},
                              {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
                              {std::numeric_limits<int64_t>::min(), "-9223372036854775808"}};
    for (const auto& c : signed_cases) {
        char buf[21];
        EXPECT_EQ(std::string(buf, json_writer::format(c.v, buf)), c.text);
    }
    struct {
        uint64_t v;
        const char* text;
    } const unsigned_cases[] = {{0, "0"}, {4294967295u, "4294967295"}, {UINT64_MAX, "18446744073709551615"}};
    for (const auto& c : unsigned_cases) {
        char buf[21];
        EXPECT_EQ(std::string(buf, json_writer::format(c.v, buf)), c.text);
    }
    std::string doc;
    json_writer w(append, &doc, false);
    w.begin_array();
    w.number(std::numeric_limits<int64_t>::min());
    w.number(UINT64_MAX);
    w.number(int64_t{4000000000});
    w.end_array();
    EXPECT_EQ(doc, "[-9223372036854775808,18446744073709551615,4000000000]");
    nlohmann::json j = nlohmann::json::parse(doc);
    EXPECT_EQ(j[0].get<int64_t>(), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(j[1].get<uint64_t>(), UINT64_MAX);
}

// A document of every kind of value and nesting, in both forms.
void write_sample(json_writer& w)
{
    w.begin_array();
    w.begin_object();
    w.key("port");
    w.number(int64_t{1});
    w.key("group");
    w.string("239.1.1.1");
    w.key("k\"ey");
    w.boolean(true);
    w.key("none");
    w.null();
    w.key("empty");
    w.begin_array();
    w.end_array();
    w.key("nested");
    w.begin_object();
    w.key("x");
    w.begin_array();
    w.number(int64_t{-1});
    w.boolean(false);
    w.end_array();
    w.end_object();
    w.end_object();
    w.begin_object();
    w.end_object();
    w.end_array();
}

TEST(JsonWriter, CommasColonsAndNesting)
{
    std::string doc;
    json_writer w(append, &doc, false);
    write_sample(w);
    EXPECT_EQ(doc, R"([{"port":1,"group":"239.1.1.1","k\"ey":true,"none":null,"empty":[],"nested":{"x":[-1,false]}},{}])");
}

TEST(JsonWriter, PrettyIsIndentedByFour)
{
    std::string compact, pretty;
    json_writer c(append, &compact, false), p(append, &pretty, true);
    write_sample(c);
    write_sample(p);
    // The indented form of another parser, byte for byte.
    EXPECT_EQ(pretty, nlohmann::ordered_json::parse(compact).dump(4));
}

TEST(JsonWriter, EmptyTopLevelArray)
{
    for (bool pretty : {false, true}) {
        std::string doc;
        json_writer w(append, &doc, pretty);
        w.begin_array();
        w.end_array();
        EXPECT_EQ(doc, "[]");
    }
}

} // namespace
