// SPDX-License-Identifier: MIT
// igmpctl: inspect and change the IGMP snooping module's state from the
// shell, through the library's public interface alone.
//
//   igmpctl [-j [-p]] port PORT show|set NAME VALUE...|subscriptions
//   igmpctl [-j [-p]] system show|set NAME VALUE...|clear-hw-entries|clear-hw-drop-entries [VALUE]
//   igmpctl [-j [-p]] acl PORT show [dynamic|static]|add dynamic|static FIELD VALUE...|del LIST KEY|clear LIST
//   igmpctl [-j [-p]] vlan PORT show|pairs|add VID|del VID|clear|switch VID TO|flag VALUE
//   igmpctl [-j [-p]] mvlan show|add VID|del VID|clear|flag INDEX [VALUE]
//   igmpctl [-j [-p]] fwd show|add ...|del ...|clear|mode [VALUE]|groups [ipv4|ipv6]
//
// Text output is an aligned table; -j prints one JSON document (arrays of
// objects, as iproute2 does), -p pretty-prints it.  Every command checks its
// whole input before its first request: a refused command line sends
// nothing and exits with status 2; a failed request is named on standard
// error, with status 1.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "text.h"
#include "xpon_igmp.h"

// The group-number pair works only where the program enables it.
extern "C" int QXSUPPORT_IGMP_SET_GROUP_VAL;
int QXSUPPORT_IGMP_SET_GROUP_VAL = 1;

namespace igmpctl {
namespace {

using json = nlohmann::ordered_json;

constexpr const char* version_text = "igmpctl 1.0.0";

// A request that the module or the channel refused: exit status 1.
struct request_failed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- the library's diagnostics ---------------------------------------------
//
// The library reports a failed request only by printing to standard output
// (and, for getters, by returning 0, which a stored 0 also gives).  While
// igmpctl runs its requests, standard output is a private file that catches
// those messages, and igmpctl's own output goes to the original one.

class diagnostics {
public:
    // From here on the library's prints are caught; returns igmpctl's output.
    FILE* start()
    {
        fflush(stdout);
        int own = dup(STDOUT_FILENO);
        fd_ = memfd_create("igmpctl-diagnostics", MFD_CLOEXEC);
        if (fd_ < 0) {
            FILE* tmp = tmpfile();
            fd_ = tmp != nullptr ? dup(fileno(tmp)) : -1;
        }
        if (own < 0 || fd_ < 0 || dup2(fd_, STDOUT_FILENO) < 0)
            throw std::runtime_error("cannot catch the library's diagnostics");
        out_ = fdopen(own, "w");
        return out_;
    }

