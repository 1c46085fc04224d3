// SPDX-License-Identifier: MIT
// igmpctl against a service of the test's own: golden text and JSON output
// (the JSON parsed back), refused input that sends nothing, failed requests
// named, help for every command.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <string>
#include <vector>

#include "service_harness.h"

namespace {

using namespace svc_test;
using json = nlohmann::json;

std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> w;
    std::stringstream ss(line);
    for (std::string t; ss >> t;)
        w.push_back(t);
    return w;
}

class IgmpctlTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.started()) << svc.log(); }

    result ctl(const std::string& line)
    {
        std::vector<std::string> argv = words(line);
        argv.insert(argv.begin(), SVC_IGMPCTL);
        return svc.run(argv);
    }

    // Runs a command that must succeed and print nothing.
    void change(const std::string& line)
    {
        result r = ctl(line);
        ASSERT_EQ(r.status, 0) << line << "\n" << r.err;
        ASSERT_EQ(r.out, "") << line;
    }

    uint64_t requests()
    {
        result r = svc.control({"stats"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out)["requests"].get<uint64_t>();
    }

    // Clients on ports 1-3, a configured port, a row delivered in parts, a
    // static row, VLANs, multicast VLANs and system settings.
    void populate()
    {
        for (const char* join : {"--port 1 --vlan 100 --group 239.1.1.1 --client 192.168.1.10",
                                 "--port 2 --vlan 100 --group 239.1.1.2 --source 10.0.0.1 --client 192.168.1.20",
                                 "--port 3 --vlan 200 --group ff0e::db8:1 --source 2001:db8::5 --client fe80::2"}) {
            std::vector<std::string> args = words(join);
            args.insert(args.begin(), "join");
            ASSERT_EQ(svc.control(args).status, 0) << join;
        }
        ASSERT_EQ(svc.control({"onu-type", "5"}).status, 0);
        change("port 1 set robustness 3 querier-ip-address 192.0.2.1 max-multicast-bandwidth 4000000000 "
               "upstream-igmp-tci 0xe064");
        change("acl 1 add dynamic key 5 source 192.0.2.1 dest-start 233.252.0.1 dest-end 233.252.0.9 "
               "imputed-bw 1000 attr-a 65535");
        change("acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::/96 preview-length 30 "
               "preview-repeat-time 60 preview-repeat-count 3 preview-reset-time 120");
        change("acl 1 add dynamic key 5 part 2 dest-start-prefix ff0e::db8:0:0");
        change("acl 1 add static key 9 source 10.0.0.1 dest-start 239.0.0.1 dest-end 239.0.0.255 imputed-bw 500");
        change("vlan 2 add 10");
        change("vlan 2 switch 20 30");
        change("vlan 2 switch 40 50");
        change("vlan 2 flag 1");
        change("mvlan add 300");
        change("mvlan add 301");
        change("system set xpon-mode epon forwarding-mode 2 group-number 7");
    }

    temp_dir dir;
    service svc{dir};
};

// The seconds since a join are the one thing that moves: the last column of
// a table with AGE, and "age" in JSON, are replaced by a mark.
std::string mask_age(const std::string& text)
{
    if (text.find("AGE\n") == std::string::npos)
        return text;
    return std::regex_replace(text, std::regex(" [0-9]+\n"), " <age>\n");
}

void mask_age(json& j)
{
    if (j.is_array())
        for (json& e : j)
            mask_age(e);
    else if (j.is_object() && j.contains("age")) {
        EXPECT_TRUE(j["age"].is_number_unsigned());
        j["age"] = "<age>";
    }
}

struct Golden {
    const char* command;
    const char* text;
};

