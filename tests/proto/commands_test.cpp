// SPDX-License-Identifier: MIT
// The one list of commands against what is written beside it: the codes
// that the public header's comments give each function, and the names of the
// model's per-port settings (which the kernel module's dump prints) against
// the name table.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "igmp_model.h"
#include "igmp_proto.h"
#include "schema.h"

namespace {

// Each function the header declares, with the command codes (1001-6999)
// that its comment names: the comment on its line and the comment block
// right above it.
std::map<std::string, std::vector<int>> codes_in_header()
{
    std::ifstream in(PUBLIC_HEADER);
    EXPECT_TRUE(in) << PUBLIC_HEADER;
    const std::regex decl(R"(^XPON_IGMP_API [^(]*\b(\w+)\()"), code(R"(\b([1-6]0\d\d)\b)");
    std::map<std::string, std::vector<int>> out;
    std::string line, above;
    bool in_comment = false;
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_search(line, m, decl)) {
            std::string text = above + " " + m.suffix().str();
            std::vector<int>& codes = out[m[1]];
            for (auto it = std::sregex_iterator(text.begin(), text.end(), code); it != std::sregex_iterator(); ++it)
                codes.push_back(std::stoi((*it)[1]));
            above.clear();
            continue;
        }
        bool starts = line.rfind("/*", 0) == 0;
        if (starts && !in_comment)
            above.clear();
        if (starts || in_comment) {
            above += " " + line;
            in_comment = line.find("*/") == std::string::npos;
        } else if (line.rfind(" ", 0) != 0 && line.rfind("\t", 0) != 0) {
            above.clear(); // a blank line or anything else parts a comment from what follows
        }
    }
    return out;
}

TEST(CommandList, HeaderCommentsGiveEachFunctionItsCode)
{
    auto header = codes_in_header();
    ASSERT_GT(header.size(), 100u);
    for (const igmp_proto::command& c : igmp_proto::commands) {
        SCOPED_TRACE(c.function);
        ASSERT_TRUE(header.count(c.function)) << "not declared in the header";
        const std::vector<int>& codes = header[c.function];
        ASSERT_FALSE(codes.empty()) << "its comment names no code";
        EXPECT_EQ(codes[0], c.code) << "its comment names another code";
    }
    // Any other code a comment names is a command of the list.
    for (const auto& [function, codes] : header)
        for (int code : codes)
            EXPECT_GE(igmp_proto::row_of(code), 0) << function << " names " << code;
}

TEST(CommandList, SettingNamesAreTheNameTablesFields)
{
    namespace sc = xpon::schema;
    for (int s = 0; s < IGMP_MODEL_SETTINGS; s++) {
        const char* name = igmp_model_setting_name(s);
        ASSERT_NE(name, nullptr);
        SCOPED_TRACE(name);
        const sc::field_info* field = nullptr;
        char key[32];
        for (const sc::field_info& f : sc::fields)
            if (std::string(sc::key_of(static_cast<sc::field>(&f - sc::fields), key)) == name)
                field = &f;
        ASSERT_NE(field, nullptr) << "no field of the name table";
        EXPECT_EQ(igmp_model_setting_of(field->code), s) << "the field is read by another command";
        EXPECT_TRUE(sc::port_record.contains(static_cast<sc::field>(field - sc::fields))) << "not in a port's record";
    }
}

} // namespace
