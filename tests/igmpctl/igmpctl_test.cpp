// SPDX-License-Identifier: MIT
// igmpctl against a service of the test's own: golden text and JSON output
// (the JSON parsed back), the grammar, batches, refused input that sends
// nothing, failed requests named with their reason, the schema shared with
// the service's dump and written down in docs/json.md.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <regex>
#include <set>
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

void write_file(const std::string& path, const std::string& text)
{
    std::ofstream f(path, std::ios::binary);
    f << text;
}

struct Case {
    const char* command;
    int status;
    const char* err; // the whole of standard error
    const char* out; // a part of standard output ("" for none at all)
};

class IgmpctlTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(svc.started()) << svc.log(); }

    result ctl(const std::string& line)
    {
        std::vector<std::string> argv = words(line);
        argv.insert(argv.begin(), SVC_IGMPCTL);
        return svc.run(argv);
    }

    // igmpctl with more in its environment.
    result ctl_env(const std::string& line, const std::string& var)
    {
        std::vector<std::string> argv = words(line);
        argv.insert(argv.begin(), SVC_IGMPCTL);
        std::vector<std::string> env = client_env(svc.socket(), true);
        env.push_back(var);
        std::string out = dir.file("env.out"), err = dir.file("env.err");
        result r;
        r.status = wait_status(spawn(command(argv, true), env, out, err));
        r.out = read_file(out);
        r.err = read_file(err);
        return r;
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

    // A case of a table: its status, its messages, its output, and no
    // request sent when it is refused.
    void check(const Case& c)
    {
        SCOPED_TRACE(c.command);
        uint64_t before = requests();
        result r = ctl(c.command);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        if (c.out[0] == '\0') {
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
        }
        if (c.status == 2) {
            EXPECT_EQ(requests(), before) << "a refused command sent a request";
        }
    }

    json dump()
    {
        result r = svc.control({"dump"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }

    void join(const std::string& args)
    {
        std::vector<std::string> a = words(args);
        a.insert(a.begin(), "join");
        ASSERT_EQ(svc.control(a).status, 0) << args;
    }

    // Clients on ports 1-3, a configured port, a row delivered in parts, a
    // static row, VLANs, multicast VLANs and system settings.
    void populate()
    {
        join("--port 1 --vlan 100 --group 239.1.1.1 --client 192.168.1.10");
        join("--port 2 --vlan 100 --group 239.1.1.2 --source 10.0.0.1 --client 192.168.1.20");
        join("--port 3 --vlan 200 --group ff0e::db8:1 --source 2001:db8::5 --client fe80::2");
        ASSERT_EQ(svc.control({"onu-type", "5"}).status, 0);
        change("port 1 set robustness 3 querier-ip-address 192.0.2.1 max-multicast-bandwidth 4000000000 "
               "upstream-igmp-tci 0xe064 immediate-leave on vlan-flag 1");
        change("acl 1 add dynamic key 5 source 192.0.2.1 dest-start 233.252.0.1 dest-end 233.252.0.9 "
               "imputed-bw 1000 attr-a 65535");
        change("acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::/96 preview-length 30 "
               "preview-repeat-time 60 preview-repeat-count 3 preview-reset-time 120");
        change("acl 1 add dynamic key 5 part 2 dest-start-prefix ff0e::db8:0:0");
        change("acl 1 add static key 9 source 10.0.0.1 dest-start 239.0.0.1 dest-end 239.0.0.255 imputed-bw 500");
        change("vlan 2 add vid 10");
        change("vlan 2 switch vid 20 switch-vid 30");
        change("vlan 2 switch vid 40 switch-vid 50");
        change("port 2 set vlan-flag on");
        change("mvlan add vid 300");
        change("mvlan add vid 301");
        change("mvlan set index 2 flag 9");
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
    {"port 1 show", R"(port                         1
igmp-version                 3
igmp-function                0
immediate-leave              on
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
bandwidth-enforcement        off
tag-strip                    off
port-flag                    0
vlan-flag                    on
current-multicast-bandwidth  0
join-messages-counter        1
bandwidth-exceeded-counter   0
subscriptions                1
)"},
    // Every port: a column each.
    {"-ports 1,3-4 port", R"(port                         1           3        4
igmp-version                 3           3        3
igmp-function                0           0        0
immediate-leave              on          off      off
upstream-igmp-tci            57444       0        0
upstream-igmp-tag-control    0           0        0
downstream-igmp-tci          0           0        0
downstream-igmp-tag-control  0           0        0
upstream-igmp-rate           0           0        0
robustness                   3           2        2
unauthorized-join-behaviour  0           0        0
querier-ip-address           192.0.2.1   0.0.0.0  0.0.0.0
query-interval               125         125      125
query-max-response-time      100         100      100
last-member-query-interval   10          10       10
max-simultaneous-groups      0           0        0
max-multicast-bandwidth      4000000000  0        0
bandwidth-enforcement        off         off      off
tag-strip                    off         off      off
port-flag                    0           0        0
vlan-flag                    on          off      off
current-multicast-bandwidth  0           0        0
join-messages-counter        1           1        0
bandwidth-exceeded-counter   0           0        0
subscriptions                1           1        0
)"},
    {"port subscriptions", R"(PORT  POSITION  GROUP        CLIENT
1     0         239.1.1.1    192.168.1.10
2     0         239.1.1.2    192.168.1.20
3     0         ff0e::db8:1  fe80::2
)"},
    // An empty table prints nothing, as bridge(8) does.
    {"port 4 subscriptions", ""},
    {"system show", R"(igmp-flag           on
xpon-mode           epon
onu-type            5
forwarding-mode     2
group-number        7
fast-leave          on
fast-leave-ability  63
)"},
    {"acl 1 show",
     R"(PORT  LIST     KEY  ATTR-A  ATTR-B  ATTR-C  SOURCE              DEST-START        DEST-END          IMPUTED-BW  PREVIEW-LENGTH  PREVIEW-REPEAT-TIME  PREVIEW-REPEAT-COUNT  PREVIEW-RESET-TIME
1     dynamic  5    65535   0       0       2001:db8::c000:201  ff0e::db8:e9fc:1  ff0e::db8:e9fc:9  1000        30              60                   3                     120
1     static   9    0       0       0       10.0.0.1            239.0.0.1         239.0.0.255       500         -               -                    -                     -
)"},
    {"acl show static",
     R"(PORT  LIST    KEY  ATTR-A  ATTR-B  ATTR-C  SOURCE    DEST-START  DEST-END     IMPUTED-BW  PREVIEW-LENGTH  PREVIEW-REPEAT-TIME  PREVIEW-REPEAT-COUNT  PREVIEW-RESET-TIME
1     static  9    0       0       0       10.0.0.1  239.0.0.1   239.0.0.255  500         -               -                    -                     -
)"},
    {"vlan 2 show", R"(PORT  POSITION  VID  SWITCH-VID
2     0         10   10
2     1         20   30
2     2         40   50
)"},
    {"vlan pairs", R"(PORT  PAIR  VID  SWITCH-VID
2     0     20   30
2     1     40   50
)"},
    {"mvlan show", R"(POSITION  VID
0         300
1         301
)"},
    {"mvlan flag", R"(INDEX  FLAG
1      off
2      9
3      off
4      off
)"},
    // The port of an entry is its key-a word.
    {"fwd show", R"(POSITION  PORT  KEY-A  KEY-B  VLAN  GROUP        SOURCE       CLIENT        AGE
0         1     1      0      100   239.1.1.1    -            192.168.1.10  <age>
1         2     2      0      100   239.1.1.2    10.0.0.1     192.168.1.20  <age>
2         3     3      0      200   ff0e::db8:1  2001:db8::5  fe80::2       <age>
)"},
    {"fwd groups", R"(PORT  GROUP        SOURCE       CLIENT        VLAN  AGE
1     239.1.1.1    -            192.168.1.10  100   <age>
2     239.1.1.2    10.0.0.1     192.168.1.20  100   <age>
3     ff0e::db8:1  2001:db8::5  fe80::2       200   <age>
)"},
    // The IPv4 form carries bytes 0-3 of every address, also of IPv6 ones.
    {"fwd groups ipv4", R"(PORT  GROUP       SOURCE       CLIENT        VLAN  AGE
1     239.1.1.1   -            192.168.1.10  100   <age>
2     239.1.1.2   10.0.0.1     192.168.1.20  100   <age>
3     255.14.0.0  32.1.13.184  254.128.0.0   200   <age>
)"},
    {"fwd mode", "forwarding-mode  2\n"},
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
     R"([{"port":2,"igmp_version":3,"igmp_function":0,"immediate_leave":false,"upstream_igmp_tci":0,"upstream_igmp_tag_control":0,"downstream_igmp_tci":0,"downstream_igmp_tag_control":0,"upstream_igmp_rate":0,"robustness":2,"unauthorized_join_behaviour":0,"querier_ip_address":"0.0.0.0","query_interval":125,"query_max_response_time":100,"last_member_query_interval":10,"max_simultaneous_groups":0,"max_multicast_bandwidth":0,"bandwidth_enforcement":false,"tag_strip":false,"port_flag":0,"vlan_flag":true,"current_multicast_bandwidth":0,"join_messages_counter":1,"bandwidth_exceeded_counter":0,"subscriptions":1}])"},
    {"port 3 subscriptions", R"([{"port":3,"position":0,"group":"ff0e::db8:1","client":"fe80::2"}])"},
    {"system show",
     R"([{"igmp_flag":true,"xpon_mode":"epon","onu_type":5,"forwarding_mode":2,"group_number":7,"fast_leave":true,"fast_leave_ability":63}])"},
    {"acl 1 show",
     R"([{"port":1,"list":"dynamic","key":5,"attr_a":65535,"attr_b":0,"attr_c":0,"source":"2001:db8::c000:201","dest_start":"ff0e::db8:e9fc:1","dest_end":"ff0e::db8:e9fc:9","imputed_bw":1000,"preview_length":30,"preview_repeat_time":60,"preview_repeat_count":3,"preview_reset_time":120},{"port":1,"list":"static","key":9,"attr_a":0,"attr_b":0,"attr_c":0,"source":"10.0.0.1","dest_start":"239.0.0.1","dest_end":"239.0.0.255","imputed_bw":500}])"},
    {"acl 2 show", "[]"},
    {"vlan 2 show",
     R"([{"port":2,"position":0,"vid":10,"switch_vid":10},{"port":2,"position":1,"vid":20,"switch_vid":30},{"port":2,"position":2,"vid":40,"switch_vid":50}])"},
    {"vlan 2 pairs", R"([{"port":2,"pair":0,"vid":20,"switch_vid":30},{"port":2,"pair":1,"vid":40,"switch_vid":50}])"},
    {"mvlan show", R"([{"position":0,"vid":300},{"position":1,"vid":301}])"},
    // A flag is a boolean where the text says on or off, else a number.
    {"mvlan flag index 2", R"([{"index":2,"flag":9}])"},
    {"mvlan flag index 1", R"([{"index":1,"flag":false}])"},
    {"fwd show",
     R"([{"position":0,"port":1,"key_a":1,"key_b":0,"vlan":100,"group":"239.1.1.1","client":"192.168.1.10","age":"<age>"},{"position":1,"port":2,"key_a":2,"key_b":0,"vlan":100,"group":"239.1.1.2","source":"10.0.0.1","client":"192.168.1.20","age":"<age>"},{"position":2,"port":3,"key_a":3,"key_b":0,"vlan":200,"group":"ff0e::db8:1","source":"2001:db8::5","client":"fe80::2","age":"<age>"}])"},
    {"fwd groups ipv6",
     R"([{"port":1,"group":"239.1.1.1","client":"192.168.1.10","vlan":100,"age":"<age>"},{"port":2,"group":"239.1.1.2","source":"10.0.0.1","client":"192.168.1.20","vlan":100,"age":"<age>"},{"port":3,"group":"ff0e::db8:1","source":"2001:db8::5","client":"fe80::2","vlan":200,"age":"<age>"}])"},
    {"fwd mode", R"([{"forwarding_mode":2}])"},
};

TEST_F(IgmpctlTest, JsonOutputIsOneDocumentThatParsesBack)
{
    populate();
    for (const Golden& g : json_goldens) {
        SCOPED_TRACE(g.command);
        result r = ctl(std::string("-json ") + g.command);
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
    join("--port 4 --vlan 9 --group 239.2.2.2 --source 10.3.3.3 --client 10.9.9.9");
    for (const char* c : {"-j -p fwd groups ipv4", "-j -pretty acl 4", "-json -p port 4"}) {
        SCOPED_TRACE(c);
        result r = ctl(c);
        EXPECT_EQ(r.status, 0) << r.err;
        nlohmann::ordered_json doc = nlohmann::ordered_json::parse(r.out);
        std::string out = std::regex_replace(r.out, std::regex("\"age\": [0-9]+"), "\"age\": \"<age>\"");
        if (doc.size() != 0 && doc[0].contains("age"))
            doc[0]["age"] = "<age>";
        EXPECT_EQ(doc.dump(4) + "\n", out);
    }
}

TEST_F(IgmpctlTest, AgesFollowTheJoins)
{
    join("--port 1 --vlan 1 --group 239.0.0.1 --client 10.0.0.1");
    join("--port 1 --vlan 1 --group 239.0.0.2 --client 10.0.0.1 --ago 30");
    json doc = json::parse(ctl("-j fwd groups").out);
    ASSERT_EQ(doc.size(), 2u);
    uint32_t recent = doc[0]["age"], older = doc[1]["age"];
    EXPECT_GE(older, recent);
    // 30 unless the machine is younger than 30 seconds, and one more when the
    // uptime clock ticks between the reads of the two rows (slow emulators)
    EXPECT_LE(older - recent, 31u);
}

TEST_F(IgmpctlTest, ChangesReachTheModule)
{
    change("port 4 set immediate-leave on bandwidth-enforcement 255 tag-strip -3 port-flag 0x7fffffff");
    change("system set fast-leave on igmp-flag off xpon-mode gpon debug 3 downstream-bandwidth-control on "
           "care-version 1");
    change("system clear-hw-entries");
    change("system clear-hw-drop-entries value 4");
    change("fwd add group 239.5.5.5 source 10.1.1.1 vlan 55 key-a 4294967295 key-b 7");
    change("fwd set forwarding-mode 3");
    change("mvlan set index 2 flag on");
    json s = dump();
    EXPECT_EQ(s["ports"][3]["immediate_leave"], true);
    EXPECT_EQ(s["ports"][3]["bandwidth_enforcement"], 255);
    EXPECT_EQ(s["ports"][3]["tag_strip"], -3);
    EXPECT_EQ(s["ports"][3]["port_flag"], 2147483647);
    for (int p = 0; p < 3; p++)
        EXPECT_EQ(s["ports"][p]["immediate_leave"], true) << "fast leave reaches every user port";
    EXPECT_EQ(s["system"]["igmp_flag"], false);
    EXPECT_EQ(s["system"]["xpon_mode"], "gpon");
    EXPECT_EQ(s["system"]["debug"], 3);
    EXPECT_EQ(s["system"]["downstream_bandwidth_control"], true);
    EXPECT_EQ(s["system"]["care_version"], true);
    EXPECT_EQ(s["system"]["forwarding_mode"], 3);
    EXPECT_EQ(s["hardware"]["clear_hw_entries"], 1);
    EXPECT_EQ(s["hardware"]["last_drop_value"], 4);
    EXPECT_EQ(s["multicast_vlan_flags"][1], json::parse(R"({"index":2,"flag":true})"));
    ASSERT_EQ(s["forwarding"].size(), 1u);
    EXPECT_EQ(s["forwarding"][0]["key_a"], 4294967295u);
    EXPECT_EQ(s["forwarding"][0]["key_b"], 7);
    EXPECT_EQ(s["forwarding"][0]["vlan"], 55);

    change("fwd del group 239.5.5.5 source 10.1.1.1 vlan 55 key-a 4294967295 key-b 7");
    change("acl 3 add static key 1 source 10.0.0.1");
    change("acl 3 del static key 1");
    change("acl 3 add dynamic key 2");
    change("acl 3 clear dynamic");
    change("vlan 3 add vid 7");
    change("vlan 3 del vid 7");
    change("vlan 4 add vid 8");
    change("vlan 4 clear");
    change("mvlan add vid 301");
    change("mvlan del vid 301");
    change("mvlan add vid 302");
    change("mvlan clear");
    change("fwd add group 239.6.6.6");
    change("fwd clear");
    s = dump();
    EXPECT_TRUE(s["forwarding"].empty());
    EXPECT_TRUE(s["acl"].empty());
    EXPECT_TRUE(s["vlans"].empty());
    EXPECT_TRUE(s["multicast_vlans"].empty());
}

// The grammar: one form everywhere, names by unique prefix, show by
// default and for an ambiguous prefix that it answers, help at every level.
const Case grammar[] = {
    {"p 1 se rob 4", 0, "", ""},
    {"port 1 set immediate-leave on", 0, "", ""},
    {"p 1 s", 0, "", "robustness                   4\n"},
    {"port 1", 0, "", "robustness                   4\n"},
    // Every port; a column each, as wide as its widest value.
    {"port show", 0, "", "querier-ip-address           0.0.0.0  0.0.0.0  0.0.0.0  0.0.0.0\n"},
    {"port all show", 0, "", "querier-ip-address           0.0.0.0  0.0.0.0  0.0.0.0  0.0.0.0\n"},
    {"-ports 3 port", 0, "", "port                         3\n"},
    {"-po 2-3 port", 0, "", "querier-ip-address           0.0.0.0  0.0.0.0\n"},
    {"fwd", 0, "", ""},
    {"mvlan s", 0, "", ""},
    {"sys", 0, "", "xpon-mode           gpon\n"},
    {"acl 1 cl dyn", 0, "", ""},
    {"-j sys", 0, "", "\"xpon_mode\":\"gpon\""},
    {"-json -pretty fwd mode", 0, "", "[\n    {\n        \"forwarding_mode\": 0\n    }\n]\n"},
    {"help", 0, "", "Usage: igmpctl [OPTIONS] OBJECT [ID]"},
    {"-h", 0, "", "Usage: igmpctl [OPTIONS] OBJECT [ID]"},
    {"port help", 0, "", "Usage: igmpctl port [ID] [show]"},
    {"port 1 help", 0, "", "igmpctl port ID set NAME VALUE..."},
    {"port 1 set help", 0, "", "    robustness                    0-255"},
    {"system help", 0, "", "clear-hw-drop-entries [value N]"},
    {"acl help", 0, "", "source-prefix"},
    {"acl 1 add help", 0, "", "dest-end-prefix"},
    {"vlan help", 0, "", "switch vid VID switch-vid VID"},
    {"mvlan help", 0, "", "set index N flag VALUE"},
    {"fwd help", 0, "", "groups [ipv4|ipv6]"},
    {"fwd add help", 0, "", "key-a"},
    {"-V", 0, "", "igmpctl 1.0.0\n"},
    {"-Version", 0, "", "igmpctl 1.0.0\n"},
    {"--version", 0, "", "igmpctl 1.0.0\n"},
    {"bogus", 2, "igmpctl: Object \"bogus\" is unknown, try \"igmpctl help\".\n", ""},
    {"port 1 bogus", 2, "igmpctl: Command \"bogus\" is unknown, try \"igmpctl port help\".\n", ""},
    {"fwd bogus", 2, "igmpctl: Command \"bogus\" is unknown, try \"igmpctl fwd help\".\n", ""},
    {"system c", 2, "igmpctl: Command \"c\" is ambiguous: clear-hw-entries, clear-hw-drop-entries.\n", ""},
    {"port 1 set q 1", 2,
     "igmpctl: Setting \"q\" is ambiguous: querier-ip-address, query-interval, query-max-response-time.\n", ""},
    // An ambiguous prefix reaches show, never set.
    {"mvlan s index 1 flag on", 2, "igmpctl: Argument \"index\" is unknown, try \"igmpctl mvlan help\".\n", ""},
    {"fwd s forwarding-mode 1", 2, "igmpctl: Field \"forwarding-mode\" is unknown, try \"igmpctl fwd help\".\n", ""},
    {"port 1 show extra", 2, "igmpctl: Argument \"extra\" is unknown, try \"igmpctl port help\".\n", ""},
    {"port set robustness 3", 2, "igmpctl: Command \"set\" needs a port: igmpctl port ID set NAME VALUE...\n", ""},
    {"acl add dynamic key 1", 2,
     "igmpctl: Command \"add\" needs a port: igmpctl acl ID add dynamic|static key N [part 0|1|2] FIELD VALUE...\n",
     ""},
    {"port 1 set", 2, "igmpctl: Nothing to set, try \"igmpctl port help\".\n", ""},
    {"-x port", 2, "igmpctl: Option \"-x\" is unknown, try \"igmpctl help\".\n", ""},
    {"-batch", 2, "igmpctl: Option \"-batch\" needs a value, try \"igmpctl help\".\n", ""},
    // The option at fault is named, also among others in one word; -V and
    // -h take no letters after them but options.
    {"-jqn port 1", 2, "igmpctl: Option \"-q\" in \"-jqn\" is unknown, try \"igmpctl help\".\n", ""},
    {"-Vx", 2, "igmpctl: Option \"-x\" in \"-Vx\" is unknown, try \"igmpctl help\".\n", ""},
    {"-h2", 2, "igmpctl: Option \"-2\" in \"-h2\" is unknown, try \"igmpctl help\".\n", ""},
    {"-jb", 2, "igmpctl: Option \"-b\" in \"-jb\" needs a value, try \"igmpctl help\".\n", ""},
    {"--bogus port", 2, "igmpctl: Option \"--bogus\" is unknown, try \"igmpctl help\".\n", ""},
    {"-ports", 2, "igmpctl: Option \"-ports\" needs a value, try \"igmpctl help\".\n", ""},
    {"-jV", 0, "", "igmpctl 1.0.0\n"},
    {"-ports 0 port", 2, "igmpctl: port: 0 is out of range 1-65535\n", ""},
    {"-ports 4-2 port", 2, "igmpctl: -ports: 4-2 is an empty range\n", ""},
    {"-ports 3-2 port", 2, "igmpctl: -ports: 3-2 is an empty range\n", ""}, // one below is empty too
    {"-ports 1,,2 port", 2, "igmpctl: -ports: '1,,2' is not a list of ports (1,2,5-8)\n", ""},
    {"-j help extra", 2, "igmpctl: Object \"extra\" is unknown, try \"igmpctl help\".\n", ""},
    {"help port extra", 2, "igmpctl: Command \"extra\" is unknown, try \"igmpctl port help\".\n", ""},
    {"help port set more", 2, "igmpctl: Argument \"more\" is unknown, try \"igmpctl port help\".\n", ""},
    // help OBJECT [COMMAND], as ip(8) takes it.
    {"help port", 0, "", "Usage: igmpctl port [ID] [show]\n"},
    {"help acl add", 0, "", "Usage: igmpctl acl ID add dynamic|static key N"},
    // The names that show takes stand for show (its usage: acl [ID] [show] [dynamic|static]).
    {"acl 2 static", 0, "", ""},
    {"acl 2 dyn", 0, "", ""},
    {"fwd group 239.1.1.1", 0, "", ""},
    // The help's columns fit their values, ranges read as ranges.
    {"port 1 set help", 0, "", "    tag-strip                     on|off|INT32 tag stripping\n"},
    {"port 1 set help", 0, "", "    robustness                    0-255        IGMP robustness variable"},
    {"vlan 1 switch help", 0, "", "    vid                           0-4095 VLAN id\n"},
    {"fwd group 239.1.1.1 vlan 1", 0, "", ""},
    {"fwd gr", 0, "", ""},
};

TEST_F(IgmpctlTest, Grammar)
{
    for (const Case& c : grammar)
        check(c);
    result usage = ctl("");
    EXPECT_EQ(usage.status, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_NE(usage.err.find("Usage: igmpctl"), std::string::npos);
}

TEST_F(IgmpctlTest, PortsFromTheEnvironment)
{
    result r = ctl_env("vlan", "XPON_IGMP_PORTS=2,4");
    EXPECT_EQ(r.status, 0) << r.err;
    change("vlan 4 add vid 44");
    change("vlan 3 add vid 33");
    r = ctl_env("-j vlan", "XPON_IGMP_PORTS=2,4");
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"port":4,"position":0,"vid":44,"switch_vid":44}])"));
    // -ports wins over the environment.
    r = ctl_env("-j -ports 3 vlan", "XPON_IGMP_PORTS=2,4");
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"port":3,"position":0,"vid":33,"switch_vid":33}])"));
    r = ctl_env("vlan", "XPON_IGMP_PORTS=x");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: port: 'x' is not a number\n");
}