const Golden text_goldens[] = {
    {"port 1 show", R"(SETTING                      VALUE
igmp-version                 3
igmp-function                0
immediate-leave              0
upstream-igmp-tci            57444
upstream-igmp-tag-control    0
downstream-igmp-tci          0
downstream-igmp-tag-control  0
upstream-igmp-rate           0
robustness                   3
unauthorized-join-behaviour  0
querier-ip-address           192.0.2.1
query-interval               125
query-max-response-time      100
last-member-query-interval   10
max-simultaneous-groups      0
max-multicast-bandwidth      4000000000
bandwidth-enforcement        0
tag-strip                    0
port-flag                    0
current-multicast-bandwidth  0
join-messages-counter        1
bandwidth-exceeded-counter   0
subscriptions                1
)"},
    {"port 1 subscriptions", R"(INDEX  GROUP      CLIENT
0      239.1.1.1  192.168.1.10
)"},
    {"port 4 subscriptions", "INDEX  GROUP  CLIENT\n"},
    {"system show", R"(SETTING             VALUE
igmp-flag           1
xpon-mode           epon
onu-type            5
forwarding-mode     2
group-number        7
fast-leave          0
fast-leave-ability  0x3f
)"},
    {"acl 1 show", R"(LIST     KEY  ATTR-A  ATTR-B  ATTR-C  SOURCE              DEST-START        DEST-END          IMPUTED-BW  PREVIEW
dynamic  5    65535   0       0       2001:db8::c000:201  ff0e::db8:e9fc:1  ff0e::db8:e9fc:9  1000        30/60/3/120
static   9    0       0       0       10.0.0.1            239.0.0.1         239.0.0.255       500         -
)"},
    {"acl 1 show static", R"(LIST    KEY  ATTR-A  ATTR-B  ATTR-C  SOURCE    DEST-START  DEST-END     IMPUTED-BW  PREVIEW
static  9    0       0       0       10.0.0.1  239.0.0.1   239.0.0.255  500         -
)"},
    {"vlan 2 show", R"(port 2 vlan-flag 1
POSITION  VID  SWITCH-VID
0         10   10
1         20   30
2         40   50
)"},
    {"vlan 2 pairs", R"(PAIR  VID  SWITCH-VID
0     20   30
1     40   50
)"},
    {"mvlan show", R"(POSITION  VID
0         300
1         301
)"},
    {"fwd show", R"(POSITION  KEY-A  KEY-B  VLAN  GROUP        SOURCE       CLIENT        AGE
0         1      0      100   239.1.1.1    0.0.0.0      192.168.1.10  <age>
1         2      0      100   239.1.1.2    10.0.0.1     192.168.1.20  <age>
2         3      0      200   ff0e::db8:1  2001:db8::5  fe80::2       <age>
)"},
    {"fwd groups", R"(GROUP        SOURCE       CLIENT        VLAN  AGE
239.1.1.1    0.0.0.0      192.168.1.10  100   <age>
239.1.1.2    10.0.0.1     192.168.1.20  100   <age>
ff0e::db8:1  2001:db8::5  fe80::2       200   <age>
)"},
    // The IPv4 form carries bytes 0-3 of every address, also of IPv6 ones.
    {"fwd groups ipv4", R"(GROUP       SOURCE       CLIENT        VLAN  AGE
239.1.1.1   0.0.0.0      192.168.1.10  100   <age>
239.1.1.2   10.0.0.1     192.168.1.20  100   <age>
255.14.0.0  32.1.13.184  254.128.0.0   200   <age>
)"},
    {"fwd mode", "FORWARDING-MODE\n2\n"},
    {"mvlan flag 1", "INDEX  FLAG\n1      0\n"},
};

TEST_F(IgmpctlTest, TextOutput)
{
    populate();
    for (const Golden& g : text_goldens) {
        SCOPED_TRACE(g.command);
        result r = ctl(g.command);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(mask_age(r.out), g.text);
    }
}

