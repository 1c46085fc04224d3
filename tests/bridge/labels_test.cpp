// SPDX-License-Identifier: MIT
// The bridge agent's labels (service/bridge/labels.h) against the page that
// states them (docs/bridge-settings.md, the Kind column of its tables) and,
// where the bridge backend is built, against what is written to the bridge:
// a label changed on one side only fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "igmp_model.h"
#include "igmp_proto.h"
#include "labels.h"
#ifdef LABELS_BRIDGE_SETTINGS
#include "bridge_settings.h"
#endif

namespace {

namespace xb = xpon_bridge;

// Strips spaces only, not tabs. An empty or all-space text gives npos at both ends and comes back
// as "".
std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The line number serves the failure messages. The cells are kept as text, so each test picks out
// the codes or function names itself.
struct row {
    int line;
    std::string codes, command, kind;
};

// The rows of the page's tables headed "| Code | Command | Kind |".
std::vector<row> kind_rows()
{
    // A page that can't be opened yields no rows rather than an error here; the tests notice it by
    // their checks on the number of entries.
    std::ifstream in(BRIDGE_SETTINGS_PAGE);
    std::vector<row> rows;
    std::string text;
    bool in_table = false;
    for (int n = 1; std::getline(in, text); n++) {
        if (text.rfind("| Code | Command | Kind |", 0) == 0) {
            in_table = true;
            // The getline inside the loop takes a line the for statement doesn't count, so n is
            // raised here to keep later row numbers right.
            std::getline(in, text); // the line under the head
            n++;
            continue;
        }
        // The first line without a leading bar ends the table, so a table under another heading
        // stays out until the wanted heading turns up again.
        if (text.empty() || text[0] != '|') {
            in_table = false;
            continue;
        }
        if (!in_table)
            continue;
        std::vector<std::string> cells;
        // Starts at 1 to skip the leading bar and takes what stands before each further bar, so "|
        // 1001 | f | k |" gives three cells.
        for (size_t at = 1, bar; (bar = text.find('|', at)) != std::string::npos; at = bar + 1)
            cells.push_back(trim(text.substr(at, bar - at)));
        if (cells.size() >= 3)
            rows.push_back({n, cells[0], cells[1], cells[2]});
    }
    return rows;
}

// The codes of a Code cell: "1001/1002", "1039-1041", "6007, 6008",
// "3001-3008, 5001-5007"; none for "(none)"; false for anything else.
bool codes_of(const std::string& cell, std::vector<int>* out)
{
    // Succeeds with nothing appended, so such a row passes the command test without effect and is
    // left to the test of functions.
    if (cell == "(none)")
        return true;
    size_t at = 0;
    while (at < cell.size()) {
        size_t end = cell.find_first_of("/,", at);
        std::string part = trim(cell.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? cell.size() : end + 1;
        size_t dash = part.find('-');
        char* stop = nullptr;
        long first = strtol(part.c_str(), &stop, 10);
        long last = first;
        // For "1039-1041" the first strtol halts at the dash. The second moves stop to the end of
        // the part, which the check below needs.
        if (dash != std::string::npos)
            last = strtol(part.c_str() + dash + 1, &stop, 10);
        // Both ends of a range count, so 1001-1101 is the widest span accepted from 1001. Text
        // after the number, as in "1001x", leaves stop short of the end and is refused.
        if (part.empty() || *stop != '\0' || first < 1000 || last < first || last - first > 100)
            return false;
        for (long c = first; c <= last; c++)
            out->push_back(static_cast<int>(c));
    }
    return true;
}

// The names in backticks of a cell.
std::vector<std::string> quoted(const std::string& cell)
{
    std::vector<std::string> names;
    // Backticks are taken in pairs and the search resumes after the closing one. A last one
    // without a partner ends the search and gives no name.
    for (size_t at = cell.find('`'); at != std::string::npos; at = cell.find('`', at)) {
        size_t end = cell.find('`', at + 1);
        if (end == std::string::npos)
            break;
        names.push_back(cell.substr(at + 1, end - at - 1));
        at = end + 1;
    }
    return names;
}

TEST(BridgeLabels, ThePageGivesEachCommandTheKindOfItsLabel)
{
    const std::vector<row> rows = kind_rows();
    // Stops early when the page is missing or its heading has changed, instead of reporting each
    // command as absent.
    ASSERT_GE(rows.size(), 30u) << "the tables of " << BRIDGE_SETTINGS_PAGE;
    std::map<int, std::string> kind_of; // code -> the page's kind
    for (const row& r : rows) {
        std::vector<int> codes;
        ASSERT_TRUE(codes_of(r.codes, &codes)) << "line " << r.line << ": code cell \"" << r.codes << "\"";
        for (int code : codes) {
            EXPECT_GE(igmp_proto::row_of(code), 0) << "line " << r.line << ": " << code << " is no command of the list";
            // emplace keeps the first entry and returns false for a second one, which is how a
            // code in two rows is found.
            EXPECT_TRUE(kind_of.emplace(code, r.kind).second) << "line " << r.line << ": " << code << " stands twice";
        }
    }
    // The loop above goes from page to command list; this one goes from labels to page, and
    // carries on after a gap so that one run names them all.
    for (const xb::command_label& c : xb::command_labels) {
        auto found = kind_of.find(c.code);
        if (found == kind_of.end()) {
            ADD_FAILURE() << c.code << " is in no row of the page";
            continue;
        }
        EXPECT_EQ(found->second, xb::label_text(c.kind)) << c.code << " ("
                                                         << igmp_proto::commands[igmp_proto::row_of(c.code)].name << ")";
    }
}

// The library's functions that send no command of their own.
TEST(BridgeLabels, ThePageGivesTheFunctionsWithoutACommandTheirKind)
{
    std::map<std::string, std::string> kind_of; // function -> the page's kind
    for (const row& r : kind_rows()) {
        if (r.codes != "(none)")
            continue;
        for (const std::string& f : quoted(r.command))
            EXPECT_TRUE(kind_of.emplace(f, r.kind).second) << f << " stands twice";
    }
    // The loop below finds labels absent from the page. Comparing the counts also catches a page
    // function that has no label.
    EXPECT_EQ(kind_of.size(), sizeof xb::function_labels / sizeof xb::function_labels[0]);
    for (const xb::function_label& f : xb::function_labels) {
        auto found = kind_of.find(f.function);
        ASSERT_NE(found, kind_of.end()) << f.function << " is in no row (none) of the page";
        EXPECT_EQ(found->second, xb::label_text(f.kind)) << f.function;
    }
}

TEST(BridgeLabels, IgmpFunctionsZeroOneAndTwoAreApplied)
{
    for (uint32_t v : {0u, 1u, 2u})
        EXPECT_EQ(xb::igmp_function_label(v), xb::label::agent) << v;
    for (uint32_t v : {3u, 0xffffffffu})
        EXPECT_EQ(xb::igmp_function_label(v), xb::label::stored) << v;
}

// What a library set of a port's setting comes to on a bridge: refused by
// the model (EINVAL, nothing stored), stored and applied, or stored and
// listed in the dump's not_applied (docs/bridge-settings.md, "What each
// setting accepts").
TEST(BridgeLabels, EachSettingsValueIsAppliedListedOrRefused)
{
    enum outcome { applied, not_applied, refused };
    struct Case {
        int command;
        int32_t value;
        outcome want;
    };
    const Case cases[] = {
        {IGMP_CMD_SET_VER, 1, applied},
        {IGMP_CMD_SET_VER, 2, applied},
        {IGMP_CMD_SET_VER, 3, applied},
        {IGMP_CMD_SET_VER, 16, applied},
        {IGMP_CMD_SET_VER, 17, applied},
        {IGMP_CMD_SET_VER, 0, refused},
        {IGMP_CMD_SET_VER, 4, refused},
        {IGMP_CMD_SET_VER, 7, refused},
        {IGMP_CMD_SET_VER, 18, refused},
        {IGMP_CMD_SET_VER, 0x10003, refused},
        {IGMP_CMD_SET_VER, -1, refused},
        {IGMP_CMD_SET_FUNC, 0, applied},
        {IGMP_CMD_SET_FUNC, 2, applied},
        {IGMP_CMD_SET_FUNC, 3, not_applied},
        {IGMP_CMD_SET_FUNC, -1, not_applied},
        {IGMP_CMD_SET_UNAUTHOR, 0, applied},
        {IGMP_CMD_SET_UNAUTHOR, 1, applied},
        {IGMP_CMD_SET_UNAUTHOR, 2, not_applied},
        {IGMP_CMD_SET_UNAUTHOR, -1, not_applied},
        {IGMP_CMD_SET_FASTLEAVE, 0x101, applied}, // nonzero: on
        {IGMP_CMD_SET_ROBUST, 0, applied},        // the upstream querier's
        {IGMP_CMD_SET_ROBUST, 255, applied},
        {IGMP_CMD_SET_QUERY_INTERVAL, 0, applied},
        {IGMP_CMD_SET_QUERY_INTERVAL, -1, applied},
        {IGMP_CMD_SET_LAST_INTERVAL, 0, applied},
        {IGMP_CMD_SET_QUERY_MAXRESP, 0, applied},
        {IGMP_CMD_SET_MAXRATE, 0, applied},
        {IGMP_CMD_SET_MAX_PLAYGROUP, 0, applied},
        {IGMP_CMD_SET_MAX_BW, -1, applied},
        {IGMP_CMD_SET_BWE, 2, applied}, // nonzero: deny
        {IGMP_CMD_SET_QUERY_IP, -1, applied},
        {IGMP_CMD_SET_UP_TCI, 0x12345, applied}, // stored only, as its command
        {IGMP_CMD_SET_TAGSTRIP, 0x301, applied},
    };
    static igmp_model m;
    const igmp_model_env env = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.command << " value " << c.value);
        igmp_model_reset(&m);
        const int s = igmp_model_setting_of(c.command);
        ASSERT_GE(s, 0);
        const int32_t before = m.port[1].setting[s];
        igmp_model_request req = {IGMP_REQUEST_TYPE, c.command, 2, static_cast<uint32_t>(c.value)};
        const int rc = igmp_model_handle(&m, &env, &req);
        EXPECT_EQ(rc, c.want == refused ? -IGMP_MODEL_EINVAL : 0);
        const int32_t stored = m.port[1].setting[s];
        EXPECT_EQ(stored, c.want == refused ? before : c.value);
        EXPECT_EQ(xb::kept_only(s, static_cast<uint32_t>(stored)), c.want == not_applied);
    }
    // A version that only an earlier build's state file brings is listed.
    EXPECT_TRUE(xb::kept_only(IGMP_SETTING_igmp_version, 7));
    // Every model default is applied.
    igmp_model_reset(&m);
    for (int s = 0; s < IGMP_MODEL_SETTINGS; s++)
        EXPECT_FALSE(xb::kept_only(s, static_cast<uint32_t>(m.port[0].setting[s]))) << igmp_model_setting_name(s);
}