const Case bad_values[] = {
    {"port 1 set robustness 300", 2, "igmpctl: robustness: 300 is out of range 0-255\n", ""},
    {"port 1 set robustness -1", 2, "igmpctl: robustness: -1 is out of range 0-255\n", ""},
    {"port 1 set query-interval 4294967296", 2, "igmpctl: query-interval: 4294967296 is out of range 0-4294967295\n",
     ""},
    {"port 1 set upstream-igmp-tci 0x10000", 2, "igmpctl: upstream-igmp-tci: 0x10000 is out of range 0-65535\n", ""},
    {"port 1 set tag-strip 2147483648", 2, "igmpctl: tag-strip: 2147483648 is out of range -2147483648-2147483647\n",
     ""},
    {"port 1 set max-multicast-bandwidth 99999999999999999999999", 2,
     "igmpctl: max-multicast-bandwidth: 99999999999999999999999 is out of range 0-4294967295\n", ""},
    {"port 1 set robustness 2 query-interval 12x", 2, "igmpctl: query-interval: '12x' is not a number\n", ""},
    {"port 1 set robustness 2 robustness 3", 2, "igmpctl: Setting \"robustness\" is given twice.\n", ""},
    {"port 1 set robustness", 2, "igmpctl: Setting \"robustness\" has no value.\n", ""},
    {"port 1 set join-messages-counter 5", 2, "igmpctl: Setting \"join-messages-counter\" is read only.\n", ""},
    {"port 1 set bogus 5", 2, "igmpctl: Setting \"bogus\" is unknown, try \"igmpctl port help\".\n", ""},
    {"port 1 set immediate-leave maybe", 2, "igmpctl: immediate-leave: 'maybe' is not on, off or a number\n", ""},
    {"port 1 set querier-ip-address 300.1.1.1", 2,
     "igmpctl: querier-ip-address: '300.1.1.1' is not an IPv4 address\n", ""},
    {"port 0 show", 2, "igmpctl: port: 0 is out of range 1-65535\n", ""},
    {"port 65536 subscriptions", 2, "igmpctl: port: 65536 is out of range 1-65535\n", ""},
    {"port 1x show", 2, "igmpctl: port: '1x' is not a number\n", ""},
    {"system set onu-type 1", 2, "igmpctl: Setting \"onu-type\" is read only.\n", ""},
    {"system set xpon-mode fddi", 2, "igmpctl: xpon-mode: 'fddi' is not gpon, epon or a number\n", ""},
    {"system set fast-leave 256", 2, "igmpctl: fast-leave: 256 is out of range 0-255\n", ""},
    {"acl 1 show both", 2, "igmpctl: Argument \"both\" is unknown, try \"igmpctl acl help\".\n", ""},
    {"acl 1 show dynamic static", 2, "igmpctl: Argument \"static\" is given after \"dynamic\".\n", ""},
    {"acl 1 add key 5", 2, "igmpctl: Command \"add\" needs dynamic or static.\n", ""},
    {"acl 1 add dynamic source 10.0.0.1", 2, "igmpctl: Field \"key\" is missing.\n", ""},
    {"acl 1 add dynamic key 65536", 2, "igmpctl: key: 65536 is out of range 0-65535\n", ""},
    {"acl 1 add dynamic key 5 key 6", 2, "igmpctl: Field \"key\" is given twice.\n", ""},
    {"acl 1 add dynamic key 5 part 3", 2, "igmpctl: part: 3 is out of range 0-2\n", ""},
    {"acl 1 add dynamic key 5 source 999.1.1.1", 2,
     "igmpctl: source: '999.1.1.1' is not an IPv4 or IPv6 address\n", ""},
    {"acl 1 add dynamic key 5 attr-b 70000", 2, "igmpctl: attr-b: 70000 is out of range 0-65535\n", ""},
    {"acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::1", 2,
     "igmpctl: source-prefix: '2001:db8::1' has bits beyond the 96-bit prefix\n", ""},
    {"acl 1 add dynamic key 5 part 1 source-prefix 2001:db8::/64", 2,
     "igmpctl: source-prefix: '2001:db8::/64': the prefix is 96 bits long (/96)\n", ""},
    {"acl 1 add dynamic key 5 part 2 dest-start-prefix 10.0.0.0", 2,
     "igmpctl: dest-start-prefix: '10.0.0.0' is not an IPv6 prefix\n", ""},
    {"acl 1 add dynamic key 5 part 1 source 10.0.0.1", 2,
     "igmpctl: Field \"source\" is not one of a dynamic row part 1: key, part, source-prefix, preview-length, "
     "preview-repeat-time, preview-repeat-count, preview-reset-time.\n",
     ""},
    {"acl 1 add static key 5 part 1", 2, "igmpctl: A static row is written whole: part 0 only.\n", ""},
    {"acl 1 del dynamic key -1", 2, "igmpctl: key: -1 is out of range 0-65535\n", ""},
    {"acl 1 clear", 2, "igmpctl: Command \"clear\" needs dynamic or static.\n", ""},
    {"vlan 1 add vid 4096", 2, "igmpctl: vid: 4096 is out of range 0-4095\n", ""},
    {"vlan 1 add", 2, "igmpctl: Field \"vid\" is missing.\n", ""},
    {"vlan 1 switch vid 10 switch-vid -1", 2, "igmpctl: switch-vid: -1 is out of range 0-4095\n", ""},
    {"vlan 1 switch vid 10", 2, "igmpctl: Field \"switch-vid\" is missing.\n", ""},
    {"mvlan add vid 5000", 2, "igmpctl: vid: 5000 is out of range 0-4095\n", ""},
    {"mvlan set flag 1", 2, "igmpctl: Field \"index\" is missing.\n", ""},
    // A destination range as forwarding entries take groups: multicast, of
    // one family, the start at or below the end, both ends given.
    {"acl 1 add dynamic key 5 dest-start 10.0.0.1 dest-end 10.0.0.9", 2,
     "igmpctl: dest-start: 10.0.0.1 is not a multicast group (224.0.0.0/4 or ff00::/8)\n", ""},
    {"acl 1 add static key 5 dest-start 239.0.0.1 dest-end 2001:db8::1", 2,
     "igmpctl: dest-end: 2001:db8::1 is not a multicast group (224.0.0.0/4 or ff00::/8)\n", ""},
    {"acl 1 add dynamic key 5 dest-start 239.0.0.9 dest-end 239.0.0.1", 2,
     "igmpctl: dest-end: 239.0.0.1 is below dest-start 239.0.0.9\n", ""},
    {"acl 1 add static key 5 dest-start ff0e::9 dest-end ff0e::1", 2,
     "igmpctl: dest-end: ff0e::1 is below dest-start ff0e::9\n", ""},
    {"acl 1 add dynamic key 5 dest-start 239.0.0.1 dest-end ff0e::1", 2,
     "igmpctl: dest-start (239.0.0.1) and dest-end (ff0e::1) are of two families\n", ""},
    {"acl 1 add static key 5 dest-start 239.0.0.1", 2,
     "igmpctl: Field \"dest-end\" is missing: a range takes dest-start and dest-end.\n", ""},
    {"acl 1 add dynamic key 5 dest-end 239.0.0.1", 2,
     "igmpctl: Field \"dest-start\" is missing: a range takes dest-start and dest-end.\n", ""},
    {"acl 1 add dynamic key 5 part 2 dest-start-prefix 2001:db8::", 2,
     "igmpctl: dest-start-prefix: 2001:db8:: is not a multicast prefix (ff00::/8, or :: to take the range back to "
     "IPv4)\n",
     ""},
    {"acl 1 add dynamic key 5 part 2 dest-start-prefix ff0e:: dest-end-prefix ::", 2,
     "igmpctl: dest-start-prefix (ff0e::) and dest-end-prefix (::) take the range to two families\n", ""},
    {"acl 1 add dynamic key 5 part 2 dest-start-prefix ff0e::1:0:0 dest-end-prefix ff0e::", 2,
     "igmpctl: dest-end-prefix: ff0e:: is below dest-start-prefix ff0e::1:0:0\n", ""},
    {"fwd add source 10.0.0.1", 2, "igmpctl: Field \"group\" is missing.\n", ""},
    {"fwd add group 239.1.1.1 port 1", 2, "igmpctl: Field \"port\" is unknown, try \"igmpctl fwd help\".\n", ""},
    {"fwd add group 239.1.1.1 key 1", 2, "igmpctl: Field \"key\" is ambiguous: key-a, key-b.\n", ""},
    {"fwd groups ipv5", 2, "igmpctl: Argument \"ipv5\" is unknown, try \"igmpctl fwd help\".\n", ""},
    {"system clear-hw-drop-entries value", 2, "igmpctl: Field \"value\" has no value.\n", ""},
};