    // What the library printed since the last call, its messages joined.
    std::string take()
    {
        if (fd_ < 0)
            return {};
        fflush(stdout);
        struct stat st;
        if (fstat(fd_, &st) != 0 || st.st_size <= seen_)
            return {};
        std::string text(static_cast<size_t>(st.st_size - seen_), '\0');
        ssize_t n = pread(fd_, text.data(), text.size(), seen_);
        seen_ = st.st_size;
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        // Each message starts with a newline and a blank.
        std::string joined;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t next = text.find("\n ", pos + 1);
            std::string msg = text.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
            while (!msg.empty() && (msg[0] == '\n' || msg[0] == ' '))
                msg.erase(0, 1);
            if (!msg.empty())
                joined += (joined.empty() ? "" : "; ") + msg;
            pos = next == std::string::npos ? text.size() : next;
        }
        return joined.empty() ? "library diagnostic" : joined;
    }

private:
    int fd_ = -1;
    off_t seen_ = 0;
    FILE* out_ = nullptr;
};

diagnostics diag;
FILE* out = stdout;
bool json_output = false;
bool pretty = false;

// A getter: its value, unless the library reported a failure.
int fetch(const std::string& what, const std::function<int()>& call)
{
    int v = call();
    std::string d = diag.take();
    if (!d.empty())
        throw request_failed(what + " failed (" + d + ")");
    return v;
}

// A setter or an operation: 0 or more, no failure reported.
void perform(const std::string& what, const std::function<int()>& call)
{
    int rc = call();
    std::string d = diag.take();
    if (rc < 0 || !d.empty())
        throw request_failed(what + " failed" + (d.empty() ? std::string(" (refused)") : " (" + d + ")"));
}

void emit(const json& j, const std::string& text)
{
    std::string s = json_output ? j.dump(pretty ? 4 : -1) + "\n" : text;
    fputs(s.c_str(), out);
}

std::string json_key(const std::string& name)
{
    std::string k = name;
    for (char& c : k)
        if (c == '-')
            c = '_';
    return k;
}

int parse_port(const std::string& text) { return static_cast<int>(parse_number("port", text, port_range)); }

// NAME VALUE pairs of a command line, in order.
std::vector<std::pair<std::string, std::string>> pairs_of(const std::vector<std::string>& words,
                                                          const std::string& context)
{
    if (words.size() % 2 != 0)
        throw bad_input(context + ": '" + words.back() + "' has no value");
    std::vector<std::pair<std::string, std::string>> p;
    for (size_t i = 0; i < words.size(); i += 2)
        p.emplace_back(words[i], words[i + 1]);
    return p;
}

// ---- ports -------------------------------------------------------------------

// One per-port setting or counter, under its G.988 name.
struct port_setting {
    const char* name;
    int (*get)(int port);
    int (*set)(int port, int value); // null: a counter, read only
    range r;
};

int get_query_ip(int port)
{
    uint32_t word = 0;
    return igmp_get_query_ip(port, &word) < 0 ? -1 : static_cast<int>(word);
}
int set_query_ip(int port, int word) { return igmp_set_query_ip(port, static_cast<uint32_t>(word)); }

constexpr const char* querier = "querier-ip-address";

const port_setting port_settings[] = {
    {"igmp-version", igmp_get_ver, igmp_set_ver, u8_range},
    {"igmp-function", igmp_get_func, igmp_set_func, u8_range},
    {"immediate-leave", igmp_get_fastleave, igmp_set_fastleave, u8_range},
    {"upstream-igmp-tci", igmp_get_up_tci, igmp_set_up_tci, u16_range},
    {"upstream-igmp-tag-control", igmp_get_up_tagctrl, igmp_set_up_tagctrl, u8_range},
    {"downstream-igmp-tci", igmp_get_down_tci, igmp_set_down_tci, u16_range},
    {"downstream-igmp-tag-control", igmp_get_down_tagctrl, igmp_set_down_tagctrl, u8_range},
    {"upstream-igmp-rate", igmp_get_maxrate, igmp_set_maxrate, u32_range},
    {"robustness", igmp_get_robust, igmp_set_robust, u8_range},
    {"unauthorized-join-behaviour", igmp_get_unauthor, igmp_set_unauthor, u8_range},
    {querier, get_query_ip, set_query_ip, u32_range},
    {"query-interval", igmp_get_query_interval, igmp_set_query_interval, u32_range},
    {"query-max-response-time", igmp_get_query_maxresp, igmp_set_query_maxresp, u32_range},
    {"last-member-query-interval", igmp_get_last_interval, igmp_set_last_interval, u32_range},
    {"max-simultaneous-groups", igmp_get_max_playgroup, igmp_set_max_playgroup, u16_range},
    {"max-multicast-bandwidth", igmp_get_max_bw, igmp_set_max_bw, u32_range},
    {"bandwidth-enforcement", igmp_get_bwe, igmp_set_bwe, u8_range},
    {"tag-strip", igmp_get_tagstrip, igmp_set_tagstrip, i32_range},
    {"port-flag", igmp_get_port_flag, igmp_set_port_flag, i32_range},
    {"current-multicast-bandwidth", igmp_get_counter_curr_mcast_bw, nullptr, u32_range},
    {"join-messages-counter", igmp_get_counter_join_msg, nullptr, u32_range},
    {"bandwidth-exceeded-counter", igmp_get_counter_bw_exceeded, nullptr, u32_range},
    {"subscriptions", igmp_get_user_subscribe_cnt, nullptr, i32_range},
};

const port_setting* find_port_setting(const std::string& name)
{
    for (const port_setting& s : port_settings)
        if (name == s.name)
            return &s;
    return nullptr;
}

std::string names_of_settable()
{
    std::string names;
    for (const port_setting& s : port_settings)
        if (s.set != nullptr)
            names += std::string(names.empty() ? "" : ", ") + s.name;
    return names;
}

// A value read from the module as the setting's type shows it.
json port_value_json(const port_setting& s, int v)
{
    if (s.name == std::string(querier))
        return ipv4_word_text(static_cast<uint32_t>(v));
    if (s.r.lo >= 0)
        return static_cast<uint32_t>(v);
    return v;
}

std::string value_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

void port_show(int port)
{
    json obj = {{"port", port}};
    table t({"SETTING", "VALUE"});
    for (const port_setting& s : port_settings) {
        std::string what = "reading " + std::string(s.name) + " of port " + std::to_string(port);
        int v;
        if (s.name == std::string(querier)) {
            uint32_t word = 0;
            perform(what, [&] { return igmp_get_query_ip(port, &word); });
            v = static_cast<int>(word);
        } else {
            v = fetch(what, [&] { return s.get(port); });
        }
        json jv = port_value_json(s, v);
        obj[json_key(s.name)] = jv;
        t.add({s.name, value_text(jv)});
    }
    emit(json::array({obj}), t.render());
}

void port_set(int port, const std::vector<std::string>& words)
{
    struct change {
        const port_setting* s;
        int value;
    };
    std::vector<change> changes;
    for (const auto& [name, text] : pairs_of(words, "port set")) {
        const port_setting* s = find_port_setting(name);
        if (s == nullptr)
            throw bad_input("unknown port setting '" + name + "'; settable: " + names_of_settable());
        if (s->set == nullptr)
            throw bad_input(name + " is read only");
        long long v = s->name == std::string(querier) ? parse_ipv4_word(name, text) : parse_number(name, text, s->r);
        changes.push_back({s, static_cast<int>(static_cast<uint32_t>(v))});
    }
    for (const change& c : changes)
        perform("setting " + std::string(c.s->name) + " of port " + std::to_string(port),
                [&] { return c.s->set(port, c.value); });
}

void port_subscriptions(int port)
{
    std::string where = " of port " + std::to_string(port);
    int n = fetch("counting the subscriptions" + where, [&] { return igmp_get_user_subscribe_cnt(port); });
    json arr = json::array();
    table t({"INDEX", "GROUP", "CLIENT"});
    for (int i = 0; i < n; i++) {
        uint8_t group[16] = {}, client[16] = {};
        perform("reading subscription " + std::to_string(i) + where,
                [&] { return igmp_get_user_subscribe_by_index(port, i, group, client); });
        arr.push_back({{"port", port}, {"index", i}, {"group", address_text(group)}, {"client", address_text(client)}});
        t.add({std::to_string(i), address_text(group), address_text(client)});
    }
    emit(arr, t.render());
}

// ---- system ------------------------------------------------------------------

struct system_setting {
    const char* name;
    int (*get)();      // null: write only
    int (*set)(int);   // null: read only
    range r;
};

int set_xpon_mode(int mode)
{
    // The named modes through their own functions.
    if (mode == 1)
        return igmpONUSetGponMode();
    if (mode == 2)
        return igmp_set_epon_mode();
    return igmp_set_xpon_mode(mode);
}

const system_setting system_settings[] = {
    {"igmp-flag", igmp_get_igmp_flag, igmp_set_igmp_flag, i32_range},
    {"xpon-mode", igmp_get_xpon_mode, set_xpon_mode, i32_range},
    {"onu-type", igmp_get_onu_type, nullptr, i32_range},
    {"forwarding-mode", igmp_get_fwdmode, igmp_set_fwdmode, i32_range},
    {"group-number", igmp_get_xpon_groupNum, igmp_set_xpon_groupNum, i32_range},
    {"fast-leave", igmp_get_fastleave_ctc, igmp_set_fastleave_ctc, u8_range},
    {"fast-leave-ability", igmp_get_fastleave_ability, nullptr, i32_range},
    {"debug", nullptr, igmp_set_xpon_debug, i32_range},
    {"downstream-bandwidth-control", nullptr, igmp_set_xpon_ds_bw_ctrl, i32_range},
    {"care-version", nullptr, igmp_set_care_ver_dy_stalist, i32_range},
};

json system_value_json(const system_setting& s, int v)
{
    if (s.name == std::string("xpon-mode"))
        return v == 1 ? "gpon" : v == 2 ? "epon" : std::to_string(v);
    if (s.name == std::string("fast-leave-ability"))
        return "0x" + [&] {
            char b[16];
            snprintf(b, sizeof b, "%02x", v);
            return std::string(b);
        }();
    return v;
}

void system_show()
{
    json obj = json::object();
    table t({"SETTING", "VALUE"});
    for (const system_setting& s : system_settings) {
        if (s.get == nullptr)
            continue;
        int v = fetch("reading " + std::string(s.name), s.get);
        json jv = system_value_json(s, v);
        obj[json_key(s.name)] = jv;
        t.add({s.name, value_text(jv)});
    }
    emit(json::array({obj}), t.render());
}

void system_set(const std::vector<std::string>& words)
{
    std::vector<std::pair<const system_setting*, int>> changes;
    for (const auto& [name, text] : pairs_of(words, "system set")) {
        const system_setting* s = nullptr;
        for (const system_setting& c : system_settings)
            if (name == c.name)
                s = &c;
        if (s == nullptr) {
            std::string names;
            for (const system_setting& c : system_settings)
                if (c.set != nullptr)
                    names += std::string(names.empty() ? "" : ", ") + c.name;
            throw bad_input("unknown system setting '" + name + "'; settable: " + names);
        }
        if (s->set == nullptr)
            throw bad_input(name + " is read only");
        long long v;
        if (name == "xpon-mode" && (text == "gpon" || text == "epon"))
            v = text == "gpon" ? 1 : 2;
        else if (name == "fast-leave" && (text == "on" || text == "off"))
            v = text == "on";
        else
            v = parse_number(name, text, s->r);
        changes.emplace_back(s, static_cast<int>(v));
    }
    for (const auto& change : changes) {
        const system_setting* s = change.first;
        int v = change.second;
        perform("setting " + std::string(s->name), [&] { return s->set(v); });
    }
}

// ---- access control ------------------------------------------------------------

enum class list { dynamic, stat };

list parse_list(const std::string& text)
{
    if (text == "dynamic")
        return list::dynamic;
    if (text == "static")
        return list::stat;
    throw bad_input("'" + text + "' is not a list: dynamic or static");
}

const char* list_name(list l) { return l == list::dynamic ? "dynamic" : "static"; }

// Reads a whole table through the row interface: the rows it delivered.
std::vector<igmp_ctrl_row> read_rows(int port, list l)
{
    std::string where = std::string(list_name(l)) + " rows of port " + std::to_string(port);
    int n = fetch("counting the " + where, [&] {
        return l == list::dynamic ? igmp_get_dyn_whitelist_cnt(port) : igmp_get_sta_whitelist_cnt(port);
    });
    if (n <= 0)
        return {};
    std::vector<igmp_ctrl_row> rows(static_cast<size_t>(n));
    int count = 0;
    uint32_t size = static_cast<uint32_t>(rows.size() * sizeof(igmp_ctrl_row));
    perform("reading the " + where, [&] {
        return l == list::dynamic ? igmp_get_dyctrlist(port, size, &count, rows.data())
                                  : igmp_get_staticlist(port, size, &count, rows.data());
    });
    rows.resize(static_cast<size_t>(std::clamp(count, 0, n)));
    return rows;
}

void acl_show(int port, const std::vector<list>& lists)
{
    json arr = json::array();
    table t({"LIST", "KEY", "ATTR-A", "ATTR-B", "ATTR-C", "SOURCE", "DEST-START", "DEST-END", "IMPUTED-BW",
             "PREVIEW"});
    for (list l : lists)
        for (const igmp_ctrl_row& r : read_rows(port, l)) {
            json o = {{"port", port},
                      {"list", list_name(l)},
                      {"row_key", r.row_key},
                      {"attr_a", r.attr_a},
                      {"attr_b", r.attr_b},
                      {"attr_c", r.attr_c},
                      {"source", address_text(r.src_addr)},
                      {"dest_start", address_text(r.dst_start)},
                      {"dest_end", address_text(r.dst_end)},
                      {"imputed_bw", r.imputed_bw}};
            std::string preview = "-";
            if (l == list::dynamic) {
                o["preview_length"] = r.preview_length;
                o["preview_repeat_time"] = r.preview_repeat_time;
                o["preview_repeat_count"] = r.preview_repeat_count;
                o["preview_reset_time"] = r.preview_reset_time;
                preview = std::to_string(r.preview_length) + "/" + std::to_string(r.preview_repeat_time) + "/" +
                          std::to_string(r.preview_repeat_count) + "/" + std::to_string(r.preview_reset_time);
            }
            arr.push_back(o);
            t.add({list_name(l), std::to_string(r.row_key), std::to_string(r.attr_a), std::to_string(r.attr_b),
                   std::to_string(r.attr_c), address_text(r.src_addr), address_text(r.dst_start),
                   address_text(r.dst_end), std::to_string(r.imputed_bw), preview});
        }
    emit(arr, t.render());
}

// Fields a row takes, by list and row part.
const std::vector<std::string> base_fields = {"key", "part", "attr-a", "attr-b", "attr-c", "source",
                                              "dest-start", "dest-end", "imputed-bw"};
const std::vector<std::string> part1_fields = {"key", "part", "source-prefix", "preview-length",
                                               "preview-repeat-time", "preview-repeat-count", "preview-reset-time"};
const std::vector<std::string> part2_fields = {"key", "part", "dest-start-prefix", "dest-end-prefix"};

std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& w : v)
        s += (s.empty() ? "" : ", ") + w;
    return s;
}

