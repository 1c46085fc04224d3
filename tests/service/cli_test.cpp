// SPDX-License-Identifier: MIT
// xpon_igmpd's command line read on its own, one command line after another
// in one process (getopt's state must not carry over): what each runs, the
// frame body it makes, and the refusals with their reasons.
#include <string.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli.h"
#include "igmp_model.h"
#include "wire.h"

namespace {

namespace cli = xpond::cli;
namespace wire = xpond::wire;

// Each argument list starts with the first word a user would type. The list is taken by value so
// that the program name can be put in front of it here, since getopt begins its scan at argv[1].
cli::invocation parse(std::vector<const char*> args)
{
    args.insert(args.begin(), "xpon_igmpd");
    return cli::parse(static_cast<int>(args.size()), args.data());
}

// Copies the bytes into a zeroed struct instead of casting the pointer, so the alignment of the
// buffer does not matter. The length is checked with EXPECT because gtest's ASSERT macros return
// without a value and so cannot be used in a function that returns one.
template <class Body> Body body_of(const cli::invocation& inv)
{
    Body b{};
    EXPECT_EQ(inv.body_len, sizeof b);
    memcpy(&b, inv.body, sizeof b);
    return b;
}

// The words leave out the program name, and the reason is only a part of the expected message: the
// test checks the prefix and the pointer to --help by itself.
struct Refusal {
    std::vector<const char*> args;
    const char* reason;
};

TEST(ServiceCli, RefusalsSayWhy)
{
    // The numbers sit right at the limits: port 5 is one past 4, VLAN 4096 one past 4095,
    // 4294967296 is 2^32 and so one past an unsigned 32-bit value, and 2147483648 is 2^31, one
    // past a signed one. The order matters too, as a parse may follow one that getopt left half
    // done.
    const Refusal cases[] = {
        {{}, "a command is required"},
        {{"bogus"}, "unknown command bogus"},
        {{"--bogus"}, "unknown option --bogus"},
        {{"-s"}, "option -s needs a value"},
        {{"serve", "--bogus"}, "serve: unknown option --bogus"},
        {{"serve", "-x"}, "serve: unknown option -x"},
        {{"serve", "-xv"}, "serve: unknown option -x"}, // getopt stops inside "-xv": the next line starts afresh
        {{"serve", "--state"}, "serve: option --state needs a value"},
        {{"serve", "--detach=yes"}, "serve: option --detach takes no value"},
        {{"serve", "--log", "x", "--syslog"}, "--log and --syslog exclude each other"},
        {{"serve", "--ready-fd", "-1"}, "--ready-fd: -1 is out of range"},
        {{"serve", "extra"}, "serve: unexpected argument extra"},
        {{"-s", "x", "--"}, "a command is required"},
        {{"--", "2"}, "unknown command 2"},
        {{"join", "--port", "1"}, "join: --vlan is required"},
        {{"join", "--port", "5", "--vlan", "1", "--group", "239.1.1.1", "--client", "1.1.1.1"},
         "--port: 5 is out of range 1-4"},
        {{"join", "--port", "1x", "--vlan", "1", "--group", "239.1.1.1", "--client", "1.1.1.1"},
         "--port: not a number: 1x"},
        {{"join", "--port", "1", "--vlan", "4096", "--group", "239.1.1.1", "--client", "1.1.1.1"},
         "--vlan: 4096 is out of range 0-4095"},
        {{"join", "--port", "1", "--vlan", "1", "--group", "239.1.1.300", "--client", "1.1.1.1"},
         "--group: not an IPv4 or IPv6 address: 239.1.1.300"},
        {{"leave", "--port", "1", "--vlan", "1", "--group", "239.1.1.1", "--client", "1.1.1.1", "--ago", "3"},
         "leave: unknown option --ago"},
        {{"counter", "--port", "1", "nonsense", "1"}, "NAME: nonsense is not one of"},
        {{"counter", "--port", "1", "join-messages", "4294967296"}, "VALUE: 4294967296 is out of range"},
        {{"counter", "--port", "1", "join-messages", "-1"}, "VALUE: -1 is out of range"},
        {{"counter", "--port", "1", "join-messages"}, "counter: VALUE is required"},
        {{"onu-type"}, "onu-type: TYPE is required"},
        {{"onu-type", "1", "2"}, "onu-type: unexpected argument 2"},
        {{"onu-type", "2147483648"}, "TYPE: 2147483648 is out of range"},
        {{"dump", "--compact=1"}, "dump: option --compact takes no value"},
    };
    for (const Refusal& c : cases) {
        cli::invocation inv = parse(c.args);
        std::string err = inv.err.c_str();
        SCOPED_TRACE(err);
        EXPECT_EQ(inv.what, cli::action::exit);
        // Status 2 stands for a wrong command line. The daemon tests expect 1 when a well-formed
        // command is refused while it runs.
        EXPECT_EQ(inv.status, 2);
        // With 0 as its start position rfind can match only at the beginning, so this is a prefix
        // test.
        EXPECT_EQ(err.rfind("xpon_igmpd: ", 0), 0u);
        EXPECT_NE(err.find(c.reason), std::string::npos);
        EXPECT_NE(err.find("--help"), std::string::npos);
    }
}

TEST(ServiceCli, OptionsAndWordsInAnyOrder)
{
    // The option stands between the two words: "join-messages" and "7" must still be taken as NAME
    // and VALUE, in that order, once --port has taken the "2".
    cli::invocation a = parse({"counter", "join-messages", "--port", "2", "7"});
    ASSERT_EQ(a.what, cli::action::send) << a.err.c_str();
    wire::counter_body c = body_of<wire::counter_body>(a);
    EXPECT_EQ(c.port, 2);
    EXPECT_EQ(c.which, IGMP_MODEL_JOIN_MSG);
    EXPECT_EQ(c.value, 7u);
    EXPECT_EQ(a.op, wire::op_counter);

    // A negative number is a value; after "--" every word is one.
    cli::invocation t = parse({"onu-type", "-7"});
    ASSERT_EQ(t.what, cli::action::send) << t.err.c_str();
    EXPECT_EQ(body_of<wire::onu_type_body>(t).type, -7);
    cli::invocation dashes = parse({"-s", "/tmp/x.sock", "onu-type", "--", "-0x10"});
    ASSERT_EQ(dashes.what, cli::action::send) << dashes.err.c_str();
    // Sign and base prefix work together: 0x10 is 16, so the stored value is -16.
    EXPECT_EQ(body_of<wire::onu_type_body>(dashes).type, -16);
    EXPECT_STREQ(dashes.socket, "/tmp/x.sock");
    EXPECT_STREQ(dashes.name, "ONU type");
    EXPECT_EQ(parse({"--", "stats"}).what, cli::action::stats);

    cli::invocation j = parse({"join", "--client=10.0.0.2", "--group", "ff0e::1", "--vlan", "0x10", "--port",
                               "4", "--ago", "30"});
    ASSERT_EQ(j.what, cli::action::send) << j.err.c_str();
    EXPECT_EQ(j.op, wire::op_join);
    wire::membership_body m = body_of<wire::membership_body>(j);
    EXPECT_EQ(m.port, 4);
    EXPECT_EQ(m.vlan, 16);
    EXPECT_EQ(m.ago, 30u);
    // An IPv4 address fills the first four of the 16 bytes and leaves the other twelve zero.
    // Comparing all 16 also catches stray bytes after the address. No --source was given, so that
    // field must be zero throughout.
    const uint8_t client[16] = {10, 0, 0, 2}, none[16] = {};
    EXPECT_EQ(memcmp(m.client, client, 16), 0);
    EXPECT_EQ(memcmp(m.source, none, 16), 0);
    EXPECT_EQ(m.group[0], 0xff);

    cli::invocation s = parse({"--socket", "/run/s", "serve", "-v", "--state", "/var/lib/s", "--detach",
                               "--ready-fd", "3", "--exit-with-fd=4", "--pidfile", "/run/p", "--syslog"});
    ASSERT_EQ(s.what, cli::action::serve) << s.err.c_str();
    EXPECT_STREQ(s.socket, "/run/s");
    EXPECT_TRUE(s.serve.verbose && s.serve.detach && s.serve.syslog);
    EXPECT_STREQ(s.serve.state, "/var/lib/s");
    EXPECT_STREQ(s.serve.pidfile, "/run/p");
    // A log path and --syslog exclude each other, so with --syslog the path stays null.
    EXPECT_EQ(s.serve.log, nullptr);
    EXPECT_EQ(s.serve.ready_fd, 3);
    EXPECT_EQ(s.serve.lifeline, 4);

    cli::invocation d = parse({"dump", "--compact"});
    EXPECT_EQ(d.what, cli::action::dump);
    EXPECT_TRUE(d.compact);
    EXPECT_EQ(parse({"stats"}).what, cli::action::stats);
}

TEST(ServiceCli, HelpAndVersion)
{
    for (const char* v : {"-V", "--version"}) {
        cli::invocation inv = parse({v});
        EXPECT_EQ(inv.what, cli::action::exit);
        EXPECT_EQ(inv.status, 0);
        EXPECT_STREQ(inv.out.c_str(), "xpon_igmpd 1.0.0\n");
    }
    cli::invocation top = parse({"-h"});
    EXPECT_EQ(top.status, 0);
    for (const char* word : {"serve", "join", "leave", "counter", "onu-type", "dump", "stats", "--socket"})
        EXPECT_NE(std::string(top.out.c_str()).find(word), std::string::npos) << word;
    cli::invocation serve = parse({"serve", "--help"});
    EXPECT_EQ(serve.status, 0);
    EXPECT_NE(std::string(serve.out.c_str()).find("--exit-with-fd N"), std::string::npos) << serve.out.c_str();
    cli::invocation leave = parse({"leave", "-h"});
    // The help of a command must agree with what it accepts: leave refuses --ago as unknown, so
    // its help must not offer it.
    EXPECT_EQ(std::string(leave.out.c_str()).find("--ago"), std::string::npos) << leave.out.c_str();
    // No line of the help is wider than a terminal.
    for (const cli::invocation* h : {&top, &serve, &leave}) {
        std::string text = h->out.c_str();
        // The condition finds the next newline and the step moves just past it. For "ab\ncd\n" the
        // pairs of at and nl are 0 and 2, then 3 and 5, so both lengths are 2; the search from 6
        // finds nothing and ends the loop. The limit of 79 leaves the last column of an 80-column
        // terminal free.
        for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
            EXPECT_LE(nl - at, 79u) << text.substr(at, nl - at);
    }
}

} // namespace