TEST_F(IgmpctlTest, BadValuesAreRefusedAndSendNothing)
{
    for (const Case& c : bad_values)
        check(c);
}

TEST_F(IgmpctlTest, FailedRequestsAreNamedWithTheirReason)
{
    const Case cases[] = {
        {"port 9 show", 1, "igmpctl: reading igmp-version of port 9: Invalid argument\n", ""},
        {"port 9 set robustness 2", 1, "igmpctl: setting robustness of port 9: Invalid argument\n", ""},
        // What was read is shown, the port that failed is named.
        {"-ports 4-5 port", 1, "igmpctl: reading igmp-version of port 5: Invalid argument\n",
         "port                         4\nigmp-version                 3\n"},
        {"system set xpon-mode 3", 1, "igmpctl: setting xpon-mode: Invalid argument\n", ""},
        {"acl 1 add dynamic key 6 part 1 source-prefix 2001:db8::", 1,
         "igmpctl: writing dynamic row 6 part 1 of port 1: no stored row with key 6 to merge into\n", ""},
        {"acl 5 clear static", 1, "igmpctl: clearing the static rows of port 5: Invalid argument\n", ""},
        {"acl 5", 1, "igmpctl: counting the dynamic rows of port 5: Invalid argument\n", ""},
        {"vlan 1 del vid 77", 1, "igmpctl: deleting VLAN 77 of port 1: No such file or directory\n", ""},
        {"fwd del group 239.9.9.9", 1, "igmpctl: deleting the forwarding entry: No such file or directory\n", ""},
    };
    for (const Case& c : cases)
        check(c);
}

