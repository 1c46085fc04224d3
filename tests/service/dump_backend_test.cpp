// SPDX-License-Identifier: MIT
// The dump names the backend that answers the module requests, which the
// client learns from the service's stats answer: the plain service's says
// "model"; a service answering as the bridge agent (the service's own
// frame answers, with the stats naming the bridge backend) gets the
// agent's label of each command and the IGMP functions it does not apply.
// The stats answer both ways: an older client (no body) gets the 40 bytes
// it always got, a newer one the counters too, and a newer client of an
// older service (which refuses the body) the stats without counters.
// The agent itself on a real bridge: tests/bridge/dump_labels_test.sh.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "emulator_threads.h"
#include "frames.h"
#include "igmp_model.h"
#include "igmp_proto.h"
#include "labels.h"
#include "service_harness.h"
#include "wire.h"

namespace {

using namespace svc_test;
using json = nlohmann::json;
namespace wire = xpond::wire;

// Answers the frames of one client with the service's own answers over a
// model of its own, its stats naming `backend`.
// Two counters: names, then rows.
size_t two_counters(void*, unsigned char* out, size_t)
{
    const char names[2][wire::counter_name] = {"no_rows", "send_failed"};
    const uint32_t rows[2][wire::counter_places] = {{0, 0, 0, 5, 0}, {2, 0, 0, 0, 0}};
    memcpy(out, names, sizeof names);
    memcpy(out + sizeof names, rows, sizeof rows);
    return 2;
}

// The service as it was before the stats frame took a body: that body is
// refused as a bad frame, and the answer is the 40 bytes alone.
bool older_refuses(const unsigned char* in, size_t n, unsigned char* out, size_t* len)
{
    wire::header h;
    memcpy(&h, in, sizeof h);
    if (h.op != wire::op_stats || n == sizeof h)
        return false;
    *len = wire::build_reply(out, wire::op_stats, -EPROTO, 0);
    return true;
}

// Answers the frames of one client with the service's own answers over a
// model of its own, its stats naming `backend` (with counters, or as an
// older service).
enum class kind { current, older };

class answering_service {
public:
    answering_service(const temp_dir& dir, uint32_t backend, kind k = kind::current)
        : path_(dir.file("fake.sock")), kind_(k)
    {
        static igmp_model m;
        igmp_model_reset(&m);
        model_ = &m;
        stats_.backend = backend;
        listen_fd_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
        if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listen_fd_, 1) != 0)
            abort();
    }
    ~answering_service()
    {
        if (thread_.joinable())
            thread_.join();
        close(listen_fd_);
    }

    igmp_model& model() { return *model_; }
    const std::string& path() const { return path_; }

    // Serves one client, until it hangs up, in a thread of its own.
    void serve_one()
    {
        thread_ = std::thread([this] {
            pollfd p = {listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 30000) != 1)
                return;
            int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            static unsigned char in[wire::max_request + 1], out[wire::max_reply];
            for (ssize_t n; (n = recv(fd, in, sizeof in, 0)) > 0;) {
                xpond::frames::context ctx = {model_, &stats_, 100, false};
                if (stats_.backend == wire::backend_bridge)
                    ctx.counters = two_counters;
                size_t len = 0;
                if (kind_ != kind::older || !older_refuses(in, static_cast<size_t>(n), out, &len))
                    len = xpond::frames::answer(ctx, in, static_cast<size_t>(n), out).length;
                if (send(fd, out, len, MSG_NOSIGNAL) < 0)
                    break;
            }
            close(fd);
        });
    }

private:
    std::string path_;
    kind kind_;
    igmp_model* model_ = nullptr;
    wire::stats_body stats_{};
    int listen_fd_ = -1;
    std::thread thread_;
};

result dump(const temp_dir& dir, const std::string& socket)
{
    return run(dir, {SVC_DAEMON, "--socket", socket, "dump", "--compact"}, socket, false);
}

void set_function(igmp_model& m, int port, uint64_t value)
{
    igmp_model_env env = {};
    igmp_model_request req = {IGMP_REQUEST_TYPE, IGMP_CMD_SET_FUNC, port, value};
    ASSERT_EQ(igmp_model_handle(&m, &env, &req), 0);
}

const char* const state_keys[] = {"system", "ports", "subscriptions", "acl", "vlans", "multicast_vlans",
                                  "multicast_vlan_flags", "forwarding", "hardware", "service"};