void acl_add(int port, list l, const std::vector<std::string>& words)
{
    std::map<std::string, std::string> f;
    for (const auto& [name, text] : pairs_of(words, "acl add")) {
        if (f.count(name))
            throw bad_input(name + " given twice");
        f[name] = text;
    }
    if (!f.count("key"))
        throw bad_input("acl add: the row key is missing (key N)");
    igmp_ctrl_row row{};
    row.row_key = static_cast<uint16_t>(parse_number("key", f["key"], u16_range));
    int part = f.count("part") ? static_cast<int>(parse_number("part", f["part"], range{0, 2})) : 0;
    if (l == list::stat && part != 0)
        throw bad_input("a static row is written whole: part 0 only");
    const std::vector<std::string>& allowed = part == 0 ? base_fields : part == 1 ? part1_fields : part2_fields;
    for (const auto& [name, text] : f)
        if (std::find(allowed.begin(), allowed.end(), name) == allowed.end())
            throw bad_input("'" + name + "' is not a field of a " + list_name(l) + " row part " +
                            std::to_string(part) + "; fields: " + joined(allowed));
    row.row_part = static_cast<uint8_t>(part);
    auto u16 = [&](const char* name) {
        return f.count(name) ? static_cast<uint16_t>(parse_number(name, f[name], u16_range)) : uint16_t{0};
    };
    if (part == 0) {
        row.attr_a = u16("attr-a");
        row.attr_b = u16("attr-b");
        row.attr_c = u16("attr-c");
        if (f.count("imputed-bw"))
            row.imputed_bw = static_cast<uint32_t>(parse_number("imputed-bw", f["imputed-bw"], u32_range));
        for (auto [name, field] : {std::pair{"source", row.src_addr}, std::pair{"dest-start", row.dst_start},
                                   std::pair{"dest-end", row.dst_end}})
            if (f.count(name))
                parse_address(name, f[name], field);
    } else if (part == 1) {
        if (f.count("source-prefix"))
            parse_prefix("source-prefix", f["source-prefix"], row.src_addr);
        row.preview_length = u16("preview-length");
        row.preview_repeat_time = u16("preview-repeat-time");
        row.preview_repeat_count = u16("preview-repeat-count");
        row.preview_reset_time = u16("preview-reset-time");
    } else {
        if (f.count("dest-start-prefix"))
            parse_prefix("dest-start-prefix", f["dest-start-prefix"], row.dst_start);
        // The end's prefix is the start's unless given.
        if (f.count("dest-end-prefix"))
            parse_prefix("dest-end-prefix", f["dest-end-prefix"], row.dst_end);
        else
            memcpy(row.dst_end, row.dst_start, sizeof row.dst_end);
    }
    std::string what = "writing " + std::string(list_name(l)) + " row " + std::to_string(row.row_key) +
                       (l == list::dynamic ? " part " + std::to_string(part) : std::string()) + " of port " +
                       std::to_string(port);
    if (l == list::dynamic) {
        int rc = igmp_set_dyctrlist(port, &row);
        std::string d = diag.take();
        if (!d.empty())
            throw request_failed(what + " failed (" + d + ")");
        if (rc < 0)
            throw request_failed(what + " failed (no stored row with key " + std::to_string(row.row_key) +
                                 " to merge into)");
    } else {
        perform(what, [&] { return igmp_set_staticlist(port, &row); });
    }
}