// With -ports, a port that fails is reported and the others are shown
// (exit 1): in text and in JSON, which stays one document.
TEST_F(IgmpctlTest, ABadPortHidesNoneOfTheOthers)
{
    join("--port 1 --vlan 1 --group 239.1.1.1 --client 10.0.0.1");
    join("--port 2 --vlan 1 --group 239.1.1.2 --client 10.0.0.2");
    result r = ctl("-ports 1,7,2 port subscriptions");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: counting the subscriptions of port 7: Invalid argument\n");
    EXPECT_EQ(r.out, "PORT  POSITION  GROUP      CLIENT\n1     0         239.1.1.1  10.0.0.1\n"
                     "2     0         239.1.1.2  10.0.0.2\n");
    r = ctl("-j -ports 1-2,7 vlan");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: counting the VLANs of port 7: Invalid argument\n");
    EXPECT_EQ(json::parse(r.out), json::array());
    change("vlan 2 add vid 5");
    r = ctl("-j -ports 1-2,7 vlan");
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"port":2,"position":0,"vid":5,"switch_vid":5}])"));
    r = ctl("-ports 7,2 port");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: reading igmp-version of port 7: Invalid argument\n");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "port                         2\n");
    r = ctl("-ports 7,2 acl");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: counting the dynamic rows of port 7: Invalid argument\n");
}