const Golden json_goldens[] = {
    {"port 2 show",
     R"([{"port":2,"igmp_version":3,"igmp_function":0,"immediate_leave":0,"upstream_igmp_tci":0,"upstream_igmp_tag_control":0,"downstream_igmp_tci":0,"downstream_igmp_tag_control":0,"upstream_igmp_rate":0,"robustness":2,"unauthorized_join_behaviour":0,"querier_ip_address":"0.0.0.0","query_interval":125,"query_max_response_time":100,"last_member_query_interval":10,"max_simultaneous_groups":0,"max_multicast_bandwidth":0,"bandwidth_enforcement":0,"tag_strip":0,"port_flag":0,"current_multicast_bandwidth":0,"join_messages_counter":1,"bandwidth_exceeded_counter":0,"subscriptions":1}])"},
    {"port 3 subscriptions", R"([{"port":3,"index":0,"group":"ff0e::db8:1","client":"fe80::2"}])"},
    {"system show",
     R"([{"igmp_flag":1,"xpon_mode":"epon","onu_type":5,"forwarding_mode":2,"group_number":7,"fast_leave":0,"fast_leave_ability":"0x3f"}])"},
    {"acl 1 show",
     R"([{"port":1,"list":"dynamic","row_key":5,"attr_a":65535,"attr_b":0,"attr_c":0,"source":"2001:db8::c000:201","dest_start":"ff0e::db8:e9fc:1","dest_end":"ff0e::db8:e9fc:9","imputed_bw":1000,"preview_length":30,"preview_repeat_time":60,"preview_repeat_count":3,"preview_reset_time":120},{"port":1,"list":"static","row_key":9,"attr_a":0,"attr_b":0,"attr_c":0,"source":"10.0.0.1","dest_start":"239.0.0.1","dest_end":"239.0.0.255","imputed_bw":500}])"},
    {"acl 2 show", "[]"},
    {"vlan 2 show",
     R"([{"port":2,"vlan_flag":1,"entries":[{"position":0,"vid":10,"switch_vid":10},{"position":1,"vid":20,"switch_vid":30},{"position":2,"vid":40,"switch_vid":50}]}])"},
    {"vlan 2 pairs", R"([{"port":2,"pair":0,"vid":20,"switch_vid":30},{"port":2,"pair":1,"vid":40,"switch_vid":50}])"},
    {"mvlan show", R"([{"position":0,"vid":300},{"position":1,"vid":301}])"},
    {"fwd show",
     R"([{"position":0,"key_a":1,"key_b":0,"vlan":100,"group":"239.1.1.1","source":"0.0.0.0","client":"192.168.1.10","age":"<age>"},{"position":1,"key_a":2,"key_b":0,"vlan":100,"group":"239.1.1.2","source":"10.0.0.1","client":"192.168.1.20","age":"<age>"},{"position":2,"key_a":3,"key_b":0,"vlan":200,"group":"ff0e::db8:1","source":"2001:db8::5","client":"fe80::2","age":"<age>"}])"},
    {"fwd groups ipv6",
     R"([{"group":"239.1.1.1","source":"0.0.0.0","client":"192.168.1.10","vlan":100,"age":"<age>"},{"group":"239.1.1.2","source":"10.0.0.1","client":"192.168.1.20","vlan":100,"age":"<age>"},{"group":"ff0e::db8:1","source":"2001:db8::5","client":"fe80::2","vlan":200,"age":"<age>"}])"},
};

TEST_F(IgmpctlTest, JsonOutputIsOneDocumentThatParsesBack)
{
    populate();
    for (const Golden& g : json_goldens) {
        SCOPED_TRACE(g.command);
        result r = ctl(std::string("-j ") + g.command);
        EXPECT_EQ(r.status, 0) << r.err;
        json doc = json::parse(r.out); // throws on anything but one document
        ASSERT_TRUE(doc.is_array());
        for (const json& e : doc)
            EXPECT_TRUE(e.is_object());
        mask_age(doc);
        EXPECT_EQ(doc, json::parse(g.text));
        EXPECT_EQ(r.out.back(), '\n');
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "not one line";
    }
}

