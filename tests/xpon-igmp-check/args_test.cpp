// SPDX-License-Identifier: MIT
// xpon-igmp-check's command line: what each argument vector gives, and the
// reason of each refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "args.h"

namespace {

// Runs the parser over a table of argument vectors and compares either the options it fills in or
// the reason it gives for a refusal. The single test goes through the table twice in one process,
// so state left over from one parse would show up in a later one. A row with ok set is judged by
// its option values, a row without it by its reason alone, so the zeros in refused rows are only
// fillers.
struct Case {
    const char* name;
    std::vector<const char*> args; // after the program's name
    bool ok;
    int port, key, vlan;
    bool help, version;
    const char* why; // the reason of a refusal
};

// An accepted row lists all the options, so those not given show their defaults: port 1, key and
// vlan -1, both flags false. Several rows sit on the edges of the ranges: 65535 is accepted and
// 65536 refused for the port, 4095 accepted and 4096 refused for the vlan.
const Case cases[] = {
    {"none", {}, true, 1, -1, -1, false, false, ""},
    {"every option, value apart", {"--port", "3", "--key", "100", "--vlan", "4095"}, true, 3, 100, 4095, false,
     false, ""},
    {"values after =", {"--port=65535", "--key=2", "--vlan=1"}, true, 65535, 2, 1, false, false, ""},
    {"unique prefix", {"--po", "7"}, true, 7, -1, -1, false, false, ""},
    {"help", {"-h"}, true, 1, -1, -1, true, false, ""},
    {"long help", {"--help"}, true, 1, -1, -1, true, false, ""},
    {"version", {"-V"}, true, 1, -1, -1, false, true, ""},
    {"long version", {"--version"}, true, 1, -1, -1, false, true, ""},
    {"short options together", {"-hV"}, true, 1, -1, -1, true, true, ""},
    {"port 0", {"--port", "0"}, false, 0, 0, 0, false, false, "--port takes a number from 1 to 65535"},
    {"port beyond", {"--port=65536"}, false, 0, 0, 0, false, false, "--port takes a number from 1 to 65535"},
    {"key 1", {"--key", "1"}, false, 0, 0, 0, false, false, "--key takes a number from 2 to 65535"},
    {"vlan 4096", {"--vlan", "4096"}, false, 0, 0, 0, false, false, "--vlan takes a number from 1 to 4095"},
    {"hexadecimal", {"--port", "0x10"}, false, 0, 0, 0, false, false, "--port takes a number from 1 to 65535"},
    {"sign", {"--port", "+1"}, false, 0, 0, 0, false, false, "--port takes a number from 1 to 65535"},
    {"empty value", {"--port="}, false, 0, 0, 0, false, false, "--port takes a number from 1 to 65535"},
    {"huge value", {"--key", "99999999999999999999999"}, false, 0, 0, 0, false, false,
     "--key takes a number from 2 to 65535"},
    {"missing value", {"--vlan"}, false, 0, 0, 0, false, false, "--vlan needs a value"},
    {"unknown long", {"--ports", "1"}, false, 0, 0, 0, false, false,
     "option '--ports' is unknown, ambiguous or takes no value"},
    {"ambiguous prefix", {"--v", "1"}, false, 0, 0, 0, false, false,
     "option '--v' is unknown, ambiguous or takes no value"},
    {"value for a flag", {"--help=1"}, false, 0, 0, 0, false, false,
     "option '--help=1' is unknown, ambiguous or takes no value"},
    {"unknown short", {"-x"}, false, 0, 0, 0, false, false, "unknown option '-x'"},
    {"word that is no option", {"--port", "2", "extra"}, false, 0, 0, 0, false, false,
     "unexpected argument 'extra'"},
    {"options end at --", {"--", "--port", "2"}, false, 0, 0, 0, false, false, "unexpected argument '--port'"},
};

TEST(CheckArgs, EachVectorGivesItsOptionsOrItsReason)
{
    for (int round = 0; round < 2; round++) { // a second parse starts afresh
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<const char*> argv{"xpon-igmp-check"};
            argv.insert(argv.end(), c.args.begin(), c.args.end());
            std::vector<const char*> before = argv;
            // The vector ends in a null pointer, as main's argv does, and the count passed below
            // leaves it out: "-h" alone gives three elements and a count of 2.
            argv.push_back(nullptr);
            check::options o;
            char why[128] = "";
            // A wrong verdict ends the whole test, since the comparisons below depend on which
            // outcome it was.
            ASSERT_EQ(check::parse_args(static_cast<int>(argv.size()) - 1, argv.data(), &o, why, sizeof why), c.ok)
                << why;
            if (c.ok) {
                EXPECT_EQ(o.port, c.port);
                EXPECT_EQ(o.key, c.key);
                EXPECT_EQ(o.vlan, c.vlan);
                EXPECT_EQ(o.help, c.help);
                EXPECT_EQ(o.version, c.version);
            } else {
                EXPECT_EQ(std::string(why), c.why);
            }
            // The null has to go first, as the copy was taken without it. The elements are
            // compared as pointers, not as text.
            argv.pop_back();
            EXPECT_EQ(argv, before); // the vector is not reordered
        }
    }
}

} // namespace