#ifdef LABELS_BRIDGE_SETTINGS
uint32_t no_uptime(void*) { return 0; }

// A command labelled "applied to the bridge" changes what the bridge is
// told, for some value set on every user port; no other command does.
TEST(BridgeLabels, ExactlyTheCommandsAppliedToTheBridgeChangeIt)
{
    static igmp_model m;
    const igmp_model_env env = {nullptr, nullptr, nullptr, no_uptime};
    for (int i = 0; i < IGMP_COMMANDS; i++) {
        const igmp_proto::command& c = igmp_proto::commands[i];
        if (c.kind != IGMP_KIND_SET)
            continue;
        bool changes = false;
        for (uint64_t v : {0u, 1u, 2u, 3u, 5u, 17u, 60u}) {
            igmp_model_reset(&m);
            const xb::bridge_mcast before = xb::bridge_mcast_of(m);
            for (int port = 1; port <= 4; port++) {
                igmp_model_request req = {IGMP_REQUEST_TYPE, c.code, c.index == IGMP_INDEX_PORT ? port : 0, v};
                igmp_model_handle(&m, &env, &req);
            }
            changes |= !xb::same_settings(before, xb::bridge_mcast_of(m));
        }
        const xb::label l = xb::command_labels[i].kind;
        EXPECT_EQ(changes, l == xb::label::bridge || l == xb::label::bridge_and_agent)
            << c.code << " (" << c.name << ") is labelled \"" << xb::label_text(l) << "\"";
    }
}
#endif

} // namespace
