// SPDX-License-Identifier: MIT
// The state file's formats: format 3 holds what is in use, so its size
// follows the configuration; files of format 2, as earlier builds wrote
// them, keep loading; every file that is not exactly one is refused with
// its reason.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crc32.h"
#include "service_harness.h"
#include "state_file.h"

namespace {

using namespace svc_test;
namespace state = xpond::state;

std::unique_ptr<igmp_model> empty_model()
{
    auto m = std::make_unique<igmp_model>();
    igmp_model_reset(m.get());
    return m;
}

std::string file_of(const igmp_model& m)
{
    std::vector<unsigned char> buf(state::max_file_size);
    size_t n = state::encode(m, buf.data());
    return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n));
}

bool parses(const std::string& file, igmp_model* m, std::string* why = nullptr)
{
    xpond::message error;
    bool ok = state::parse(file.data(), file.size(), m, &error);
    if (why != nullptr)
        *why = error.c_str();
    return ok;
}

// Fills n entries of every kind, each entry different from the others.
void fill(igmp_model& m, uint32_t subs, uint32_t dyn, uint32_t sta, uint32_t vlan, uint32_t mulvlan, uint32_t fwd)
{
    for (int p = 0; p < IGMP_MODEL_PORTS; p++) {
        igmp_model_port& pt = m.port[p];
        pt.setting[IGMP_SETTING_robustness] = 2 + p;
        pt.counter[IGMP_MODEL_JOIN_MSG] = 100u + static_cast<uint32_t>(p);
        pt.portvlan_flag = p;
        pt.n_subs = subs, pt.n_dyn = dyn, pt.n_sta = sta, pt.n_vlan = vlan;
        for (uint32_t i = 0; i < subs; i++)
            pt.subs[i].group[0] = 239, pt.subs[i].group[15] = static_cast<uint8_t>(i + p);
        for (uint32_t i = 0; i < dyn; i++)
            pt.dyn[i].row_key = i + 1, pt.dyn[i].preview_reset_time = static_cast<uint16_t>(p * 1000 + i);
        for (uint32_t i = 0; i < sta; i++)
            pt.sta[i].row_key = i + 1, pt.sta[i].dst_end[15] = static_cast<uint8_t>(p + i);
        for (uint32_t i = 0; i < vlan; i++)
            pt.vlan[i] = {static_cast<int32_t>(10 + i), static_cast<int32_t>(5000 + p)};
    }
    m.sys.onu_type = 5;
    m.n_mulvlan = mulvlan;
    m.n_fwd = fwd;
    for (uint32_t i = 0; i < mulvlan; i++)
        m.mulvlan[i] = static_cast<int32_t>(300 + i);
    for (uint32_t i = 0; i < fwd; i++)
        m.fwd[i].key_a = 1 + i % 4, m.fwd[i].join_time = 7 * i, m.fwd[i].client_addr[3] = static_cast<uint8_t>(i);
}

// The whole state as it would be after a fresh start with it: what is in
// use equal, every slot past a table's count zero.
void expect_same_in_use(const igmp_model& got, const igmp_model& want)
{
    EXPECT_EQ(file_of(got), file_of(want));
    auto in_use_only = std::make_unique<igmp_model>();
    ASSERT_TRUE(parses(file_of(want), in_use_only.get()));
    EXPECT_EQ(memcmp(&got, in_use_only.get(), sizeof got), 0) << "slots past the counts are not zero";
}

TEST(StateFile, ItsSizeFollowsWhatIsInUse)
{
    auto m = empty_model();
    const size_t empty = state::file_size(*m);
    EXPECT_EQ(file_of(*m).size(), empty);
    EXPECT_LT(empty, 1024u);

    // Each entry costs its own size, in every table.
    const struct {
        const char* name;
        std::function<void(igmp_model&)> add;
        size_t bytes;
    } entries[] = {
        {"subscription", [](igmp_model& s) { s.port[0].n_subs++; }, sizeof(igmp_model_sub)},
        {"dynamic row", [](igmp_model& s) { s.port[1].n_dyn++; }, sizeof(igmp_dyn_entry)},
        {"static row", [](igmp_model& s) { s.port[2].n_sta++; }, sizeof(igmp_sta_entry)},
        {"port VLAN", [](igmp_model& s) { s.port[3].n_vlan++; }, sizeof(igmp_model_vlan)},
        {"multicast VLAN", [](igmp_model& s) { s.n_mulvlan++; }, sizeof(int32_t)},
        {"forwarding entry", [](igmp_model& s) { s.n_fwd++; }, sizeof(igmp_fwd_entry)},
    };
    for (const auto& e : entries) {
        SCOPED_TRACE(e.name);
        auto one = empty_model();
        e.add(*one);
        EXPECT_EQ(state::file_size(*one), empty + e.bytes);
        EXPECT_EQ(file_of(*one).size(), empty + e.bytes);
    }

    // A gateway with a few rows: a few kilobytes.
    auto few = empty_model();
    fill(*few, 2, 4, 2, 4, 2, 8);
    EXPECT_LT(state::file_size(*few), 4096u);

    // Every table full: as long as a file of format 2, and no longer.
    auto full = empty_model();
    fill(*full, IGMP_MODEL_MAX_SUBS, IGMP_MODEL_MAX_DYN, IGMP_MODEL_MAX_STA, IGMP_MODEL_MAX_PORTVLAN,
         IGMP_MODEL_MAX_MULVLAN, IGMP_MODEL_MAX_FWD);
    EXPECT_EQ(state::file_size(*full), state::max_file_size);
    EXPECT_EQ(state::max_file_size, 239388u);
}