// Show filters, as bridge mdb show takes them.
TEST_F(IgmpctlTest, ShowFilters)
{
    join("--port 1 --vlan 100 --group 239.1.1.1 --client 10.0.0.1");
    join("--port 1 --vlan 200 --group 239.1.1.2 --client 10.0.0.2");
    join("--port 2 --vlan 100 --group 239.1.1.1 --client 10.0.0.3");
    auto clients = [&](const std::string& line) {
        result r = ctl("-j " + line);
        EXPECT_EQ(r.status, 0) << line << "\n" << r.err;
        std::vector<std::string> out;
        for (const json& e : json::parse(r.out))
            out.push_back(e["client"]);
        return out;
    };
    using v = std::vector<std::string>;
    EXPECT_EQ(clients("fwd show group 239.1.1.1"), (v{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(clients("fwd show vlan 200"), (v{"10.0.0.2"}));
    EXPECT_EQ(clients("fwd show group 239.1.1.1 vlan 100"), (v{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(clients("fwd show group 239.9.9.9"), v{});
    EXPECT_EQ(clients("port 1 subscriptions group 239.1.1.2"), (v{"10.0.0.2"}));
    EXPECT_EQ(clients("port subscriptions group 239.1.1.1"), (v{"10.0.0.1", "10.0.0.3"}));
    EXPECT_EQ(ctl("fwd show group 239.9.9.9").out, "") << "an empty table prints nothing";
}

// A forwarding entry is added for a multicast group only.
TEST_F(IgmpctlTest, AnEntryIsForAMulticastGroup)
{
    const Case cases[] = {
        {"fwd add group 10.0.0.1", 2,
         "igmpctl: group: 10.0.0.1 is not a multicast group (224.0.0.0/4 or ff00::/8)\n", ""},
        {"fwd add group 2001:db8::1", 2,
         "igmpctl: group: 2001:db8::1 is not a multicast group (224.0.0.0/4 or ff00::/8)\n", ""},
        {"fwd add group 255.2.0.0", 2,
         "igmpctl: group: 255.2.0.0 is not a multicast group (224.0.0.0/4 or ff00::/8)\n", ""},
        {"fwd add group 224.0.0.0", 0, "", ""},
        {"fwd add group 239.255.255.255", 0, "", ""},
        {"fwd add group ff02::", 0, "", ""},
        {"fwd add group ff0e::db8:1", 0, "", ""},
        // Deleting takes what the table holds.
        {"fwd del group 10.0.0.1", 1, "igmpctl: deleting the forwarding entry: No such file or directory\n", ""},
    };
    for (const Case& c : cases)
        check(c);
}

TEST_F(IgmpctlTest, WithoutAServiceTheFailureIsNamed)
{
    // Through the shim: it says where it looked, igmpctl what to start and
    // which variable names the socket.
    result r = run(dir, {SVC_IGMPCTL, "port", "1", "show"}, dir.file("absent.sock"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("absent.sock: cannot reach the module service: No such file or directory (the socket of "
                         "XPON_IGMP_SOCKET)\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("igmpctl: reading igmp-version of port 1: No such device\n"
                         "igmpctl: no module service answers the shim: start the service (xpon_igmpd serve), and set "
                         "XPON_IGMP_SOCKET to its socket unless it listens where the shim looks by default\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << "the library's own messages stay out of igmpctl's output";

    // Without it the request goes to the kernel's br0: the hint names the
    // kernel module, and the shim with the variable that names the socket.
    if (!emulator().empty())
        GTEST_SKIP() << "qemu-user hands no SIOCDEVPRIVATE to the kernel (it answers ENOSYS)";
    r = run(dir, {SVC_IGMPCTL, "port", "1", "show"}, dir.file("absent.sock"), false);
    if (r.status == 0)
        GTEST_SKIP() << "an IGMP snooping module answers on this machine's br0";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.find("xpon_igmp service shim"), std::string::npos) << r.err;
    std::smatch m;
    EXPECT_TRUE(std::regex_search(
        r.err, m,
        std::regex("igmpctl: reading igmp-version of port 1: (No such device|Operation not supported)\n"
                   "igmpctl: (no IGMP snooping module answers|br0 may have no IGMP snooping module \\(a plain "
                   "bridge answers so\\)): load the kernel module \\(xpon_igmp.ko\\), or start the service "
                   "\\(xpon_igmpd serve\\) and reach it through its shim: LD_PRELOAD=/[^ ]*/xpon_igmp/"
                   "libxpon_igmp_service.so XPON_IGMP_SOCKET=SOCKET igmpctl \\.\\.\\.\n")))
        << r.err;
    EXPECT_EQ(r.out, "");
}

// -s: the service's statistics of the commands that have them (the
// service of the test answers as the model: its counts, no agent's
// counters); refused with any other command; named where no service answers.
TEST_F(IgmpctlTest, StatisticsOfTheService)
{
    result r = ctl("-s system show");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("^requests +[0-9]+\nrejected-frames +0\nclients +[0-9]+\n"
                                                    "refused-clients +0\n$")))
        << r.out;
    r = ctl("-j -statistics system");
    ASSERT_EQ(r.status, 0) << r.err;
    json s = json::parse(r.out);
    for (const char* k : {"requests", "rejected_frames", "clients", "refused_clients"})
        EXPECT_TRUE(s[k].is_number()) << k;
    r = ctl("-s port 2");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "port  2\n");
    r = ctl("-j -s -ports 1,3 port");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"port": 1}, {"port": 3}])"));

    const Case refused[] = {
        {"-s acl show", 2, "igmpctl: Command \"acl show\" has no statistics (-s), try \"igmpctl help\".\n", ""},
        {"-s port 1 set robustness 3", 2,
         "igmpctl: Command \"port set\" has no statistics (-s), try \"igmpctl help\".\n", ""},
        {"help", 0, "", "-s: the service's statistics of port show, system show.\n"},
        {"port help", 0, "", "       igmpctl -s port [ID] [show]: the service's statistics\n"},
    };
    for (const Case& c : refused)
        check(c);

    r = run(dir, {SVC_IGMPCTL, "-s", "system"}, dir.file("absent.sock"));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("igmpctl: statistics: cannot reach the module service at " + dir.file("absent.sock")),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// Help of one command is that command's; the units of every setting and
// field that has one are in the help.
TEST_F(IgmpctlTest, HelpSaysWhatACommandTakesInItsUnits)
{
    result add = ctl("help fwd add");
    EXPECT_EQ(add.status, 0);
    EXPECT_EQ(add.out.find("groups"), std::string::npos) << add.out;
    EXPECT_EQ(add.out.find("active group list"), std::string::npos) << add.out;
    result groups = ctl("help fwd groups");
    EXPECT_NE(groups.out.find("The active group list"), std::string::npos) << groups.out;
    EXPECT_EQ(groups.out.find("add group"), std::string::npos) << groups.out;

    const struct {
        const char* help;
        const char* name;
        const char* unit;
    } units[] = {
        {"port help", "query-interval", "in seconds"},
        {"port help", "query-max-response-time", "in 0.1 s"},
        {"port help", "last-member-query-interval", "in 0.1 s"},
        {"port help", "max-multicast-bandwidth", "in bytes/s"},
        {"port help", "current-multicast-bandwidth", "in bytes/s"},
        {"port help", "upstream-igmp-rate", "per second"},
        {"acl help", "imputed-bw", "in bytes/s"},
        {"acl help", "preview-length", "in seconds"},
        {"acl help", "preview-repeat-time", "in seconds"},
    };
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        std::string out = ctl(u.help).out;
        std::smatch m;
        ASSERT_TRUE(std::regex_search(out, m, std::regex(std::string("\n    ") + u.name + " [^\n]*")));
        EXPECT_NE(m.str().find(u.unit), std::string::npos) << m.str();
    }
    // And in the manual page.
    std::string page = read_file(std::string(SVC_DOCS) + "/man/igmpctl.8.scd");
    for (const auto& u : units) {
        SCOPED_TRACE(u.name);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(page, m, std::regex(std::string("\n\\*") + u.name + "\\*[^\n]*\n[^\n]*")));
        EXPECT_NE(m.str().find(u.unit), std::string::npos) << m.str();
    }
}

// A subscription whose address starts with a zero byte counts as absent:
// it is left out, and the others are listed.
TEST_F(IgmpctlTest, AbsentSubscriptionIsNoFailure)
{
    join("--port 1 --vlan 1 --group 239.1.1.1 --client 10.0.0.1");
    join("--port 1 --vlan 1 --group 239.1.1.2 --client 0.1.2.3");
    join("--port 1 --vlan 1 --group 239.1.1.3 --client 10.0.0.3");
    result r = ctl("-j port 1 subscriptions");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(json::parse(r.out), json::parse(R"([{"port":1,"position":0,"group":"239.1.1.1","client":"10.0.0.1"},
                                                 {"port":1,"position":2,"group":"239.1.1.3","client":"10.0.0.3"}])"));
}

// ---- batch -------------------------------------------------------------------------

class BatchTest : public IgmpctlTest {
protected:
    result batch(const std::string& text, const std::string& options = "")
    {
        write_file(dir.file("batch"), text);
        return ctl(options + " -batch " + dir.file("batch"));
    }
    json robustness()
    {
        json d = dump(), r = json::array();
        for (const json& p : d["ports"])
            r.push_back(p["robustness"]);
        return r;
    }
};

TEST_F(BatchTest, LinesRunInOrderWithTheirOutput)
{
    result r = batch("# a comment, then a blank line\n\n"
                     "port 1 set robustness 5   # and a comment after a command\n"
                     "  fwd mode\n"
                     "port 2 set robustness 6\r\n"
                     "-ports 1 port\n");
    EXPECT_EQ(r.status, 2) << "an option is no object";
    EXPECT_EQ(r.err, "igmpctl: line 6: Object \"-ports\" is unknown, try \"igmpctl help\".\n");
    r = batch("# a comment, then a blank line\n\n"
              "port 1 set robustness 5   # and a comment after a command\n"
              "  fwd mode\n"
              "port 2 set robustness 6\r\n"
              "fwd mode");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "forwarding-mode  0\nforwarding-mode  0\n");
    EXPECT_EQ(robustness(), json::parse("[5,6,2,2]"));
    r = batch("fwd mode\nsystem\n", "-j");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), R"([{"forwarding_mode":0}])");
}