// ---- VLANs ---------------------------------------------------------------------

int parse_vid(const std::string& text) { return static_cast<int>(parse_number("VLAN id", text, vid_range)); }

void vlan_show(int port)
{
    std::string where = " of port " + std::to_string(port);
    int flag = fetch("reading the VLAN flag" + where, [&] { return igmp_ge_portvlan_flag(port); });
    int n = fetch("counting the VLANs" + where, [&] { return igmp_get_portvlan_cnt(port); });
    json entries = json::array();
    table t({"POSITION", "VID", "SWITCH-VID"});
    for (int i = 0; i < n; i++) {
        int vid = 0, sw = 0;
        perform("reading VLAN entry " + std::to_string(i) + where,
                [&] { return igmp_get_portvlan_id(port, i, &vid, &sw); });
        entries.push_back({{"position", i}, {"vid", vid}, {"switch_vid", sw}});
        t.add({std::to_string(i), std::to_string(vid), std::to_string(sw)});
    }
    emit(json::array({{{"port", port}, {"vlan_flag", flag}, {"entries", entries}}}),
         "port " + std::to_string(port) + " vlan-flag " + std::to_string(flag) + "\n" + t.render());
}

void vlan_pairs(int port)
{
    std::string where = " of port " + std::to_string(port);
    int n = fetch("counting the switching pairs" + where, [&] { return igmp_get_portvlan_switchcnt(port); });
    json arr = json::array();
    table t({"PAIR", "VID", "SWITCH-VID"});
    for (int i = 0; i < n; i++) {
        int vid = 0, sw = 0;
        perform("reading switching pair " + std::to_string(i) + where,
                [&] { return igmp_get_portvlan_switchid(port, i, &vid, &sw); });
        arr.push_back({{"port", port}, {"pair", i}, {"vid", vid}, {"switch_vid", sw}});
        t.add({std::to_string(i), std::to_string(vid), std::to_string(sw)});
    }
    emit(arr, t.render());
}