TEST_F(IgmpctlTest, PrettyJsonIsIndented)
{
    ASSERT_EQ(svc.control({"join", "--port", "4", "--vlan", "9", "--group", "239.2.2.2", "--client", "10.9.9.9"})
                  .status,
              0);
    result r = ctl("-j -p fwd groups ipv4");
    EXPECT_EQ(r.status, 0) << r.err;
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
    doc[0]["age"] = "<age>";
    EXPECT_EQ(doc.dump(4) + "\n", std::regex_replace(r.out, std::regex("\"age\": [0-9]+"), "\"age\": \"<age>\""));
    EXPECT_EQ(doc[0]["group"], "239.2.2.2");
}

TEST_F(IgmpctlTest, AgesFollowTheJoins)
{
    ASSERT_EQ(svc.control({"join", "--port", "1", "--vlan", "1", "--group", "239.0.0.1", "--client", "10.0.0.1"}).status, 0);
    ASSERT_EQ(svc.control({"join", "--port", "1", "--vlan", "1", "--group", "239.0.0.2", "--client", "10.0.0.1",
                           "--ago", "30"})
                  .status,
              0);
    json doc = json::parse(ctl("-j fwd groups").out);
    ASSERT_EQ(doc.size(), 2u);
    uint32_t recent = doc[0]["age"], older = doc[1]["age"];
    EXPECT_GE(older, recent);
    EXPECT_LE(older - recent, 30u); // 30 unless the machine is younger than 30 seconds
}

TEST_F(IgmpctlTest, ChangesReachTheModule)
{
    change("port 4 set immediate-leave 1 bandwidth-enforcement 255 tag-strip -3 port-flag 0x7fffffff");
    change("system set fast-leave on igmp-flag 0 xpon-mode gpon");
    change("system clear-hw-entries");
    change("system clear-hw-drop-entries 4");
    change("fwd add group 239.5.5.5 source 10.1.1.1 vlan 55 key-a 4294967295 key-b 7");
    change("mvlan flag 2 9");
    result d = svc.control({"dump"});
    json s = json::parse(d.out);
    EXPECT_EQ(s["ports"][3]["params"]["immediate_leave"], 1);
    EXPECT_EQ(s["ports"][3]["params"]["bandwidth_enforcement"], 255);
    EXPECT_EQ(s["ports"][3]["params"]["tag_strip"], -3);
    EXPECT_EQ(s["ports"][3]["params"]["port_flag"], 2147483647);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(s["ports"][p]["params"]["immediate_leave"], 1) << "fast leave reaches every user port";
    EXPECT_EQ(s["system"]["igmp_flag"], 0);
    EXPECT_EQ(s["system"]["xpon_mode"], 1);
    EXPECT_EQ(s["system"]["hw_clears"], 1);
    EXPECT_EQ(s["system"]["hw_drop_last"], 4);
    EXPECT_EQ(s["ports"][1]["mulvlan_flag"], 9);
    ASSERT_EQ(s["forwarding"].size(), 1u);
    EXPECT_EQ(s["forwarding"][0]["key_a"], 4294967295u);
    EXPECT_EQ(s["forwarding"][0]["key_b"], 7);
    EXPECT_EQ(s["forwarding"][0]["vlan"], 55);

    change("fwd del group 239.5.5.5 source 10.1.1.1 vlan 55 key-a 4294967295 key-b 7");
    change("acl 3 add static key 1 source 10.0.0.1");
    change("acl 3 del static 1");
    change("acl 3 add dynamic key 2");
    change("acl 3 clear dynamic");
    change("vlan 3 add 7");
    change("vlan 3 del 7");
    change("mvlan add 301");
    change("mvlan del 301");
    s = json::parse(svc.control({"dump"}).out);
    EXPECT_TRUE(s["forwarding"].empty());
    EXPECT_TRUE(s["ports"][2]["static_acl"].empty());
    EXPECT_TRUE(s["ports"][2]["dynamic_acl"].empty());
    EXPECT_TRUE(s["ports"][2]["vlans"].empty());
}

struct BadInput {
    const char* command;
    const char* message; // the whole of standard error
};