TEST(DumpBackend, ThePlainServiceIsTheModel)
{
    temp_dir dir;
    service svc(dir);
    ASSERT_TRUE(svc.started()) << svc.log();
    result r = dump(dir, svc.socket());
    ASSERT_EQ(r.status, 0) << r.err;
    json d = json::parse(r.out);
    EXPECT_EQ(d["backend"], "model");
    EXPECT_FALSE(d.contains("commands"));
    EXPECT_FALSE(d.contains("not_applied"));
    for (const char* k : state_keys)
        EXPECT_TRUE(d.contains(k)) << k;
}

TEST(DumpBackend, TheBridgeAgentsDumpCarriesTheLabels)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    temp_dir dir;
    answering_service agent(dir, wire::backend_bridge);
    set_function(agent.model(), 2, 1);
    set_function(agent.model(), 3, 3);
    // Port 4: an unauthorized join behaviour of no meaning, and a version
    // that the model refuses, as a state file of an earlier build holds it.
    agent.model().port[3].setting[IGMP_SETTING_unauthorized_join_behaviour] = 2;
    agent.model().port[3].setting[IGMP_SETTING_igmp_version] = 7;
    agent.serve_one();
    result r = dump(dir, agent.path());
    ASSERT_EQ(r.status, 0) << r.err;
    json d = json::parse(r.out);
    EXPECT_EQ(d["backend"], "bridge");
    for (const char* k : state_keys)
        EXPECT_TRUE(d.contains(k)) << k;
    EXPECT_EQ(d["ports"][1]["igmp_function"], 1);

    // One record a command, in the list's order.
    const json& commands = d["commands"];
    ASSERT_EQ(commands.size(), size_t{IGMP_COMMANDS});
    for (int i = 0; i < IGMP_COMMANDS; i++) {
        const json& c = commands[i];
        EXPECT_EQ(c["code"], igmp_proto::commands[i].code) << i;
        EXPECT_EQ(c["name"], igmp_proto::commands[i].name) << i;
        EXPECT_EQ(c["label"], xpon_bridge::label_text(xpon_bridge::command_labels[i].kind)) << i;
    }
    auto label_of = [&](int code) { return commands[igmp_proto::row_of(code)]["label"]; };
    EXPECT_EQ(label_of(IGMP_CMD_SET_IGMP_FLAG), "applied to the bridge");
    EXPECT_EQ(label_of(IGMP_CMD_SET_QUERY_INTERVAL), "applied to the bridge, and enforced by the agent");
    EXPECT_EQ(label_of(IGMP_CMD_ADD_DYN), "enforced by the agent");
    EXPECT_EQ(label_of(IGMP_CMD_SET_FUNC), "enforced by the agent for 0, 1 and 2; other values stored only");
    EXPECT_EQ(label_of(IGMP_CMD_ADD_MULVLAN), "stored only");

    // Port 3 asks for an IGMP function of no meaning, which the agent keeps
    // only; port 2's (proxy reporting) it applies.  Port 4's two, in the
    // order of the port's settings.
    const json want = json::parse(R"([
        {"port": 3, "setting": "igmp_function", "value": 3, "label": "stored only"},
        {"port": 4, "setting": "igmp_version", "value": 7, "label": "stored only"},
        {"port": 4, "setting": "unauthorized_join_behaviour", "value": 2, "label": "stored only"}])");
    EXPECT_EQ(d["not_applied"], want) << d["not_applied"].dump();

    // The agent's counters, by name: its own number, then ports 1-4.
    EXPECT_EQ(d["service"]["counters"], json::parse(R"({"no_rows": [0, 0, 0, 5, 0], "send_failed": [2, 0, 0, 0, 0]})"))
        << d["service"].dump();
}

// An older service, which takes no body in the stats frame: the dump and
// the stats are as they were, without counters.
TEST(DumpBackend, AnOlderServiceIsReadWithoutCounters)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    for (const char* what : {"dump", "stats"}) {
        temp_dir dir;
        answering_service older(dir, wire::backend_bridge, kind::older);
        older.serve_one();
        result r = run(dir, {SVC_DAEMON, "--socket", older.path(), what}, older.path(), false);
        ASSERT_EQ(r.status, 0) << what << ": " << r.err;
        json d = json::parse(r.out);
        const json& st = std::string(what) == "dump" ? d["service"] : d;
        EXPECT_TRUE(st.contains("requests")) << what;
        EXPECT_FALSE(st.contains("counters")) << what;
    }
}