void mvlan_show()
{
    int n = fetch("counting the multicast VLANs", igmp_get_mulvlan_cnt);
    json arr = json::array();
    table t({"POSITION", "VID"});
    for (int i = 0; i < n; i++) {
        int vid = fetch("reading multicast VLAN " + std::to_string(i), [&] { return igmp_get_mulvlan_id(i); });
        arr.push_back({{"position", i}, {"vid", vid}});
        t.add({std::to_string(i), std::to_string(vid)});
    }
    emit(arr, t.render());
}

// ---- forwarding -----------------------------------------------------------------

struct fwd_key {
    uint32_t key_a = 0, key_b = 0, vlan = 0;
    uint8_t group[16] = {}, source[16] = {};
};

fwd_key parse_fwd_key(const std::vector<std::string>& words)
{
    fwd_key k;
    bool have_group = false;
    for (const auto& [name, text] : pairs_of(words, "fwd")) {
        if (name == "key-a")
            k.key_a = static_cast<uint32_t>(parse_number(name, text, u32_range));
        else if (name == "key-b")
            k.key_b = static_cast<uint32_t>(parse_number(name, text, u32_range));
        else if (name == "vlan")
            k.vlan = static_cast<uint32_t>(parse_vid(text));
        else if (name == "group")
            parse_address(name, text, k.group), have_group = true;
        else if (name == "source")
            parse_address(name, text, k.source);
        else
            throw bad_input("'" + name + "' is not a field of a forwarding entry; fields: key-a, key-b, vlan, "
                            "group, source");
    }
    if (!have_group)
        throw bad_input("fwd: the group is missing (group ADDRESS)");
    return k;
}

void fwd_show()
{
    int n = fetch("counting the forwarding entries", igmp_get_fwdentry_cnt);
    json arr = json::array();
    table t({"POSITION", "KEY-A", "KEY-B", "VLAN", "GROUP", "SOURCE", "CLIENT", "AGE"});
    for (int i = 0; i < n; i++) {
        uint32_t a = 0, b = 0, vlan = 0, age = 0;
        uint8_t group[16], source[16], client[16];
        perform("reading forwarding entry " + std::to_string(i),
                [&] { return igmp_get_fwdentry(i, &a, &b, &vlan, group, source, client, &age); });
        arr.push_back({{"position", i},
                       {"key_a", a},
                       {"key_b", b},
                       {"vlan", vlan},
                       {"group", address_text(group)},
                       {"source", address_text(source)},
                       {"client", address_text(client)},
                       {"age", age}});
        t.add({std::to_string(i), std::to_string(a), std::to_string(b), std::to_string(vlan), address_text(group),
               address_text(source), address_text(client), std::to_string(age)});
    }
    emit(arr, t.render());
}

