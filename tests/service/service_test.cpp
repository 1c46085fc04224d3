// SPDX-License-Identifier: MIT
// The module service: one state for every program, exact block sizes across
// the socket, bad frames answered and logged, a clean stop, the state file.
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame_helpers.h"
#include "igmp_model.h"
#include "service_harness.h"
#include "crc32.h"
#include "state_file.h"
#include "wire.h"

namespace {

using namespace svc_test;
using json = nlohmann::json;

// Drives a running service process from outside and compares what it answers, logs and saves.
// Tests reach it three ways: the probe program started through svc.run, control commands through
// svc.control, and raw frames sent with ask on a connection of the test's own. Results are read
// back from a JSON dump, the log text or the socket's file status. This fixture gives its tests a
// fresh temporary folder and a service without a state file. The persistence tests further down
// start services with --state, or call the save and load functions directly, to check what is on
// disk.
class ServiceTest : public testing::Test {
protected:
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can take a
    // listening service for granted.
    void SetUp() override { ASSERT_TRUE(svc.started()) << svc.log(); }

    // Starts a new probe process for the read, so the value comes from the service and not from
    // anything an earlier client remembers. The text keeps the probe's newline, hence comparisons
    // such as "7\n". The check is EXPECT because ASSERT cannot be used in a function that returns
    // a value.
    std::string get(int command, int index)
    {
        result r = svc.run({SVC_PROBE, "get", std::to_string(command), std::to_string(index)});
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // Parses the control command's output. Text that is not JSON makes json::parse throw, which
    // GoogleTest reports as a failure of the running test.
    json dump()
    {
        result r = svc.control({"dump"});
        EXPECT_EQ(r.status, 0) << r.err;
        return json::parse(r.out);
    }

    // Must stay declared before svc: the service is constructed from the folder, and the reverse
    // order of destruction ends the service object while its folder still exists.
    temp_dir dir;
    service svc{dir};
};

TEST_F(ServiceTest, SocketIsOwnerOnly)
{
    struct stat st;
    // lstat does not follow a symbolic link, so the socket itself has to stand at this path. The
    // mask 0777 below drops the file type bits and leaves the permissions alone.
    ASSERT_EQ(lstat(svc.socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ServiceTest, ProgramsSeeOneState)
{
    // One probe process sets the robustness with 1018 and another reads it with 1017. Ports count
    // from 1 in commands and from 0 in the dump, so port 2 shows up as ports[1].
    result set = svc.run({SVC_PROBE, "set", "1018", "2", "7"});
    ASSERT_EQ(set.status, 0) << set.err;
    EXPECT_EQ(set.out, "0\n");
    EXPECT_EQ(get(1017, 2), "7\n");
    EXPECT_EQ(dump()["ports"][1]["robustness"], 7);
}

TEST_F(ServiceTest, TwoClientsAtOnceShareTheState)
{
    // Both probes are started before either is waited for. Probe a sets port 1 to 1..300 and
    // watches port 2, while b does the reverse; each exits with 1 if the value it watches ever
    // falls. Whatever the interleaving, both ports must end at 300.
    running a(dir, {SVC_PROBE, "race", "1", "2", "300"}, svc.socket());
    running b(dir, {SVC_PROBE, "race", "2", "1", "300"}, svc.socket());
    result ra = a.wait(), rb = b.wait();
    EXPECT_EQ(ra.status, 0) << ra.err;
    EXPECT_EQ(rb.status, 0) << rb.err;
    EXPECT_EQ(get(1023, 1), "300\n");
    EXPECT_EQ(get(1023, 2), "300\n");
}

TEST_F(ServiceTest, BlocksCrossWithTheirExactSizes)
{
    // Has to come before the probe's "sizes" run. The join takes position 0 of the forwarding
    // table, and the probe then looks for the entry it adds itself at position 1.
    ASSERT_EQ(svc.control({"join", "--port", "1", "--vlan", "10", "--group", "239.1.1.1", "--client", "10.0.0.2"})
                  .status,
              0);
    // Counts the commands that copy something out by the same rule the probe uses: results count,
    // blocks only when their out_size is not 0. The expected "ok N" therefore follows the command
    // table when commands are added, and a command the probe skipped would show as a smaller N.
    size_t with_output = 0;
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        const igmp_model_command* c = igmp_model_command_at(i);
        with_output += c->kind == IGMP_MODEL_RESULT || (c->kind == IGMP_MODEL_BLOCK && c->out_size != 0);
    }
    result r = svc.run({SVC_PROBE, "sizes"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok " + std::to_string(with_output) + "\n");
}

// The shim answers EFAULT where the module would (an address it cannot
// reach) instead of crashing the program; nothing reached the state.
TEST_F(ServiceTest, AnAddressThatCannotBeReachedIsEfault)
{
    result r = svc.run({SVC_PROBE, "faults"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n") << r.err;
    // Robustness starts at 2, so reading 2 here shows that no failed request changed it.
    EXPECT_EQ(get(1017, 2), "2\n");
    json d = dump();
    // Needed before the empty() check: indexing a missing key yields a null JSON value, and
    // empty() is true of null as well. Without this line a dump that lacks "acl" would pass.
    ASSERT_TRUE(d["acl"].is_array()) << d.dump();
    EXPECT_TRUE(d["acl"].empty()) << d.dump();
}

TEST_F(ServiceTest, ForkedChildGetsItsOwnConnection)
{
    if (!fork_works())
        GTEST_SKIP() << "fork under this emulator hangs";
    // In the probe the parent sets port 3 to 6, the child reads 6 and sets 7, and the parent then
    // reads 7. "ok" thus means that both processes were served after the fork and saw the same
    // state.
    result r = svc.run({SVC_PROBE, "fork"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok\n");
}

TEST_F(ServiceTest, ControlSideSimulatesTheNetwork)
{
    // The "--ago" pair has to stay last, because the leave below is made from this list by cutting
    // off its final two elements.
    std::vector<std::string> join = {"join", "--port", "3", "--vlan", "100", "--group", "ff0e::db8:1",
                                     "--source", "2001:db8::5", "--client", "fe80::2", "--ago", "30"};
    ASSERT_EQ(svc.control(join).status, 0);
    // 4294967295 is the largest unsigned 32-bit value and would appear as -1 if the counter were
    // treated as signed. The type of -7 on the next line checks the opposite case, a signed value
    // that must keep its sign.
    ASSERT_EQ(svc.control({"counter", "--port", "3", "bandwidth-exceeded", "4294967295"}).status, 0);
    ASSERT_EQ(svc.control({"onu-type", "-7"}).status, 0);
    json s = dump();
    EXPECT_EQ(s["system"]["onu_type"], -7);
    EXPECT_EQ(s["ports"][2]["bandwidth_exceeded_counter"], 4294967295u);
    EXPECT_EQ(s["ports"][2]["join_messages_counter"], 1);
    ASSERT_EQ(s["forwarding"].size(), 1u);
    EXPECT_EQ(s["forwarding"][0]["group"], "ff0e::db8:1");
    EXPECT_EQ(s["forwarding"][0]["source"], "2001:db8::5");
    EXPECT_EQ(s["forwarding"][0]["client"], "fe80::2");
    EXPECT_EQ(s["forwarding"][0]["vlan"], 100);
    EXPECT_EQ(s["subscriptions"][0]["group"], "ff0e::db8:1");

    // Turns the join into the matching leave: the verb is replaced and "--ago 30" dropped, while
    // port, VLAN, group, source and client stay the same so that the entry is found.
    join[0] = "leave";
    join.resize(join.size() - 2);
    ASSERT_EQ(svc.control(join).status, 0);
    EXPECT_TRUE(dump()["forwarding"].empty());
    // The entry is already gone, so the same leave must now fail with exit status 1 and the
    // system's text for ENOENT.
    result again = svc.control(join);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("leave refused: No such file or directory"), std::string::npos) << again.err;

    result bad = svc.control({"join", "--port", "5", "--vlan", "1", "--group", "239.0.0.1", "--client", "1.2.3.4"});
    EXPECT_NE(bad.status, 0);
    // The last part, 300, does not fit in a byte. The message is checked as well as the status, so
    // that a failure for some other reason does not pass.
    result addr = svc.control({"join", "--port", "1", "--vlan", "1", "--group", "239.0.0.300", "--client", "1.2.3.4"});
    EXPECT_NE(addr.status, 0);
    EXPECT_NE(addr.err.find("not an IPv4 or IPv6 address: 239.0.0.300"), std::string::npos) << addr.err;
}

// ---- frames that are not frames ---------------------------------------------

struct BadFrame {
    const char* name;
    // Builds the bytes when the loop reaches the case.
    std::function<std::vector<unsigned char>()> make;
    // The negative errno expected in the service's reply.
    int rc;
    // A piece of text that the log must contain once the reply has arrived.
    const char* logged;
};

TEST_F(ServiceTest, BadFramesGetNegativeAnswersAndAreLogged)
{
    // The header cases start from a whole stats frame, a bare 16-byte header, and patch one field,
    // so that one check alone can refuse it; length 17, for example, is one more than the real
    // size. The block cases sit close to the limit too: ADD_DYN carries 80 bytes and gets 79.
    // Framing and size errors expect -EPROTO, an oversized frame -EMSGSIZE, a wrong type word or
    // dump position -EINVAL, and an unknown command -EOPNOTSUPP.
    const BadFrame cases[] = {
        {"empty", [] { return std::vector<unsigned char>(); }, -EPROTO, "an empty message"},
        {"short", [] { return std::vector<unsigned char>(3, 0x58); }, -EPROTO, "short frame of 3 bytes"},
        {"oversized", [] { return std::vector<unsigned char>(4000, 0); }, -EMSGSIZE, "oversized frame of 4000 bytes"},
        {"bad magic",
         [] { return patched(frame(wire::op_stats, nullptr, 0), [](wire::header& h) { h.magic = 0x12345678; }); },
         -EPROTO, "bad magic word 0x12345678"},
        {"other byte order",
         [] { return patched(frame(wire::op_stats, nullptr, 0), [](wire::header& h) { h.magic = wire::magic_swapped; }); },
         -EPROTO, "a client of the other byte order"},
        {"version",
         [] { return patched(frame(wire::op_stats, nullptr, 0), [](wire::header& h) { h.version = 2; }); },
         -EPROTO, "protocol version 2"},
        {"length word",
         [] { return patched(frame(wire::op_stats, nullptr, 0), [](wire::header& h) { h.length = 17; }); },
         -EPROTO, "length word 17 in a frame of 16 bytes"},
        {"reserved word",
         [] { return patched(frame(wire::op_stats, nullptr, 0), [](wire::header& h) { h.reserved = 0x5a; }); },
         -EPROTO, "reserved header word 0x5a, not 0"},
        {"unknown operation", [] { return frame(99, nullptr, 0); }, -EPROTO, "unknown frame operation 99"},
        {"operation 0", [] { return frame(0, nullptr, 0); }, -EPROTO, "unknown frame operation 0"},
        {"short request", [] { return frame(wire::op_request, "abcd", 4); }, -EPROTO, "request body of 4 bytes, it carries at least 24"},
        {"wrong type word", [] { return request_frame(999, IGMP_CMD_SET_ROBUST, 1, 2, 0); }, -EINVAL,
         "wrong type word 999 (command 1018)"},
        {"unknown command", [] { return request_frame(IGMP_REQUEST_TYPE, 9999, 1, 2, 0); }, -EOPNOTSUPP,
         "unknown command 9999"},
        {"block too short", [] { return request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_ADD_DYN, 1, 0x1000, 79); },
         -EPROTO, "command 2001 with a block of 79 bytes, it carries 80"},
        {"block too long", [] { return request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_ADD_FWD, 0, 0x1000, 68); },
         -EPROTO, "command 4001 with a block of 68 bytes, it carries 44"},
        {"block on a value command", [] { return request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_SET_ROBUST, 1, 2, 4); },
         -EPROTO, "command 1018 with a block of 4 bytes, it carries 0"},
        {"short join", [] { return frame(wire::op_join, "abcdefgh", 8); }, -EPROTO, "join body of 8 bytes, it carries 64"},
        {"dump past the end",
         [] {
             // sizeof(igmp_model) is the first position past the last byte of the state, so this
             // tests the limit itself and not a value far beyond it.
             wire::dump_body d = {static_cast<uint32_t>(sizeof(igmp_model)), 0};
             return frame(wire::op_dump, &d, sizeof d);
         },
         -EINVAL, "beyond the state"},
    };
    // One connection carries all the cases. A service that dropped the client after a bad frame
    // would make the next ask fail, so the loop also checks that each refusal leaves the
    // connection usable.
    int fd = raw_connect(svc.socket());
    ASSERT_GE(fd, 0);
    for (const BadFrame& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ask(fd, c.make()), c.rc);
        // The log is searched as soon as the answer is in, so the service has to write its line
        // before it replies.
        EXPECT_NE(svc.log().find(c.logged), std::string::npos) << svc.log();
    }
    // The same connection and every other client are still served.
    EXPECT_EQ(ask(fd, request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_SET_ROBUST, 4, 9, 0)), 0);
    close(fd);
    // A client that sends garbage and leaves without its answer.
    int gone = raw_connect(svc.socket());
    ASSERT_GE(gone, 0);
    // MSG_NOSIGNAL turns a closed peer into an error return; without it a SIGPIPE could end the
    // whole test process.
    send(gone, "xx", 2, MSG_NOSIGNAL);
    close(gone);
    EXPECT_EQ(get(1017, 4), "9\n");
    json s = dump();
    // The extra one is the two-byte "xx" frame. The valid SET_ROBUST request and the probe's own
    // requests must not be counted.
    EXPECT_EQ(s["service"]["rejected_frames"], std::size(cases) + 1);
}

TEST(ServiceLifeline, StopsWhenItsOwnerIsGone)
{
    temp_dir dir;
    int lifeline[2];
    // Close-on-exec keeps the write end out of the service. If the service inherited it, it would
    // hold its own lifeline open and never see the end of the pipe. The read end is passed to
    // spawn separately, and the service is told to watch descriptor 3.
    ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
    pid_t pid = spawn(command({SVC_DAEMON, "--socket", dir.file("s"), "serve", "--exit-with-fd", "3"}, false), {},
                      "", dir.file("log"), {lifeline[0]});
    close(lifeline[0]);
    close(lifeline[1]); // as when the test process dies
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_NE(read_file(dir.file("log")).find("descriptor 3 closed: stopping"), std::string::npos);
}

TEST_F(ServiceTest, StopsCleanlyOnSigterm)
{
    // The exit status must be 0 for a requested stop, in contrast to the 1 expected below from
    // services that refuse to start.
    EXPECT_EQ(svc.stop(), 0);
    struct stat st;
    EXPECT_NE(lstat(svc.socket().c_str(), &st), 0) << "socket left behind";
    EXPECT_NE(svc.log().find("signal 15 (TERM): stopping"), std::string::npos);
}

TEST_F(ServiceTest, SecondServiceOnTheSameSocketIsRefused)
{
    // Built on the same folder and so on the same socket path as the fixture's service. It must
    // exit by itself with status 1.
    service second(dir);
    EXPECT_FALSE(second.started());
    EXPECT_EQ(second.stop(), 1);
    EXPECT_NE(second.log().find("a service already listens on"), std::string::npos) << second.log();
    // The first service still answers at its path, so the refused one has not removed or replaced
    // the socket. 2 is the untouched starting value.
    EXPECT_EQ(get(1017, 1), "2\n");
}

TEST_F(ServiceTest, OtherUsersAreRefused)
{
    // Only a privileged process can switch to another uid, which the child does below.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to connect as another user";
    if (!fork_works())
        GTEST_SKIP() << "fork under this emulator hangs";
    // Open the socket's mode, so that only the service's own check stands.
    ASSERT_EQ(chmod(svc.socket().c_str(), 0666), 0);
    // Mode 0711 lets other users pass through the folder to the socket without listing it. Without
    // this the connect would fail on the path, and the service would never see the client.
    ASSERT_EQ(chmod(dir.path().c_str(), 0711), 0);
    // The child reports through its exit code: 2 when the uid could not be changed, 3 when the
    // connect failed, 1 when ask returned anything but 1000, and 0 otherwise. It leaves with _exit
    // so that it neither returns into the test runner nor flushes output buffers copied from the
    // parent.
    pid_t child = fork();
    if (child == 0) {
        if (setuid(65534) != 0)
            _exit(2);
        int fd = raw_connect(svc.socket());
        if (fd < 0)
            _exit(3);
        _exit(ask(fd, frame(wire::op_stats, nullptr, 0)) == 1000 ? 0 : 1);
    }
    EXPECT_EQ(wait_status(child), 0);
    EXPECT_NE(svc.log().find("refused a client of uid 65534"), std::string::npos) << svc.log();
    EXPECT_EQ(dump()["service"]["refused_clients"], 1);
}

TEST(ServiceShim, WithoutServiceRequestsFailAndSayWhy)
{
    temp_dir dir;
    // No service listens at this path. The probe exits with 0 even so, since its "set" prints the
    // library's result and does not turn it into a status. The expected output is the library's
    // message, which has no newline of its own, followed by the probe's "-1\n".
    result r = run(dir, {SVC_PROBE, "set", "1018", "1", "2"}, dir.file("nobody.sock"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "\n igmp_set_val: ioctl err-1\n");
    EXPECT_NE(r.err.find("cannot reach the module service"), std::string::npos) << r.err;
}

// ---- the state file -----------------------------------------------------------

class PersistenceTest : public testing::Test {
protected:
    temp_dir dir;
    // Initialised from dir, so it must be declared after it. The fixture starts no service; each
    // test creates its own or works on the file directly.
    std::string state = dir.file("state");
};

// Returns a copy of a dump without its "service" part. That part counts events of the running
// process, such as rejected frames and refused clients, and is not part of what a restart has to
// preserve.
json tables(const json& dump)
{
    json t = dump;
    t.erase("service");
    return t;
}

TEST_F(PersistenceTest, StateSurvivesARestart)
{
    // Lives outside the block so that it outlasts the first service. That service must be gone
    // before the second starts, because both use the same folder and a socket in use is refused.
    json before;
    {
        service svc(dir, {"--state", dir.file("state")});
        ASSERT_TRUE(svc.started()) << svc.log();
        // The top bit is set: 3735928559 - 4294967296 = -559038737. Reading the same number after
        // the restart shows that all 32 bits and the sign came through the file.
        ASSERT_EQ(svc.run({SVC_PROBE, "set", "1036", "2", "-559038737"}).out, "0\n"); // 0xDEADBEEF
        ASSERT_EQ(svc.run({SVC_PROBE, "set", "3001", "4", "4094"}).out, "0\n");
        ASSERT_EQ(svc.control({"join", "--port", "2", "--vlan", "7", "--group", "239.9.9.9", "--client", "10.1.1.1"})
                      .status,
                  0);
        result d = svc.control({"dump"});
        before = tables(json::parse(d.out));
        EXPECT_EQ(svc.stop(), 0);
    }
    service again(dir, {"--state", dir.file("state")});
    ASSERT_TRUE(again.started()) << again.log();
    EXPECT_NE(again.log().find("state loaded from"), std::string::npos);
    result d = again.control({"dump"});
    EXPECT_EQ(tables(json::parse(d.out)), before);
    EXPECT_EQ(again.run({SVC_PROBE, "get", "1035", "2"}).out, "-559038737\n");
}

TEST_F(PersistenceTest, EachChangeIsOnDiskBeforeItsAnswer)
{
    service svc(dir, {"--state", dir.file("state")});
    ASSERT_TRUE(svc.started()) << svc.log();
    ASSERT_EQ(svc.run({SVC_PROBE, "set", "1018", "1", "5"}).out, "0\n");
    // Killed without a chance to save: the file already holds the change.
    kill(svc.pid(), SIGKILL);
    // The returned status is not checked here, as the process was ended by the signal.
    svc.stop();
    igmp_model m;
    xpond::message error;
    // Loads the file in the test process, without a second service that could alter it first. Port
    // 1 is port[0] in the model.
    ASSERT_EQ(xpond::state::load(dir.file("state").c_str(), &m, &error), xpond::state::load_result::loaded)
        << error.c_str();
    EXPECT_EQ(m.port[0].setting[IGMP_SETTING_robustness], 5);
}

// A value that the module refuses (an IGMP version it does not know) is
// answered EINVAL and never reaches the state file: the file holds the
// version set before it, also after a restart.
TEST_F(PersistenceTest, ARefusedValueIsNeverSaved)
{
    igmp_model m;
    xpond::message error;
    {
        service svc(dir, {"--state", dir.file("state")});
        ASSERT_TRUE(svc.started()) << svc.log();
        ASSERT_EQ(svc.run({SVC_PROBE, "set", "1002", "3", "16"}).out, "0\n");
        for (const char* refused : {"7", "0", "65538", "-1"}) {
            // -1, after the transport's own diagnostic.
            EXPECT_EQ(svc.run({SVC_PROBE, "set", "1002", "3", refused}).out, "\n igmp_set_val: ioctl err-1\n")
                << refused;
            ASSERT_EQ(xpond::state::load(state.c_str(), &m, &error), xpond::state::load_result::loaded)
                << error.c_str();
            EXPECT_EQ(m.port[2].setting[IGMP_SETTING_igmp_version], 16) << refused;
        }
        EXPECT_EQ(svc.stop(), 0);
    }
    service again(dir, {"--state", dir.file("state")});
    ASSERT_TRUE(again.started()) << again.log();
    EXPECT_EQ(again.run({SVC_PROBE, "get", "1001", "3"}).out, "16\n");
}

// Every kind of change, each on disk when its answer arrives: the state
// file is read right after the answer, with the service still running.
struct SavedChange {
    const char* name;
    std::vector<std::vector<std::string>> before; // steps that set the case up
    std::vector<std::string> change;              // the request or control line
    std::function<bool(const igmp_model&)> holds; // true of the saved state
};

TEST_F(PersistenceTest, EveryKindOfChangeIsOnDiskBeforeItsAnswer)
{
    // The leading "control" tells the run lambda below to use the control side; a step without it
    // is passed to the probe as arguments.
    const std::vector<std::string> join = {"control", "join", "--port", "1", "--vlan", "100", "--group",
                                           "239.1.2.3", "--client", "10.0.0.2"};
    std::vector<std::string> leave(join.begin(), join.end());
    leave[1] = "leave";
    auto probe = [](const char* name) { return std::vector<std::string>{"change", name}; };
    // The numbers in the conditions are those the probe's "change" command uses: row key 7, VLAN
    // 100 switched to 300, and multicast VLAN 200. Delete and clear cases first add an entry,
    // since a count of 0 would also be true of a state that was never touched.
    const SavedChange cases[] = {
        {"value set", {}, {"set", "1018", "1", "5"},
         [](const igmp_model& m) { return m.port[0].setting[IGMP_SETTING_robustness] == 5; }},
        {"dynamic white-list add", {}, probe("add_dyn"),
         [](const igmp_model& m) { return m.port[0].n_dyn == 1 && m.port[0].dyn[0].row_key == 7; }},
        {"dynamic white-list delete", {probe("add_dyn")}, probe("del_dyn"),
         [](const igmp_model& m) { return m.port[0].n_dyn == 0; }},
        {"dynamic white-list clear", {probe("add_dyn")}, probe("clear_dyn"),
         [](const igmp_model& m) { return m.port[0].n_dyn == 0; }},
        {"static white-list add", {}, probe("add_sta"),
         [](const igmp_model& m) { return m.port[0].n_sta == 1 && m.port[0].sta[0].row_key == 7; }},
        {"static white-list delete", {probe("add_sta")}, probe("del_sta"),
         [](const igmp_model& m) { return m.port[0].n_sta == 0; }},
        {"static white-list clear", {probe("add_sta")}, probe("clear_sta"),
         [](const igmp_model& m) { return m.port[0].n_sta == 0; }},
        {"forwarding add", {}, probe("add_fwd"),
         [](const igmp_model& m) { return m.n_fwd == 1 && m.fwd[0].vlan_id == 100; }},
        {"forwarding delete", {probe("add_fwd")}, probe("del_fwd"), [](const igmp_model& m) { return m.n_fwd == 0; }},
        {"forwarding clear", {probe("add_fwd")}, probe("clear_fwd"),
         [](const igmp_model& m) { return m.n_fwd == 0; }},
        {"port VLAN add", {}, probe("add_portvlan"),
         [](const igmp_model& m) { return m.port[0].n_vlan == 1 && m.port[0].vlan[0].vid == 100; }},
        {"port VLAN delete", {probe("add_portvlan")}, probe("del_portvlan"),
         [](const igmp_model& m) { return m.port[0].n_vlan == 0; }},
        {"switching pair", {probe("add_portvlan")}, probe("switch_portvlan"),
         [](const igmp_model& m) { return m.port[0].n_vlan == 1 && m.port[0].vlan[0].switch_vid == 300; }},
        {"multicast VLAN add", {}, probe("add_mulvlan"),
         [](const igmp_model& m) { return m.n_mulvlan == 1 && m.mulvlan[0] == 200; }},
        {"multicast VLAN delete", {probe("add_mulvlan")}, probe("del_mulvlan"),
         [](const igmp_model& m) { return m.n_mulvlan == 0; }},
        {"join", {}, join, [](const igmp_model& m) { return m.n_fwd == 1 && m.port[0].n_subs == 1; }},
        {"leave", {join}, leave, [](const igmp_model& m) { return m.n_fwd == 0 && m.port[0].n_subs == 0; }},
    };
    for (const SavedChange& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, so that no case finds the socket or the saved state of the one
        // before.
        temp_dir own;
        service svc(own, {"--state", own.file("state")});
        ASSERT_TRUE(svc.started()) << svc.log();
        // Sends one step to the side it names. For the probe, the printed "0" is the real check:
        // its "change" exits with 0 even when the library call returned an error.
        auto run = [&](const std::vector<std::string>& step) {
            if (step[0] == "control") {
                result r = svc.control(std::vector<std::string>(step.begin() + 1, step.end()));
                EXPECT_EQ(r.status, 0) << r.err;
                return;
            }
            std::vector<std::string> args = {SVC_PROBE};
            args.insert(args.end(), step.begin(), step.end());
            result r = svc.run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "0\n") << r.err;
        };
        for (const auto& step : c.before)
            run(step);
        run(c.change);
        auto m = std::make_unique<igmp_model>();
        xpond::message error;
        // Uses ADD_FAILURE and not ASSERT, so that the remaining cases still run, and evaluates
        // the condition only on a model that was loaded.
        if (xpond::state::load(own.file("state").c_str(), m.get(), &error) != xpond::state::load_result::loaded)
            ADD_FAILURE() << "no state saved: " << error.c_str();
        else
            EXPECT_TRUE(c.holds(*m)) << "the state file does not hold the change";
    }
}

struct Corruption {
    const char* name;
    // Edits a copy of a good file's bytes in place.
    std::function<void(std::string&)> change;
    const char* message;
};

// Recomputes the checksum over everything after the header and stores it in the header. Cases that
// alter the state bytes call this, so that the file gets past the checksum and is refused for the
// fault under test.
void fix_checksum(std::string& file)
{
    namespace state = xpond::state;
    uint32_t crc = xpon::crc32(file.data() + state::header_size, file.size() - state::header_size);
    memcpy(file.data() + state::checksum_offset, &crc, 4);
}

TEST_F(PersistenceTest, TornOrForeignFilesAreRefusedWhole)
{
    igmp_model m;
    igmp_model_reset(&m);
    xpond::message error;
    ASSERT_TRUE(xpond::state::save(state.c_str(), m, &error)) << error.c_str();
    const std::string good = read_file(state);
    ASSERT_EQ(good.size(), xpond::state::file_size(m));

    const Corruption cases[] = {
        {"empty", [](std::string& f) { f.clear(); }, "too short for a state file (0 bytes)"},
        {"foreign", [](std::string& f) { f = std::string(64, 'x'); }, "not a state file of xpon_igmpd"},
        {"torn", [](std::string& f) { f.resize(f.size() / 2); }, "truncated ("},
        {"trailing byte", [](std::string& f) { f.push_back('\0'); }, "longer than its header says"},
        {"flipped bit", [](std::string& f) { f[100] ^= 0x10; }, "checksum mismatch, the file is corrupt"},
        {"byte order", [](std::string& f) { std::swap(f[8], f[11]); std::swap(f[9], f[10]); },
         "written on a machine of the other byte order"},
        {"version", [](std::string& f) { uint32_t v = 9; memcpy(f.data() + 12, &v, 4); },
         "format version"},
        {"other build", [](std::string& f) { uint64_t s = 300000; memcpy(f.data() + 16, &s, 8); },
         "holds a state of 300000 bytes, this build keeps at most 239348"},
        {"header size", [](std::string& f) { uint32_t s = 999; memcpy(f.data() + 28, &s, 4); },
         "a header of 999 bytes, this service reads headers of 40"},
        {"another layout",
         [](std::string& f) {
             uint64_t layout = xpond::state::layout() ^ 1;
             memcpy(f.data() + xpond::state::layout_offset, &layout, 8);
         },
         "written for another layout of the state (layout "},
        {"another layout, another size",
         [](std::string& f) {
             uint64_t layout = 0x1234, size = f.size() - xpond::state::header_size - 64;
             memcpy(f.data() + xpond::state::layout_offset, &layout, 8);
             memcpy(f.data() + 16, &size, 8);
             f.resize(f.size() - 64);
             fix_checksum(f);
         },
         "written for another layout of the state (layout 0000000000001234 of format version 3)"},
        {"format 1 (no layout word)",
         [](std::string& f) {
             // As the earlier format wrote it: a 32-byte header, then the state.
             uint32_t version = 1, header = 32;
             memcpy(f.data() + 12, &version, 4);
             memcpy(f.data() + 28, &header, 4);
             f.erase(32, xpond::state::header_size - 32);
             uint32_t crc = xpon::crc32(f.data() + 32, f.size() - 32);
             memcpy(f.data() + 24, &crc, 4);
         },
         "written for another layout of the state (format version 1, which names none)"},
        {"count past capacity",
         [](std::string& f) {
             // Of an empty state, the forwarding table's count ends the file.
             uint32_t n = 100000;
             memcpy(f.data() + f.size() - 4, &n, 4);
             fix_checksum(f);
         },
         "a table count exceeds the module's capacity"},
    };
    for (const Corruption& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bad = good;
        c.change(bad);
        {
            std::ofstream(state, std::ios::binary | std::ios::trunc) << bad;
        }
        service svc(dir, {"--state", state});
        EXPECT_FALSE(svc.started());
        EXPECT_EQ(svc.stop(), 1);
        EXPECT_NE(svc.log().find(c.message), std::string::npos) << svc.log();
        EXPECT_NE(svc.log().find("refused"), std::string::npos);
        EXPECT_EQ(read_file(state), bad) << "the refused file was changed";
        struct stat st;
        EXPECT_NE(lstat(svc.socket().c_str(), &st), 0) << "a refused state must not serve";
    }
}

TEST_F(PersistenceTest, SaveReplacesTheFileAtomically)
{
    igmp_model m;
    igmp_model_reset(&m);
    xpond::message error;
    ASSERT_TRUE(xpond::state::save(state.c_str(), m, &error));
    m.sys.onu_type = 42;
    ASSERT_TRUE(xpond::state::save(state.c_str(), m, &error));
    igmp_model back;
    ASSERT_EQ(xpond::state::load(state.c_str(), &back, &error), xpond::state::load_result::loaded);
    EXPECT_EQ(back.sys.onu_type, 42);
    struct stat st;
    ASSERT_EQ(stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the state file (no temporary left behind).
    int entries = 0;
    if (DIR* d = opendir(dir.path().c_str())) {
        while (dirent* e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
    }
    EXPECT_EQ(entries, 1);
    // A folder that cannot be written: the old file stays.
    EXPECT_FALSE(xpond::state::save((dir.path() + "/missing/state").c_str(), m, &error));
    EXPECT_NE(strstr(error.c_str(), "/missing cannot be used: No such file or directory"), nullptr) << error.c_str();
}

} // namespace

namespace {

// A reply is taken only when its length word is the frame's own length,
// its operation the one asked and its header this protocol's.
TEST(WireReply, OnlyAWholeReplyOfTheOperationIsTaken)
{
    alignas(8) unsigned char out[wire::max_reply] = {};
    const size_t n = wire::build_reply(out, wire::op_request, -22, 4);
    wire::answer a;
    ASSERT_TRUE(wire::check_reply(out, n, wire::op_request, &a));
    EXPECT_EQ(a.rc, -22);
    EXPECT_EQ(a.payload_len, 4u);
    EXPECT_FALSE(wire::check_reply(out, n - 1, wire::op_request, &a)) << "shorter than its length word";
    EXPECT_FALSE(wire::check_reply(out, n + 4, wire::op_request, &a)) << "longer than its length word";
    EXPECT_FALSE(wire::check_reply(out, n, wire::op_stats, &a)) << "another operation's";
    EXPECT_FALSE(wire::check_reply(out, sizeof(wire::reply) - 1, wire::op_request, &a)) << "shorter than a header";
}

} // namespace