// The frames themselves: the answer without a body is the 40 bytes that
// older clients take whole; with one, the counters follow, and what a
// newer service might add after them is left alone.
TEST(StatsAnswer, BothWays)
{
    static igmp_model m;
    igmp_model_reset(&m);
    wire::stats_body st{};
    st.requests = 9;
    st.backend = wire::backend_bridge;
    xpond::frames::context ctx = {&m, &st, 100, false};
    ctx.counters = two_counters;
    alignas(8) static unsigned char in[wire::max_request], out[wire::max_reply];
    wire::answer a;
    wire::stats_answer got;

    size_t n = wire::build_frame(in, sizeof in, wire::op_stats, nullptr, 0);
    size_t len = xpond::frames::answer(ctx, in, n, out).length;
    ASSERT_TRUE(wire::check_reply(out, len, wire::op_stats, &a));
    EXPECT_EQ(a.rc, 0);
    EXPECT_EQ(a.payload_len, sizeof(wire::stats_body)) << "what an older client takes whole";
    ASSERT_TRUE(wire::read_stats(a.payload, a.payload_len, false, &got));
    EXPECT_EQ(got.stats.requests, 9u);
    EXPECT_EQ(got.n, 0u);

    const wire::stats_request want = {wire::stats_counters, 0};
    n = wire::build_frame(in, sizeof in, wire::op_stats, &want, sizeof want);
    len = xpond::frames::answer(ctx, in, n, out).length;
    ASSERT_TRUE(wire::check_reply(out, len, wire::op_stats, &a));
    ASSERT_EQ(a.payload_len, sizeof(wire::stats_body) + sizeof(wire::counters_head) +
                                 2 * (wire::counter_name + 4 * wire::counter_places));
    ASSERT_TRUE(wire::read_stats(a.payload, a.payload_len, true, &got));
    ASSERT_EQ(got.n, 2u);
    EXPECT_STREQ(got.names[0], "no_rows");
    EXPECT_STREQ(got.names[1], "send_failed");
    EXPECT_EQ(got.counts[0][3], 5u);
    EXPECT_EQ(got.counts[1][0], 2u);

    // The model's backend has no counters: a head of none.
    ctx.counters = nullptr;
    len = xpond::frames::answer(ctx, in, n, out).length;
    ASSERT_TRUE(wire::check_reply(out, len, wire::op_stats, &a));
    ASSERT_TRUE(wire::read_stats(a.payload, a.payload_len, true, &got));
    EXPECT_EQ(got.n, 0u);

    // A body of another size is a bad frame.
    n = wire::build_frame(in, sizeof in, wire::op_stats, &want, 4);
    EXPECT_TRUE(xpond::frames::answer(ctx, in, n, out).rejected);
}

// What read_stats refuses of a payload with counters, and what it takes.
TEST(StatsAnswer, MalformedCountersAreRefused)
{
    struct payload {
        wire::stats_body st;
        wire::counters_head h;
        char names[2][wire::counter_name];
        uint32_t rows[2][wire::counter_places];
        uint32_t later; // a newer service's part
    };
    auto good = [] {
        payload p{};
        p.st.backend = wire::backend_bridge;
        p.h = {2, IGMP_MODEL_PORTS + 1};
        snprintf(p.names[0], sizeof p.names[0], "a");
        snprintf(p.names[1], sizeof p.names[1], "b_2");
        return p;
    };
    const size_t whole = offsetof(payload, later);
    struct {
        const char* what;
        void (*spoil)(payload&);
        size_t len;
        bool taken;
    } cases[] = {
        {"as it is", [](payload&) {}, whole, true},
        {"with a later part", [](payload&) {}, sizeof(payload), true},
        {"a record short", [](payload&) {}, whole - 1, false},
        {"no head", [](payload&) {}, sizeof(wire::stats_body), false},
        {"other places", [](payload& p) { p.h.places = 3; }, whole, false},
        {"too many", [](payload& p) { p.h.n = wire::max_counters + 1; }, whole, false},
        {"a name without its end", [](payload& p) { memset(p.names[1], 'x', sizeof p.names[1]); }, whole, false},
        // Names are the service's words, which the printers escape.
        {"a name of other letters", [](payload& p) { p.names[0][0] = '"'; }, whole, true},
        {"an unknown backend", [](payload& p) { p.st.backend = 9; }, whole, false},
    };
    for (const auto& c : cases) {
        payload p = good();
        c.spoil(p);
        wire::stats_answer got;
        EXPECT_EQ(wire::read_stats(reinterpret_cast<const unsigned char*>(&p), c.len, true, &got), c.taken) << c.what;
    }
}

// A stats answer naming a backend that this build does not know is not
// one: the client says so and prints nothing.
TEST(DumpBackend, AnUnknownBackendIsRefused)
{
    XPON_SKIP_WITHOUT_THREADS(); // the service answers in a thread of the test
    temp_dir dir;
    answering_service other(dir, 7);
    other.serve_one();
    result r = dump(dir, other.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("xpon_igmpd: "), std::string::npos) << r.err;
}

} // namespace