void fwd_groups(bool ipv6)
{
    // The list takes no buffer size: it writes 60 bytes per forwarding entry,
    // its byte count held in 16 bits, so 64 KiB always holds it.
    std::vector<unsigned char> buf(65536);
    uint8_t count = 0;
    perform("reading the active group list",
            [&] { return igmpONUGetActiveGroupList(0, ipv6 ? 1 : 0, 2, 0, &count, buf.data()); });
    json arr = json::array();
    table t({"GROUP", "SOURCE", "CLIENT", "VLAN", "AGE"});
    auto text = [&](const uint8_t* a) { return ipv6 ? address_text(a) : tail_ipv4_text(a); };
    for (unsigned i = 0; i < count; i++) {
        igmp_active_group g;
        memcpy(&g, buf.data() + i * sizeof g, sizeof g);
        arr.push_back({{"group", text(g.group_addr)},
                       {"source", text(g.source_addr)},
                       {"client", text(g.client_addr)},
                       {"vlan", g.vlan_id},
                       {"age", g.since_join}});
        t.add({text(g.group_addr), text(g.source_addr), text(g.client_addr), std::to_string(g.vlan_id),
               std::to_string(g.since_join)});
    }
    emit(arr, t.render());
}

// ---- the command line ----------------------------------------------------------

struct command_line {
    CLI::App app{"Inspect and change the IGMP snooping module's state.", "igmpctl"};
    std::function<void()> action; // set by the subcommand parsed

    // Strings given on the command line, checked by the action itself so
    // that every refusal reads the same.
    std::string port, a, b;
    std::vector<std::string> words;

    CLI::App* sub(CLI::App* parent, const char* name, const char* help)
    {
        CLI::App* s = parent->add_subcommand(name, help);
        s->fallthrough();
        return s;
    }