const BadInput bad_inputs[] = {
    {"port 1 set robustness 300", "igmpctl: robustness: 300 is out of range 0-255\n"},
    {"port 1 set robustness -1", "igmpctl: robustness: -1 is out of range 0-255\n"},
    {"port 1 set query-interval 4294967296", "igmpctl: query-interval: 4294967296 is out of range 0-4294967295\n"},
    {"port 1 set upstream-igmp-tci 0x10000", "igmpctl: upstream-igmp-tci: 0x10000 is out of range 0-65535\n"},
    {"port 1 set tag-strip 2147483648", "igmpctl: tag-strip: 2147483648 is out of range -2147483648-2147483647\n"},
    {"port 1 set robustness 2 query-interval 12x", "igmpctl: query-interval: '12x' is not a number\n"},
    {"port 1 set robustness", "igmpctl: port set: 'robustness' has no value\n"},
    {"port 1 set join-messages-counter 5", "igmpctl: join-messages-counter is read only\n"},
    {"port 1 set querier-ip-address 300.1.1.1", "igmpctl: querier-ip-address: '300.1.1.1' is not an IPv4 address\n"},
    {"port 0 show", "igmpctl: port: 0 is out of range 1-65535\n"},
    {"port 65536 subscriptions", "igmpctl: port: 65536 is out of range 1-65535\n"},
    {"port one show", "igmpctl: port: 'one' is not a number\n"},
    {"system set onu-type 1", "igmpctl: onu-type is read only\n"},
    {"system set xpon-mode fddi", "igmpctl: xpon-mode: 'fddi' is not a number\n"},
    {"system set fast-leave 256", "igmpctl: fast-leave: 256 is out of range 0-255\n"},
    {"acl 1 show both", "igmpctl: 'both' is not a list: dynamic or static\n"},
    {"acl 1 add dynamic source 10.0.0.1", "igmpctl: acl add: the row key is missing (key N)\n"},
    {"acl 1 add dynamic key 65536", "igmpctl: key: 65536 is out of range 0-65535\n"},
    {"acl 1 add dynamic key 5 key 6", "igmpctl: key given twice\n"},
    {"acl 1 add dynamic key 5 part 3", "igmpctl: part: 3 is out of range 0-2\n"},
    {"acl 1 add dynamic key 5 source 999.1.1.1", "igmpctl: source: '999.1.1.1' is not an IPv4 or IPv6 address\n"},
    {"acl 1 add dynamic key 5 attr-b 70000", "igmpctl: attr-b: 70000 is out of range 0-65535\n"},
    {"acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::1",
     "igmpctl: source-prefix: '2001:db8::1' has bits beyond the 96-bit prefix\n"},
    {"acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::/64",
     "igmpctl: source-prefix: '2001:db8::/64': the prefix is 96 bits long (/96)\n"},
    {"acl 1 add dynamic key 5 part 2 dest-start-prefix 10.0.0.0",
     "igmpctl: dest-start-prefix: '10.0.0.0' is not an IPv6 prefix\n"},
    {"acl 1 add dynamic key 5 part 1 source 10.0.0.1",
     "igmpctl: 'source' is not a field of a dynamic row part 1; fields: key, part, source-prefix, preview-length, "
     "preview-repeat-time, preview-repeat-count, preview-reset-time\n"},
    {"acl 1 add static key 5 part 1", "igmpctl: a static row is written whole: part 0 only\n"},
    {"acl 1 del dynamic -1", "igmpctl: key: -1 is out of range 0-65535\n"},
    {"vlan 1 add 4096", "igmpctl: VLAN id: 4096 is out of range 0-4095\n"},
    {"vlan 1 switch 10 -1", "igmpctl: VLAN id: -1 is out of range 0-4095\n"},
    {"mvlan add 5000", "igmpctl: VLAN id: 5000 is out of range 0-4095\n"},
    {"fwd add source 10.0.0.1", "igmpctl: fwd: the group is missing (group ADDRESS)\n"},
    {"fwd add group 239.1.1.1 port 1",
     "igmpctl: 'port' is not a field of a forwarding entry; fields: key-a, key-b, vlan, group, source\n"},
    {"fwd groups ipv5", "igmpctl: 'ipv5' is not a form of the list: ipv4 or ipv6\n"},
    {"frobnicate", "igmpctl: A subcommand is required\nRun with --help for more information.\n"},
    {"port 1 show extra", "igmpctl: The following argument was not expected: extra\n"
                          "Run with --help for more information.\n"},
    {"port 1", "igmpctl: A subcommand is required\nRun with --help for more information.\n"},
    {"", "igmpctl: A subcommand is required\nRun with --help for more information.\n"},
};