TEST(StateFile, EveryTableReadsBackAsItWasSaved)
{
    const struct {
        const char* name;
        uint32_t subs, dyn, sta, vlan, mulvlan, fwd;
    } cases[] = {
        {"empty", 0, 0, 0, 0, 0, 0},
        {"a few of each", 1, 3, 2, 5, 1, 9},
        {"full", IGMP_MODEL_MAX_SUBS, IGMP_MODEL_MAX_DYN, IGMP_MODEL_MAX_STA, IGMP_MODEL_MAX_PORTVLAN,
         IGMP_MODEL_MAX_MULVLAN, IGMP_MODEL_MAX_FWD},
    };
    temp_dir dir;
    const std::string path = dir.file("state");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = empty_model();
        fill(*m, c.subs, c.dyn, c.sta, c.vlan, c.mulvlan, c.fwd);
        xpond::message error;
        ASSERT_TRUE(state::save(path.c_str(), *m, &error)) << error.c_str();
        EXPECT_EQ(read_file(path), file_of(*m));
        auto back = empty_model();
        memset(back.get(), 0x5A, sizeof *back); // nothing of it may stay
        ASSERT_EQ(state::load(path.c_str(), back.get(), &error), state::load_result::loaded) << error.c_str();
        EXPECT_EQ(memcmp(back.get(), m.get(), sizeof *m), 0);
    }
}

// Files of format 2 (the state as in memory, every table at full capacity),
// as the builds before format 3 wrote them: each made by such a build's
// service on a machine of its byte order, with a row on every list, VLANs,
// joins and settings (tests/service/format2_state_files).
struct Fact {
    const char* name;
    std::function<bool(const igmp_model&)> holds;
};

const Fact fixture_facts[] = {
    {"port 1's robustness", [](const igmp_model& m) { return m.port[0].setting[IGMP_SETTING_robustness] == 3; }},
    {"port 1's upstream TCI",
     [](const igmp_model& m) { return m.port[0].setting[IGMP_SETTING_upstream_igmp_tci] == 0xe064; }},
    {"port 1's bandwidth",
     [](const igmp_model& m) {
         return static_cast<uint32_t>(m.port[0].setting[IGMP_SETTING_max_multicast_bandwidth]) == 4000000000u;
     }},
    {"port 4's query interval",
     [](const igmp_model& m) { return m.port[3].setting[IGMP_SETTING_query_interval] == 31; }},
    {"port 2's counter", [](const igmp_model& m) { return m.port[1].counter[IGMP_MODEL_BW_EXCEEDED] == 77; }},
    {"port VLAN flags",
     [](const igmp_model& m) { return m.port[0].portvlan_flag == 1 && m.port[1].portvlan_flag == 1; }},
    {"a multicast VLAN flag", [](const igmp_model& m) { return m.port[1].mulvlan_flag == 9; }},
    {"the system", [](const igmp_model& m) {
         return m.sys.xpon_mode == 2 && m.sys.fwd_mode == 2 && m.sys.group_num == 7 && m.sys.onu_type == 5;
     }},
    {"a row merged from three parts", [](const igmp_model& m) {
         const igmp_dyn_entry& e = m.port[0].dyn[0];
         static const uint8_t src[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1};
         return m.port[0].n_dyn == 2 && e.row_key == 5 && memcmp(e.src_addr, src, 16) == 0 &&
                e.dst_start[0] == 0xff && e.dst_start[12] == 233 && e.preview_reset_time == 120 &&
                e.imputed_bw == 1000 && m.port[0].dyn[1].row_key == 0x8006;
     }},
    {"port 3's row", [](const igmp_model& m) {
         return m.port[2].n_dyn == 1 && m.port[2].dyn[0].row_key == 7 && m.port[2].dyn[0].attr_c == 3;
     }},
    {"static rows", [](const igmp_model& m) {
         return m.port[0].n_sta == 1 && m.port[0].sta[0].row_key == 9 && m.port[0].sta[0].imputed_bw == 500 &&
                m.port[3].n_sta == 1 && m.port[3].sta[0].row_key == 10;
     }},
    {"port VLANs and switching pairs", [](const igmp_model& m) {
         const igmp_model_port& p = m.port[1];
         return p.n_vlan == 3 && p.vlan[0].vid == 10 && p.vlan[0].switch_vid == 10 && p.vlan[1].vid == 20 &&
                p.vlan[1].switch_vid == 30 && p.vlan[2].switch_vid == 50 && m.port[3].n_vlan == 1 &&
                m.port[3].vlan[0].vid == 4000;
     }},
    {"multicast VLANs", [](const igmp_model& m) {
         return m.n_mulvlan == 2 && m.mulvlan[0] == 300 && m.mulvlan[1] == 301;
     }},
    {"forwarding entries and subscriptions", [](const igmp_model& m) {
         for (const igmp_model_port& p : m.port)
             if (p.n_subs != 1)
                 return false;
         const igmp_fwd_entry& added = m.fwd[m.n_fwd - 1];
         return m.n_fwd == 5 && m.fwd[0].key_a == 1 && m.fwd[0].vlan_id == 100 && m.fwd[0].group_addr[3] == 1 &&
                added.key_a == 3 && added.key_b == 7 && added.vlan_id == 9 && added.group_addr[0] == 239;
     }},
};