    command_line()
    {
        app.set_version_flag("--version", version_text);
        app.add_flag("-j,--json", json_output, "Print one JSON document");
        app.add_flag("-p,--pretty", pretty, "Indent the JSON document");
        app.require_subcommand(1);
        app.footer("Programs reach the module through its ioctl on br0; with the stand-in service,\n"
                   "run igmpctl with LD_PRELOAD=libxpon_igmp_service.so (see docs/service.md).");

        CLI::App* p = sub(&app, "port", "Per-port settings, counters and subscriptions");
        p->add_option("PORT", port, "User port (1-65535)")->required();
        p->require_subcommand(1);
        sub(p, "show", "Every setting and counter of the port")->callback([this] {
            action = [this] { port_show(parse_port(port)); };
        });
        CLI::App* ps = sub(p, "set", "Set settings: NAME VALUE [NAME VALUE...]");
        ps->add_option("NAME VALUE", words, std::string("Settable: ") + names_of_settable())->required();
        ps->callback([this] {
            int pt = parse_port(port);
            auto w = words;
            action = [pt, w] { port_set(pt, w); };
        });
        sub(p, "subscriptions", "The port's subscriptions (group, client)")->callback([this] {
            action = [this] { port_subscriptions(parse_port(port)); };
        });

        CLI::App* s = sub(&app, "system", "System-wide settings and actions");
        s->require_subcommand(1);
        sub(s, "show", "Every readable system setting")->callback([this] { action = system_show; });
        CLI::App* ss = sub(s, "set", "Set settings: NAME VALUE [NAME VALUE...]");
        ss->add_option("NAME VALUE", words,
                       "igmp-flag, xpon-mode (gpon, epon or a number), forwarding-mode, group-number, "
                       "fast-leave (on, off or 0-255, all user ports), debug, downstream-bandwidth-control, "
                       "care-version")
            ->required();
        ss->callback([this] {
            auto w = words;
            action = [w] { system_set(w); };
        });
        sub(s, "clear-hw-entries", "Clear the hardware entries")->callback([this] {
            action = [] { perform("clearing the hardware entries", igmp_clear_hw_entry); };
        });
        CLI::App* chd = sub(s, "clear-hw-drop-entries", "Clear the hardware drop entries");
        chd->add_option("VALUE", a, "Value sent with the request (default 0)");
        chd->callback([this] {
            int v = a.empty() ? 0 : static_cast<int>(parse_number("value", a, i32_range));
            action = [v] { perform("clearing the hardware drop entries", [v] { return igmp_clear_hw_drop_entry(v); }); };
        });

        CLI::App* acl = sub(&app, "acl", "Dynamic and static access-control rows of a port");
        acl->add_option("PORT", port, "User port (1-65535)")->required();
        acl->require_subcommand(1);
        CLI::App* as = sub(acl, "show", "List the rows");
        as->add_option("LIST", a, "dynamic or static (default both)");
        as->callback([this] {
            int pt = parse_port(port);
            std::vector<list> lists = a.empty() ? std::vector<list>{list::dynamic, list::stat}
                                                : std::vector<list>{parse_list(a)};
            action = [pt, lists] { acl_show(pt, lists); };
        });
        CLI::App* aa = sub(acl, "add", "Add or replace a row: LIST key N [part 0|1|2] FIELD VALUE...");
        aa->add_option("LIST", a, "dynamic or static")->required();
        aa->add_option("FIELD VALUE", words,
                       "part 0 (and static rows): attr-a, attr-b, attr-c, source, dest-start, dest-end, "
                       "imputed-bw; part 1: source-prefix (IPv6 /96), preview-length, preview-repeat-time, "
                       "preview-repeat-count, preview-reset-time; part 2: dest-start-prefix, dest-end-prefix")
            ->required();
        aa->callback([this] {
            int pt = parse_port(port);
            list l = parse_list(a);
            auto w = words;
            action = [pt, l, w] { acl_add(pt, l, w); };
        });
        CLI::App* ad = sub(acl, "del", "Delete a row by its key");
        ad->add_option("LIST", a, "dynamic or static")->required();
        ad->add_option("KEY", b, "Row key (0-65535)")->required();
        ad->callback([this] {
            int pt = parse_port(port);
            list l = parse_list(a);
            uint32_t key = static_cast<uint32_t>(parse_number("key", b, u16_range));
            action = [pt, l, key] {
                perform(std::string("deleting ") + list_name(l) + " row " + std::to_string(key) + " of port " +
                            std::to_string(pt),
                        [&] { return l == list::dynamic ? igmp_del_dyctrlist(pt, key) : igmp_del_staticlist(pt, key); });
            };
        });
        CLI::App* ac = sub(acl, "clear", "Delete every row of a list");
        ac->add_option("LIST", a, "dynamic or static")->required();
        ac->callback([this] {
            int pt = parse_port(port);
            list l = parse_list(a);
            action = [pt, l] {
                perform(std::string("clearing the ") + list_name(l) + " rows of port " + std::to_string(pt),
                        [&] { return l == list::dynamic ? igmp_clear_dyctrlist(pt) : igmp_clear_staticlist(pt); });
            };
        });

        CLI::App* v = sub(&app, "vlan", "The VLAN table of a port");
        v->add_option("PORT", port, "User port (1-65535)")->required();
        v->require_subcommand(1);
        sub(v, "show", "The entries and the port's VLAN flag")->callback([this] {
            int pt = parse_port(port);
            action = [pt] { vlan_show(pt); };
        });
        sub(v, "pairs", "The switching pairs (VID switched to another)")->callback([this] {
            int pt = parse_port(port);
            action = [pt] { vlan_pairs(pt); };
        });
        vid_command(v, "add", "Add a VLAN", [](int pt, int vid) {
            perform("adding VLAN " + std::to_string(vid) + " to port " + std::to_string(pt),
                    [&] { return igmp_add_portvlan(pt, vid); });
        });
        vid_command(v, "del", "Delete a VLAN", [](int pt, int vid) {
            perform("deleting VLAN " + std::to_string(vid) + " of port " + std::to_string(pt),
                    [&] { return igmp_del_portvlan(pt, vid); });
        });
        sub(v, "clear", "Delete every VLAN of the port")->callback([this] {
            int pt = parse_port(port);
            action = [pt] { perform("clearing the VLANs of port " + std::to_string(pt), [&] { return igmp_clear_portvlan(pt); }); };
        });
        CLI::App* vs = sub(v, "switch", "Switch VID to SWITCH-VID (adds VID if missing)");
        vs->add_option("VID", a, "VLAN id (0-4095)")->required();
        vs->add_option("SWITCH-VID", b, "VLAN id (0-4095)")->required();
        vs->callback([this] {
            int pt = parse_port(port), vid = parse_vid(a), sw = parse_vid(b);
            action = [pt, vid, sw] {
                perform("switching VLAN " + std::to_string(vid) + " to " + std::to_string(sw) + " on port " +
                            std::to_string(pt),
                        [&] { return igmp_set_portvlan_switchid(pt, vid, sw); });
            };
        });
        CLI::App* vf = sub(v, "flag", "Set the port's VLAN flag");
        vf->add_option("VALUE", a, "Flag")->required();
        vf->callback([this] {
            int pt = parse_port(port);
            int val = static_cast<int>(parse_number("flag", a, i32_range));
            action = [pt, val] {
                perform("setting the VLAN flag of port " + std::to_string(pt), [&] { return igmp_set_portvlan_flag(pt, val); });
            };
        });

        CLI::App* m = sub(&app, "mvlan", "The multicast VLAN table");
        m->require_subcommand(1);
        sub(m, "show", "The multicast VLANs")->callback([this] { action = mvlan_show; });
        CLI::App* ma = sub(m, "add", "Add a multicast VLAN");
        ma->add_option("VID", a, "VLAN id (0-4095)")->required();
        ma->callback([this] {
            int vid = parse_vid(a);
            action = [vid] { perform("adding multicast VLAN " + std::to_string(vid), [&] { return igmp_add_mulvlan(vid); }); };
        });
        CLI::App* md = sub(m, "del", "Delete a multicast VLAN");
        md->add_option("VID", a, "VLAN id (0-4095)")->required();
        md->callback([this] {
            int vid = parse_vid(a);
            action = [vid] { perform("deleting multicast VLAN " + std::to_string(vid), [&] { return igmp_del_mulvlan(vid); }); };
        });
        sub(m, "clear", "Delete every multicast VLAN")->callback([this] {
            action = [] { perform("clearing the multicast VLANs", igmpONU_ClearMulVLan); };
        });
        CLI::App* mf = sub(m, "flag", "Show or set the multicast VLAN flag of an index");
        mf->add_option("INDEX", a, "Index (the stand-in: a user port)")->required();
        mf->add_option("VALUE", b, "New value");
        mf->callback([this] {
            int idx = static_cast<int>(parse_number("index", a, i32_range));
            if (b.empty()) {
                action = [idx] {
                    int f = fetch("reading the multicast VLAN flag of " + std::to_string(idx),
                                  [&] { return igmp_get_mulvlan_flag(idx); });
                    table t({"INDEX", "FLAG"});
                    t.add({std::to_string(idx), std::to_string(f)});
                    emit(json::array({{{"index", idx}, {"flag", f}}}), t.render());
                };
            } else {
                int val = static_cast<int>(parse_number("flag", b, i32_range));
                action = [idx, val] {
                    perform("setting the multicast VLAN flag of " + std::to_string(idx),
                            [&] { return igmp_set_mulvlan_flag(idx, val); });
                };
            }
        });

        CLI::App* f = sub(&app, "fwd", "The forwarding table and the active group list");
        f->require_subcommand(1);
        sub(f, "show", "Every forwarding entry with its age in seconds")->callback([this] { action = fwd_show; });
        for (bool add : {true, false}) {
            CLI::App* fa = sub(f, add ? "add" : "del",
                               add ? "Add an entry: group ADDRESS [source ADDRESS] [vlan VID] [key-a N] [key-b N]"
                                   : "Delete the entries with these fields (as for add)");
            fa->add_option("FIELD VALUE", words, "group, source, vlan, key-a, key-b")->required();
            fa->callback([this, add] {
                fwd_key k = parse_fwd_key(words);
                action = [k, add] {
                    perform(add ? "adding the forwarding entry" : "deleting the forwarding entry", [&] {
                        return add ? igmp_add_fwdentry(k.key_a, k.key_b, k.vlan, k.group, k.source)
                                   : igmp_del_fwdentry(k.key_a, k.key_b, k.vlan, k.group, k.source);
                    });
                };
            });
        }
        sub(f, "clear", "Delete every forwarding entry")->callback([this] {
            action = [] { perform("clearing the forwarding table", igmp_clear_fwdentry); };
        });
        CLI::App* fm = sub(f, "mode", "Show or set the forwarding mode");
        fm->add_option("VALUE", a, "New mode");
        fm->callback([this] {
            if (a.empty()) {
                action = [] {
                    int mode = fetch("reading the forwarding mode", igmp_get_fwdmode);
                    table t({"FORWARDING-MODE"});
                    t.add({std::to_string(mode)});
                    emit(json::array({{{"forwarding_mode", mode}}}), t.render());
                };
            } else {
                int mode = static_cast<int>(parse_number("mode", a, i32_range));
                action = [mode] { perform("setting the forwarding mode", [&] { return igmp_set_fwdmode(mode); }); };
            }
        });
        CLI::App* fg = sub(f, "groups", "The active group list, with the seconds since each join");
        fg->add_option("FORM", a, "ipv6 (default: addresses as stored) or ipv4 (4-byte addresses)");
        fg->callback([this] {
            if (!a.empty() && a != "ipv4" && a != "ipv6")
                throw bad_input("'" + a + "' is not a form of the list: ipv4 or ipv6");
            bool v6 = a != "ipv4";
            action = [v6] { fwd_groups(v6); };
        });
    }