TEST_F(BatchTest, ARefusedLineSendsNothingAtAll)
{
    uint64_t before = requests();
    result r = batch("port 1 set robustness 5\nport 2 set robustness 300\nport 3 bogus\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: line 2: robustness: 300 is out of range 0-255\n"
                     "igmpctl: line 3: Command \"bogus\" is unknown, try \"igmpctl port help\".\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(requests(), before);
    r = batch(std::string("port 1 ") + std::string(200, 'x') + [] {
        std::string many;
        for (int i = 0; i < 130; i++)
            many += " w";
        return many;
    }() + "\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: line 1: more than 128 words\n");
    EXPECT_EQ(requests(), before);
}

// Quoted words as iproute2 reads them: to the same quote, blanks and '#'
// within; a quote left open refuses the line.
TEST_F(BatchTest, QuotedWords)
{
    result r = batch("\"port\" 1 set 'robustness' \"7\"\nport 2 set querier-ip-address \"192.0.2.9\" # set\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(robustness(), json::parse("[7,2,2,2]"));
    EXPECT_EQ(dump()["ports"][1]["querier_ip_address"], "192.0.2.9");
    uint64_t before = requests();
    r = batch("port 1 set robustness \"3 4\"\nport 1 set robustness \"5\nport \"#1\"\nport '' show\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: line 1: robustness: '3 4' is not a number\n"
                     "igmpctl: line 2: a quoted word has no closing quote\n"
                     "igmpctl: line 3: Command \"#1\" is unknown, try \"igmpctl port help\".\n"
                     "igmpctl: line 4: Command \"\" is unknown, try \"igmpctl port help\".\n");
    EXPECT_EQ(requests(), before);
}

// A refused word is echoed at most 64 bytes long, and nothing unprintable
// reaches the terminal.
TEST_F(BatchTest, EchoedWordsAreCut)
{
    std::string long_word(300, 'x');
    result r = batch("port 1 " + long_word + "\nport 1 set robustness \"1\x1b[2J\"\n");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: line 1: Command \"" + std::string(64, 'x') +
                         "...\" is unknown, try \"igmpctl port help\".\n"
                         "igmpctl: line 2: robustness: '1?[2J' is not a number\n");
}

TEST_F(BatchTest, TheFirstFailedRequestStopsTheBatch)
{
    result r = batch("port 1 set robustness 5\nport 9 set robustness 2\nport 2 set robustness 6\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: line 2: setting robustness of port 9: Invalid argument\n");
    EXPECT_EQ(robustness(), json::parse("[5,2,2,2]"));
}

TEST_F(BatchTest, ForceGoesOnAndStillSaysSomethingFailed)
{
    result r = batch("port 1 set robustness 5\nport 9 set robustness 2\nport 2 set robustness 6\n", "-force");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "igmpctl: line 2: setting robustness of port 9: Invalid argument\n");
    EXPECT_EQ(robustness(), json::parse("[5,6,2,2]"));
    r = batch("port 3 set robustness 7\nport 3 bogus\nport 4 set robustness 8\n", "-force");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: line 2: Command \"bogus\" is unknown, try \"igmpctl port help\".\n");
    EXPECT_EQ(robustness(), json::parse("[5,6,7,8]"));
}