TEST_F(IgmpctlTest, BadInputIsRefusedAndSendsNothing)
{
    for (const BadInput& c : bad_inputs) {
        SCOPED_TRACE(c.command);
        uint64_t before = requests();
        result r = ctl(c.command);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(requests(), before) << "a refused command sent a request";
    }
}

TEST_F(IgmpctlTest, FailedRequestsAreNamed)
{
    const BadInput cases[] = {
        {"port 9 show", "igmpctl: reading igmp-version of port 9 failed (igmp_get_val: ioctl err)\n"},
        {"port 9 set robustness 2", "igmpctl: setting robustness of port 9 failed (igmp_set_val: ioctl err)\n"},
        {"system set xpon-mode 3", "igmpctl: setting xpon-mode failed (igmp_set_val: ioctl err)\n"},
        {"acl 1 add dynamic key 6 part 1 source-prefix 2001:db8::",
         "igmpctl: writing dynamic row 6 part 1 of port 1 failed (no stored row with key 6 to merge into)\n"},
        {"acl 5 clear static", "igmpctl: clearing the static rows of port 5 failed (igmp_set_val: ioctl err)\n"},
        {"vlan 1 del 77", "igmpctl: deleting VLAN 77 of port 1 failed (igmp_set_val: ioctl err)\n"},
        {"fwd del group 239.9.9.9", "igmpctl: deleting the forwarding entry failed (igmp_set_val: ioctl err)\n"},
    };
    for (const BadInput& c : cases) {
        SCOPED_TRACE(c.command);
        result r = ctl(c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(IgmpctlTest, WithoutAServiceTheFailureIsNamed)
{
    result r = run(dir, {SVC_IGMPCTL, "port", "1", "show"}, dir.file("absent.sock"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot reach the module service"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("igmpctl: reading igmp-version of port 1 failed (igmp_get_val: ioctl err)"),
              std::string::npos)
        << r.err;
}

TEST_F(IgmpctlTest, HelpForEveryCommandAndVersion)
{
    const char* commands[] = {"",
                              "port 1",
                              "port 1 show",
                              "port 1 set",
                              "port 1 subscriptions",
                              "system",
                              "system show",
                              "system set",
                              "system clear-hw-entries",
                              "system clear-hw-drop-entries",
                              "acl 1",
                              "acl 1 show",
                              "acl 1 add",
                              "acl 1 del",
                              "acl 1 clear",
                              "vlan 1",
                              "vlan 1 show",
                              "vlan 1 pairs",
                              "vlan 1 add",
                              "vlan 1 del",
                              "vlan 1 clear",
                              "vlan 1 switch",
                              "vlan 1 flag",
                              "mvlan",
                              "mvlan show",
                              "mvlan add",
                              "mvlan del",
                              "mvlan clear",
                              "mvlan flag",
                              "fwd",
                              "fwd show",
                              "fwd add",
                              "fwd del",
                              "fwd clear",
                              "fwd mode",
                              "fwd groups"};
    uint64_t before = requests();
    for (const char* c : commands) {
        SCOPED_TRACE(c);
        result r = ctl(std::string(c) + " --help");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Usage: "), std::string::npos) << r.out;
    }
    EXPECT_NE(ctl("port 1 set --help").out.find("max-multicast-bandwidth"), std::string::npos);
    result v = ctl("--version");
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "igmpctl 1.0.0\n");
    EXPECT_EQ(requests(), before);
}

} // namespace