    void vid_command(CLI::App* parent, const char* name, const char* help, void (*run)(int, int))
    {
        CLI::App* c = sub(parent, name, help);
        c->add_option("VID", a, "VLAN id (0-4095)")->required();
        c->callback([this, run] {
            int pt = parse_port(port), vid = parse_vid(a);
            action = [pt, vid, run] { run(pt, vid); };
        });
    }

};

} // namespace
} // namespace igmpctl

int main(int argc, char** argv)
{
    using namespace igmpctl;
    command_line cl;
    try {
        cl.app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return cl.app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return cl.app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return cl.app.exit(e);
    } catch (const CLI::ParseError& e) {
        fprintf(stderr, "igmpctl: %s\nRun with --help for more information.\n", e.what());
        return 2;
    } catch (const bad_input& e) {
        fprintf(stderr, "igmpctl: %s\n", e.what());
        return 2;
    }
    if (!cl.action) {
        fprintf(stderr, "igmpctl: nothing to do\n");
        return 2;
    }
    try {
        out = diag.start();
        cl.action();
        fflush(out);
    } catch (const bad_input& e) {
        fflush(out);
        fprintf(stderr, "igmpctl: %s\n", e.what());
        return 2;
    } catch (const request_failed& e) {
        fflush(out);
        fprintf(stderr, "igmpctl: %s\n", e.what());
        return 1;
    } catch (const std::exception& e) {
        fflush(out);
        fprintf(stderr, "igmpctl: %s\n", e.what());
        return 1;
    }
    return 0;
}