TEST_F(BatchTest, FromStandardInputAndRefusedFiles)
{
    result r = ctl("-batch -"); // standard input is /dev/null here: no line
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    r = ctl("-b " + dir.file("none"));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: cannot open the batch " + dir.file("none") + ": No such file or directory\n");
    write_file(dir.file("batch"), "fwd mode\n");
    r = ctl("-b " + dir.file("batch") + " port 1 show");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "igmpctl: -batch takes no command on the command line, try \"igmpctl help\".\n");
}

// ---- one schema ---------------------------------------------------------------------

// What igmpctl shows of a record, the dump shows under the same keys with
// the same values (the dump adds what only the module keeps).
TEST_F(IgmpctlTest, IgmpctlAndTheDumpShareKeysAndValues)
{
    populate();
    json d = dump();
    struct Same {
        const char* command;
        json dumped;
        std::set<std::string> only_igmpctl, only_dump;
    };
    json fwd = d["forwarding"];
    const Same cases[] = {
        {"port show", d["ports"], {}, {}},
        {"port subscriptions", d["subscriptions"], {}, {}},
        {"acl show", d["acl"], {}, {}},
        {"vlan show", d["vlans"], {}, {}},
        {"mvlan show", d["multicast_vlans"], {}, {}},
        {"mvlan flag", d["multicast_vlan_flags"], {}, {}},
        {"system show", json::array({d["system"]}), {"fast_leave", "fast_leave_ability"},
         {"debug", "downstream_bandwidth_control", "care_version"}},
        {"fwd show", fwd, {"age", "port"}, {"extra_word", "join_time"}},
    };
    for (const Same& c : cases) {
        SCOPED_TRACE(c.command);
        json shown = json::parse(ctl(std::string("-j ") + c.command).out);
        ASSERT_EQ(shown.size(), c.dumped.size());
        ASSERT_NE(shown.size(), 0u);
        for (size_t i = 0; i < shown.size(); i++) {
            json a = shown[i], b = c.dumped[i];
            for (const std::string& k : c.only_igmpctl)
                EXPECT_EQ(a.erase(k), 1u) << k;
            for (const std::string& k : c.only_dump)
                EXPECT_EQ(b.erase(k), 1u) << k;
            // One printer: a flag is true or false in both.
            EXPECT_EQ(a, b);
        }
    }
}

