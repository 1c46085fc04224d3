// SPDX-License-Identifier: MIT
// The dump names the backend that answers the module requests, which the
// client learns from the service's stats answer: the plain service's says
// "model"; a service answering as the bridge agent (the service's own
// frame answers, with the stats naming the bridge backend) gets the
// agent's label of each command and the IGMP functions it does not apply.
// The agent itself on a real bridge: tests/bridge/dump_labels_test.sh.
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
class answering_service {
public:
    answering_service(const temp_dir& dir, uint32_t backend) : path_(dir.file("fake.sock"))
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
                xpond::frames::outcome res = xpond::frames::answer(ctx, in, static_cast<size_t>(n), out);
                if (send(fd, out, res.length, MSG_NOSIGNAL) < 0)
                    break;
            }
            close(fd);
        });
    }

private:
    std::string path_;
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