std::string fixture(bool big_endian)
{
    return std::string(SVC_STATE_FILES) + (big_endian ? "/big-endian" : "/little-endian");
}

constexpr bool big_endian_here = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

TEST(StateFile, FilesOfFormat2KeepLoading)
{
    // Copied, so that the file is the test's user's own and only it may
    // write it, as a state file must be.
    temp_dir dir;
    const std::string path = dir.file("state");
    const std::string old = read_file(fixture(big_endian_here));
    ASSERT_EQ(old.size(), 239388u);
    {
        std::ofstream(path, std::ios::binary) << old;
    }
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    auto m = empty_model();
    xpond::message error;
    ASSERT_EQ(state::load(path.c_str(), m.get(), &error), state::load_result::loaded) << error.c_str();
    for (const Fact& f : fixture_facts)
        EXPECT_TRUE(f.holds(*m)) << f.name;

    // Saved again, it is a file of format 3 of what is in use, which reads
    // back the same.
    ASSERT_TRUE(state::save(path.c_str(), *m, &error)) << error.c_str();
    const std::string now = read_file(path);
    EXPECT_EQ(now.size(), state::file_size(*m));
    EXPECT_LT(now.size(), 4096u);
    uint32_t version = 0;
    memcpy(&version, now.data() + state::version_offset, 4);
    EXPECT_EQ(version, 3u);
    auto again = empty_model();
    ASSERT_EQ(state::load(path.c_str(), again.get(), &error), state::load_result::loaded) << error.c_str();
    for (const Fact& f : fixture_facts)
        EXPECT_TRUE(f.holds(*again)) << f.name;
    expect_same_in_use(*again, *m);

    // The other byte order's file is refused as such.
    std::string why;
    EXPECT_FALSE(parses(read_file(fixture(!big_endian_here)), again.get(), &why));
    EXPECT_EQ(why, "written on a machine of the other byte order");
}

void put_u32(std::string& f, size_t at, uint32_t v) { memcpy(f.data() + at, &v, 4); }
void put_u64(std::string& f, size_t at, uint64_t v) { memcpy(f.data() + at, &v, 8); }
// The header's size and checksum made right for what follows it.
void seal(std::string& f)
{
    put_u64(f, state::size_offset, f.size() - state::header_size);
    put_u32(f, state::checksum_offset, xpon::crc32(f.data() + state::header_size, f.size() - state::header_size));
}

struct Refusal {
    const char* name;
    bool format2; // a change of the format-2 file, else of a format-3 one
    std::function<void(std::string&)> change;
    const char* message; // the start of the reason
};