// The bash completion knows the commands of every object that igmpctl's
// help lists (the names it offers come from the name table, tests/common).
TEST_F(IgmpctlTest, CompletionKnowsEveryCommand)
{
    std::string completion = read_file(SVC_COMPLETION);
    ASSERT_NE(completion, "");
    for (const char* object : {"port", "system", "acl", "vlan", "mvlan", "fwd"}) {
        SCOPED_TRACE(object);
        std::set<std::string> helped, offered;
        std::string help = ctl(std::string(object) + " help").out;
        std::regex usage(std::string("igmpctl ") + object + R"( (?:\[ID\] |ID )?\[?([a-z-]+))");
        for (auto it = std::sregex_iterator(help.begin(), help.end(), usage); it != std::sregex_iterator(); ++it)
            helped.insert((*it)[1]);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(completion, m, std::regex(std::string("\\[") + object + "\\]=\"([^\"]*)\"")));
        std::stringstream ws(m[1].str());
        for (std::string w; ws >> w;)
            offered.insert(w);
        EXPECT_EQ(offered, helped);
    }
}

// docs/json.md: each example ("$ igmpctl ..." and the lines under it, in a
// fenced block) is what igmpctl prints for the state that populate() makes.
TEST_F(IgmpctlTest, TheSchemaDocumentMatchesRealOutput)
{
    populate();
    std::string doc = read_file(std::string(SVC_DOCS) + "/json.md");
    ASSERT_NE(doc, "");
    std::regex example(R"(```[a-z]*\n\$ igmpctl ([^\n]*)\n([^`]*)```)");
    int seen = 0;
    for (auto it = std::sregex_iterator(doc.begin(), doc.end(), example); it != std::sregex_iterator(); ++it) {
        std::string command = (*it)[1], shown = (*it)[2];
        SCOPED_TRACE(command);
        result r = ctl(command);
        EXPECT_EQ(r.status, 0) << r.err;
        json want = json::parse(shown), got = json::parse(r.out);
        mask_age(want);
        mask_age(got);
        EXPECT_EQ(got, want);
        seen++;
    }
    EXPECT_GE(seen, 8);
}

} // namespace