TEST(StateFile, AFileThatIsNotExactlyOneIsRefusedWithItsReason)
{
    // Format 3: a state with one forwarding entry, which ends the file.
    auto m = empty_model();
    fill(*m, 0, 0, 0, 0, 0, 1);
    const std::string three = file_of(*m);
    const size_t n_fwd_at = three.size() - sizeof(igmp_fwd_entry) - 4;
    const std::string two = read_file(fixture(big_endian_here));

    const Refusal cases[] = {
        {"a count beyond the capacity", false,
         [&](std::string& f) {
             put_u32(f, n_fwd_at, IGMP_MODEL_MAX_FWD + 1);
             f.append((IGMP_MODEL_MAX_FWD) * sizeof(igmp_fwd_entry), '\0');
             seal(f);
         },
         "a table count exceeds the module's capacity"},
        {"a count beyond the capacity, entries short", false,
         [&](std::string& f) {
             put_u32(f, n_fwd_at, 100000);
             seal(f);
         },
         "a table count exceeds the module's capacity"},
        {"tables longer than the state", false,
         [&](std::string& f) {
             put_u32(f, n_fwd_at, 2);
             seal(f);
         },
         "its tables do not take its "},
        {"bytes after the tables", false,
         [](std::string& f) {
             f.append(4, '\0');
             seal(f);
         },
         "its tables do not take its "},
        {"a state longer than every table full", false,
         [](std::string& f) { put_u64(f, state::size_offset, sizeof(igmp_model) + 1); },
         "holds a state of 239349 bytes, this build keeps at most 239348"},
        {"torn", false, [](std::string& f) { f.resize(f.size() - 1); }, "truncated ("},
        {"a flipped bit", false, [](std::string& f) { f[state::header_size + 5] ^= 0x10; },
         "checksum mismatch, the file is corrupt"},
        {"another layout", false, [](std::string& f) { put_u64(f, state::layout_offset, state::layout() ^ 1); },
         "written for another layout of the state (layout "},
        {"format 2, a flipped bit", true, [](std::string& f) { f[5000] ^= 0x10; },
         "checksum mismatch, the file is corrupt"},
        {"format 2, torn", true, [](std::string& f) { f.resize(f.size() / 2); }, "truncated (119694 of 239388 bytes)"},
        {"format 2, another layout", true,
         [](std::string& f) { put_u64(f, state::layout_offset, state::layout(2) ^ 1); },
         "written for another layout of the state (layout "},
        {"format 2, a count beyond the capacity", true,
         [](std::string& f) {
             put_u32(f, state::header_size + offsetof(igmp_model, n_fwd), IGMP_MODEL_MAX_FWD + 1);
             put_u32(f, state::checksum_offset,
                     xpon::crc32(f.data() + state::header_size, f.size() - state::header_size));
         },
         "a table count exceeds the module's capacity"},
        {"format 2, another size", true,
         [](std::string& f) { put_u64(f, state::size_offset, 1234); },
         "holds a state of 1234 bytes, this build keeps 239348"},
        {"format 4", false, [](std::string& f) { put_u32(f, state::version_offset, 4); },
         "format version 4, this service reads versions 2 and 3"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = c.format2 ? two : three;
        c.change(bad);
        auto into = empty_model();
        into->sys.onu_type = 99;
        std::string why;
        EXPECT_FALSE(parses(bad, into.get(), &why));
        EXPECT_EQ(why.rfind(c.message, 0), 0u) << why;
        EXPECT_EQ(into->sys.onu_type, 99) << "a refused file changed the state";
    }
    // Both unchanged load.
    auto ok = empty_model();
    EXPECT_TRUE(parses(three, ok.get()));
    EXPECT_TRUE(parses(two, ok.get()));
}

TEST(StateFile, AStateBeyondTheCapacitiesIsNotSaved)
{
    temp_dir dir;
    const std::string path = dir.file("state");
    auto m = empty_model();
    m->port[2].n_sta = IGMP_MODEL_MAX_STA + 1;
    xpond::message error;
    EXPECT_FALSE(state::save(path.c_str(), *m, &error));
    EXPECT_NE(strstr(error.c_str(), "a table count exceeds the module's capacity"), nullptr) << error.c_str();
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0);
    // Every table's count: at its capacity valid, one more not.
    struct {
        const char* name;
        uint32_t igmp_model::*sys;
        uint32_t igmp_model_port::*port;
        uint32_t max;
    } counts[] = {
        {"subscriptions", nullptr, &igmp_model_port::n_subs, IGMP_MODEL_MAX_SUBS},
        {"dynamic rows", nullptr, &igmp_model_port::n_dyn, IGMP_MODEL_MAX_DYN},
        {"static rows", nullptr, &igmp_model_port::n_sta, IGMP_MODEL_MAX_STA},
        {"port VLANs", nullptr, &igmp_model_port::n_vlan, IGMP_MODEL_MAX_PORTVLAN},
        {"multicast VLANs", &igmp_model::n_mulvlan, nullptr, IGMP_MODEL_MAX_MULVLAN},
        {"forwarding entries", &igmp_model::n_fwd, nullptr, IGMP_MODEL_MAX_FWD},
    };
    for (const auto& c : counts) {
        for (uint32_t n : {c.max, c.max + 1}) {
            auto s = empty_model();
            if (c.sys)
                (*s).*c.sys = n;
            else
                s->port[3].*c.port = n;
            EXPECT_EQ(state::counts_valid(*s), n == c.max) << c.name << " " << n;
        }
    }
}

} // namespace
