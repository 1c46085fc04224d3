// SPDX-License-Identifier: MIT
// The service as a daemon: what it trusts (state file, socket folder), what
// it promises about the disk (each round's changes saved before any of its
// answers, a failed save refused and undone), what it leaves behind, how
// many connections one process gets, and how it runs in the background.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "as_user.h"
#include "frame_helpers.h"
#include "igmp_model.h"
#include "igmp_model_names.h"
#include "log.h"
#include "server.h"
#include "service_harness.h"
#include "state_file.h"

namespace {

using namespace svc_test;
using json = nlohmann::json;

// Waits up to seconds for done(); whether it came.
bool eventually(const std::function<bool()>& done, double seconds = 20)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether the process is stopped (SIGSTOP has taken effect).
bool is_stopped(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

void write_good_state(const std::string& path, int32_t onu_type = 0)
{
    igmp_model m;
    igmp_model_reset(&m);
    m.sys.onu_type = onu_type;
    xpond::message error;
    ASSERT_TRUE(xpond::state::save(path.c_str(), m, &error)) << error.c_str();
}

std::string probe_get(const service& svc, int command, int index) { return svc.run({SVC_PROBE, "get", std::to_string(command), std::to_string(index)}).out; }
std::string probe_set(const service& svc, int command, int index, int value)
{
    return svc.run({SVC_PROBE, "set", std::to_string(command), std::to_string(index), std::to_string(value)}).out;
}

const std::string failed_set = "\n igmp_set_val: ioctl err-1\n";

// ---- the command line and the log --------------------------------------------

TEST(ServiceCommandLine, UsageErrorsExitWithTwoAndSayWho)
{
    temp_dir dir;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"serve", "--bogus"},
        {"join", "--port", "9", "--vlan", "1", "--group", "239.1.1.1", "--client", "10.0.0.1"},
        {"counter", "--port", "1", "nonsense", "1"},
        {"serve", "--log", "x", "--syslog"},
        {"onu-type"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> argv = {SVC_DAEMON};
        argv.insert(argv.end(), args.begin(), args.end());
        result r = run(dir, argv, dir.file("s"), false);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err.rfind("xpon_igmpd: ", 0), 0u);
        EXPECT_NE(r.err.find("--help"), std::string::npos);
    }
    result help = run(dir, {SVC_DAEMON, "serve", "--help"}, dir.file("s"), false);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--pidfile"), std::string::npos);
    result version = run(dir, {SVC_DAEMON, "--version"}, dir.file("s"), false);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "xpon_igmpd 1.0.0\n");
}

TEST(ServiceLog, CommandNamesCoverTheTable)
{
    std::vector<std::string> seen;
    for (size_t i = 0; i < igmp_model_command_count; i++) {
        const igmp_model_command* c = igmp_model_command_at(i);
        const char* name = igmp_model_command_name(c->code);
        ASSERT_NE(name, nullptr) << c->code;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
        seen.push_back(name);
    }
    EXPECT_STREQ(igmp_model_command_name(IGMP_CMD_SET_ROBUST), "SET_ROBUST");
    EXPECT_EQ(igmp_model_command_name(777), nullptr);
}

TEST(ServiceLog, VerboseNamesCommandsAndErrors)
{
    temp_dir dir;
    service svc(dir, {"-v"});
    ASSERT_TRUE(svc.started()) << svc.log();
    EXPECT_EQ(probe_set(svc, IGMP_CMD_SET_ROBUST, 9, 7), failed_set);
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 1), "2\n");
    EXPECT_EQ(svc.control({"leave", "--port", "1", "--vlan", "1", "--group", "239.0.0.1", "--client", "1.2.3.4"})
                  .status,
              1);
    std::string log = svc.log();
    EXPECT_NE(log.find("SET_ROBUST (1018) index 9 value 7: EINVAL"), std::string::npos) << log;
    // An address is written as one.
    EXPECT_TRUE(std::regex_search(log, std::regex("GET_ROBUST \\(1017\\) index 1 value 0x[0-9a-f]+: ok"))) << log;
    EXPECT_NE(log.find("client 1.2.3.4: ENOENT"), std::string::npos) << log;
}

// ---- the state file: whom it is believed from ----------------------------------

struct Distrust {
    const char* name;
    bool needs_root; // to make a file of another user
    std::function<void(const temp_dir&, const std::string& state)> make;
    const char* message; // empty: the file is believed
};

TEST(StateTrust, OnlyAFileOfThisUserThatNoOneElseCanChangeIsBelieved)
{
    const bool root = geteuid() == 0;
    const Distrust cases[] = {
        {"own file", false, [](const temp_dir&, const std::string& s) { write_good_state(s, 1337); }, ""},
        {"symbolic link", false,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(d.file("real"), 1337);
             ASSERT_EQ(symlink(d.file("real").c_str(), s.c_str()), 0);
         },
         "refused: it is a symbolic link"},
        {"group-writable", false,
         [](const temp_dir&, const std::string& s) {
             write_good_state(s, 1337);
             chmod(s.c_str(), 0620);
         },
         "refused: group or others can write it (mode 0620)"},
        {"not a file", false, [](const temp_dir&, const std::string& s) { ASSERT_EQ(mkfifo(s.c_str(), 0600), 0); },
         "refused: it is not a regular file"},
        {"another user's", true,
         [](const temp_dir&, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(s.c_str(), 65534, 65534), 0);
         },
         "refused: it belongs to uid 65534, neither this service's user"},
        {"folder open to all", false,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             chmod(d.path().c_str(), 0777);
         },
         "can be written by others and is not sticky (mode 0777"},
        {"sticky folder, another user's file", true,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(s.c_str(), 65534, 65534), 0);
             chmod(d.path().c_str(), 01777);
         },
         "can be written by others, and the file belongs to uid 65534"},
        {"sticky folder, own file", false,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             chmod(d.path().c_str(), 01777);
         },
         ""},
        {"folder open to another group", true,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(d.path().c_str(), geteuid(), 65534), 0);
             chmod(d.path().c_str(), 01770);
         },
         "can be written by a group not this service's (mode 1770"},
        {"folder open to its group, not sticky", false,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(d.path().c_str(), geteuid(), getegid()), 0);
             chmod(d.path().c_str(), 0770);
         },
         "can be written by its group and is not sticky (mode 0770"},
        {"sticky folder of its group, another user's file", true,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(s.c_str(), 65534, 65534), 0);
             chmod(d.path().c_str(), 01770);
         },
         "can be written by its group, and the file belongs to uid 65534"},
        {"sticky folder of its group, own file", false,
         [](const temp_dir& d, const std::string& s) {
             write_good_state(s, 1337);
             ASSERT_EQ(chown(d.path().c_str(), geteuid(), getegid()), 0);
             chmod(d.path().c_str(), 01770);
         },
         ""},
    };
    for (const Distrust& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !root)
            continue; // no file of another user can be made
        temp_dir dir;
        const std::string state = dir.file("state");
        c.make(dir, state);
        service svc(dir, {"--state", state});
        if (c.message[0] == '\0') {
            ASSERT_TRUE(svc.started()) << svc.log();
            EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ONU_TYPE, 0), "1337\n");
        } else {
            EXPECT_FALSE(svc.started());
            EXPECT_EQ(svc.stop(), 1);
            EXPECT_NE(svc.log().find(c.message), std::string::npos) << svc.log();
        }
    }
}

TEST(StateTrust, OnlyTheServicesOwnLeftoversAreRemoved)
{
    temp_dir dir;
    const std::string state = dir.file("state");
    write_good_state(state);
    auto touch = [&](const std::string& name) {
        int fd = open(dir.file(name).c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    };
    touch("state.Ab3dE9");                                  // a save cut short
    touch("state.zzzzzz");                                  // another one
    const std::vector<std::string> kept = {"state.Ab3dE", "state.Ab3dE9x", "state.Ab-dE9", "other.Ab3dE9",
                                           "state.link99", "state.theirs"};
    touch("state.Ab3dE");
    touch("state.Ab3dE9x");
    touch("state.Ab-dE9");
    touch("other.Ab3dE9");
    ASSERT_EQ(symlink(state.c_str(), dir.file("state.link99").c_str()), 0);
    touch("state.theirs");
    if (geteuid() == 0) {
        ASSERT_EQ(chown(dir.file("state.theirs").c_str(), 65534, 65534), 0);
    }
    service svc(dir, {"--state", state});
    ASSERT_TRUE(svc.started()) << svc.log();
    EXPECT_NE(svc.log().find("removed " + std::string(geteuid() == 0 ? "2" : "3") + " temporary files"),
              std::string::npos)
        << svc.log();
    EXPECT_FALSE(exists(dir.file("state.Ab3dE9")));
    EXPECT_FALSE(exists(dir.file("state.zzzzzz")));
    for (const std::string& name : kept) {
        if (name != "state.theirs" || geteuid() == 0) { // only another user's is kept
            EXPECT_TRUE(exists(dir.file(name))) << name;
        }
    }
    EXPECT_TRUE(exists(state));
}

// ---- saving: refused when it fails, one commit per round ---------------------------

// The sync of the temporary file or of the folder fails; the other is fsync.
struct failing_sync {
    explicit failing_sync(bool folder)
    {
        fail_folder = folder;
        xpond::state::sync_call = [](int fd) {
            struct stat st;
            if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) == fail_folder) {
                errno = EIO;
                return -1;
            }
            return fsync(fd);
        };
    }
    ~failing_sync() { xpond::state::sync_call = fsync; }
    static inline bool fail_folder = false;
};

// Each save writes the file of its state, whole, and nothing of the one
// before it stays: also where the state shrank.
TEST(StateSave, EverySaveIsTheWholeFileOfItsState)
{
    temp_dir dir;
    const std::string state = dir.file("state");
    auto m = std::make_unique<igmp_model>();
    igmp_model_reset(m.get());
    std::vector<unsigned char> expect(xpond::state::max_file_size);
    const std::vector<std::function<void(igmp_model&)>> changes = {
        [](igmp_model&) {},
        [](igmp_model& s) { s.sys.onu_type = 7; },
        [](igmp_model& s) { s.port[3].n_vlan = 32, s.port[3].vlan[31].vid = 4094; }, // the last port's last table
        [](igmp_model& s) { s.n_fwd = 3, s.fwd[2].key_a = 2; },
        [](igmp_model& s) { memset(s.port[1].setting, 0x5A, sizeof s.port[1].setting); },
        [](igmp_model& s) { s.port[3].n_vlan = 0; }, // shorter than the file before
        [](igmp_model& s) { igmp_model_reset(&s); },
    };
    for (size_t i = 0; i < changes.size(); i++) {
        SCOPED_TRACE(i);
        changes[i](*m);
        xpond::message error;
        ASSERT_TRUE(xpond::state::save(state.c_str(), *m, &error)) << error.c_str();
        size_t n = xpond::state::encode(*m, expect.data());
        EXPECT_EQ(read_file(state), std::string(expect.begin(), expect.begin() + static_cast<ptrdiff_t>(n)));
    }
}

TEST(StateSave, AFailedSyncIsAFailedSave)
{
    const struct {
        bool folder;
        const char* message;
    } cases[] = {
        {false, "cannot write "},
        {true, "cannot sync the folder "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        temp_dir dir;
        const std::string state = dir.file("state");
        igmp_model m;
        igmp_model_reset(&m);
        xpond::message error;
        failing_sync fault(c.folder);
        EXPECT_FALSE(xpond::state::save(state.c_str(), m, &error));
        EXPECT_NE(strstr(error.c_str(), c.message), nullptr) << error.c_str();
        EXPECT_NE(strstr(error.c_str(), "Input/output error"), nullptr) << error.c_str();
    }
}

std::string made(const std::string& folder)
{
    mkdir(folder.c_str(), 0700);
    return folder;
}

class CommitTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(svc.started()) << svc.log();
    }
    // A folder takes the state file's place (the service writes in the
    // folder it opened at start, wherever that goes, and root may write
    // any folder), and every save fails until it is gone.
    void break_saves()
    {
        unlink(state.c_str());
        ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
    }
    void mend_saves() { ASSERT_EQ(rmdir(state.c_str()), 0); }

    temp_dir dir;
    std::string folder = made(dir.file("keep"));
    std::string state = folder + "/state";
    service svc{dir, {"--state", state, "-v"}};
};

TEST_F(CommitTest, AChangeThatCannotBeSavedIsRefusedAndUndone)
{
    ASSERT_EQ(probe_set(svc, IGMP_CMD_SET_ROBUST, 1, 7), "0\n");
    break_saves();
    EXPECT_EQ(probe_set(svc, IGMP_CMD_SET_ROBUST, 1, 8), failed_set);
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 1), "7\n"); // memory agrees with the disk
    result join = svc.control({"join", "--port", "1", "--vlan", "1", "--group", "239.0.0.1", "--client", "1.2.3.4"});
    EXPECT_EQ(join.status, 1);
    EXPECT_NE(join.err.find("join refused: Input/output error"), std::string::npos) << join.err;
    for (int i = 0; i < 5; i++) // reads write nothing, and are answered
        EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 1), "7\n");
    EXPECT_EQ(probe_set(svc, IGMP_CMD_SET_ROBUST, 1, 8), failed_set);
    EXPECT_EQ(count_of(svc.log(), "state not saved"), 1u) << svc.log();

    mend_saves();
    EXPECT_EQ(probe_set(svc, IGMP_CMD_SET_ROBUST, 1, 9), "0\n");
    EXPECT_NE(svc.log().find("state saved again after 3 failed saves"), std::string::npos) << svc.log();
    kill(svc.pid(), SIGKILL);
    svc.stop();
    service again(dir, {"--state", state});
    ASSERT_TRUE(again.started()) << again.log();
    EXPECT_EQ(probe_get(again, IGMP_CMD_GET_ROBUST, 1), "9\n");
}

// Frames sent while the service is stopped all arrive in its next round.
class RoundTest : public CommitTest {
protected:
    void SetUp() override
    {
        CommitTest::SetUp();
        for (int& fd : conn) {
            fd = raw_connect(svc.socket());
            ASSERT_GE(fd, 0);
            ASSERT_EQ(ask(fd, frame(wire::op_stats, nullptr, 0)), 0); // accepted, in this order
        }
    }
    void TearDown() override
    {
        for (int fd : conn)
            close(fd);
    }
    // Sends frames[i] on connection i, all in one round of the service.
    void one_round(const std::vector<std::vector<unsigned char>>& frames)
    {
        ASSERT_EQ(kill(svc.pid(), SIGSTOP), 0);
        ASSERT_TRUE(eventually([&] { return is_stopped(svc.pid()); }));
        for (size_t i = 0; i < frames.size(); i++)
            ASSERT_EQ(send(conn[i], frames[i].data(), frames[i].size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(frames[i].size()));
        ASSERT_EQ(kill(svc.pid(), SIGCONT), 0);
    }
    static std::vector<unsigned char> get(int command, int index)
    {
        return request_frame(IGMP_REQUEST_TYPE, command, index, 0x1000);
    }
    static std::vector<unsigned char> set(int command, int index, int value)
    {
        return request_frame(IGMP_REQUEST_TYPE, command, index, static_cast<uint32_t>(value));
    }
    static int32_t word(const std::vector<unsigned char>& payload)
    {
        int32_t v = -1;
        if (payload.size() == sizeof v)
            memcpy(&v, payload.data(), sizeof v);
        return v;
    }

    int conn[8] = {};
};

TEST_F(RoundTest, TheChangesOfARoundShareOneSave)
{
    std::vector<std::vector<unsigned char>> frames = {get(IGMP_CMD_GET_QUERY_INTERVAL, 1)};
    for (int k = 1; k < 7; k++)
        frames.push_back(set(IGMP_CMD_SET_QUERY_INTERVAL, 1 + k % 4, 100 + k));
    frames.push_back(get(IGMP_CMD_GET_QUERY_INTERVAL, 2));
    one_round(frames);
    std::vector<unsigned char> first, last;
    EXPECT_EQ(answer_of(conn[0], &first), 0);
    for (int k = 1; k < 7; k++)
        EXPECT_EQ(answer_of(conn[k]), 0) << k;
    EXPECT_EQ(answer_of(conn[7], &last), 0);
    EXPECT_EQ(word(first), 125); // before any change of the round
    EXPECT_EQ(word(last), 105);  // after all of them (port 2: k = 1 and 5)
    EXPECT_EQ(count_of(svc.log(), "state saved: one write for the 8 requests of this round"), 1u) << svc.log();
    igmp_model m;
    xpond::message error;
    ASSERT_EQ(xpond::state::load(state.c_str(), &m, &error), xpond::state::load_result::loaded) << error.c_str();
    EXPECT_EQ(m.port[1].setting[IGMP_SETTING_query_interval], 105);
}

TEST_F(RoundTest, ARoundWhoseSaveFailsIsUndoneWhole)
{
    break_saves();
    one_round({get(IGMP_CMD_GET_QUERY_INTERVAL, 3), set(IGMP_CMD_SET_QUERY_INTERVAL, 3, 60),
               get(IGMP_CMD_GET_QUERY_INTERVAL, 3), set(IGMP_CMD_SET_ROBUST, 9, 1), set(IGMP_CMD_SET_ROBUST, 3, 5)});
    std::vector<unsigned char> before;
    EXPECT_EQ(answer_of(conn[0], &before), 0); // it saw only what is on disk
    EXPECT_EQ(word(before), 125);
    EXPECT_EQ(answer_of(conn[1]), -EIO);
    EXPECT_EQ(answer_of(conn[2]), -EIO); // it saw a change that is gone
    EXPECT_EQ(answer_of(conn[3]), -EINVAL); // refused on its own
    EXPECT_EQ(answer_of(conn[4]), -EIO);
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_QUERY_INTERVAL, 3), "125\n");
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 3), "2\n");
    EXPECT_EQ(count_of(svc.log(), "state not saved"), 1u) << svc.log();
}

// ---- connections ---------------------------------------------------------------

TEST(ServiceClients, OneProcessCannotTakeEveryConnection)
{
    temp_dir dir;
    service svc(dir);
    ASSERT_TRUE(svc.started()) << svc.log();
    std::vector<int> mine;
    for (int i = 0; i < 16; i++) {
        mine.push_back(raw_connect(svc.socket()));
        ASSERT_EQ(ask(mine.back(), frame(wire::op_stats, nullptr, 0)), 0) << i;
    }
    int extra = raw_connect(svc.socket());
    ASSERT_GE(extra, 0); // taken by the kernel, then closed by the service
    EXPECT_EQ(ask(extra, frame(wire::op_stats, nullptr, 0)), 1000);
    close(extra);
    EXPECT_NE(svc.log().find("refused a connection of pid " + std::to_string(getpid()) + ": it holds 16 already"),
              std::string::npos)
        << svc.log();
    // Every other program is still served, and so are the 16.
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 1), "2\n");
    EXPECT_EQ(ask(mine.front(), frame(wire::op_stats, nullptr, 0)), 0);
    for (int fd : mine)
        close(fd);
}

// The processes of one user take its whole share (per_process connections
// each); one more of that user is refused and counted, root still gets in.
// As root the service runs as nobody, so that its user is not root, from
// copies that nobody can read wherever the checkout is.
TEST(ServiceClients, OneUserCannotTakeEveryConnection)
{
    temp_dir dir;
    const bool root = geteuid() == 0;
    std::unique_ptr<as_user> nobody;
    std::vector<std::string> prefix, env;
    std::string daemon = SVC_DAEMON, probe = SVC_PROBE;
    if (root) {
        ASSERT_EQ(chown(dir.path().c_str(), 65534, 65534), 0);
        nobody = std::make_unique<as_user>(dir, 65534, 65534, std::vector<std::string>{SVC_DAEMON, SVC_PROBE});
        if (!nobody->why_not().empty())
            GTEST_SKIP() << nobody->why_not();
        prefix = nobody->prefix();
        env = nobody->env();
        daemon = nobody->copy(SVC_DAEMON);
        probe = nobody->copy(SVC_PROBE);
    }
    service svc(dir, {}, "svc.sock", env, prefix, daemon);
    ASSERT_TRUE(svc.started()) << svc.log();
    int hold[2];
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    std::vector<pid_t> holders;
    auto holder = [&](size_t n, const std::string& out) {
        std::vector<std::string> cmd = command({probe, "hold", std::to_string(n)}, false);
        cmd.insert(cmd.begin(), prefix.begin(), prefix.end());
        std::vector<std::string> client = client_env(svc.socket(), false);
        client.insert(client.end(), env.begin(), env.end());
        holders.push_back(spawn(cmd, client, dir.file(out), "", {hold[0]}));
        return dir.file(out);
    };
    constexpr size_t per_process = xpond::server::per_process, per_user = xpond::server::per_user;
    static_assert(per_user % per_process == 0);
    std::vector<std::string> outs;
    for (size_t i = 0; i < per_user / per_process; i++)
        outs.push_back(holder(per_process, "held." + std::to_string(i)));
    for (const std::string& out : outs) {
        ASSERT_TRUE(eventually([&] { return read_file(out).find('\n') != std::string::npos; }, 60)) << svc.log();
        EXPECT_EQ(read_file(out), std::to_string(per_process) + "\n");
    }
    const std::string one_more = holder(1, "one.more");
    ASSERT_TRUE(eventually([&] { return read_file(one_more).find('\n') != std::string::npos; }, 60));
    EXPECT_EQ(read_file(one_more), "0\n");
    const std::string uid = std::to_string(root ? 65534 : geteuid());
    EXPECT_NE(svc.log().find(": uid " + uid + " holds " + std::to_string(per_user) +
                             " already, the most one user but root gets"),
              std::string::npos)
        << svc.log();
    int mine = raw_connect(svc.socket());
    ASSERT_GE(mine, 0);
    // Root gets one of the slots kept for it; the service's user does not.
    EXPECT_EQ(ask(mine, frame(wire::op_stats, nullptr, 0)), root ? 0 : 1000);
    close(mine);
    close(hold[1]);
    close(hold[0]);
    for (pid_t pid : holders)
        EXPECT_EQ(wait_status(pid), 0);
    // The holders' slots are free again.
    wire::stats_body stats{};
    ASSERT_TRUE(eventually([&] {
        int fd = raw_connect(svc.socket());
        std::vector<unsigned char> payload;
        bool ok = fd >= 0 && ask(fd, frame(wire::op_stats, nullptr, 0), &payload) == 0 && payload.size() == sizeof stats;
        if (ok)
            memcpy(&stats, payload.data(), sizeof stats);
        if (fd >= 0)
            close(fd);
        return ok;
    }));
    EXPECT_EQ(stats.refused, root ? 1u : 2u);
}

// A client that sends bad frames without end: its lines are limited, and
// the log says how many more there were.
TEST(ServiceLog, OneClientsBadFramesWriteABoundedLog)
{
    temp_dir dir;
    service svc(dir);
    ASSERT_TRUE(svc.started()) << svc.log();
    int fd = raw_connect(svc.socket());
    ASSERT_GE(fd, 0);
    constexpr int frames = 2000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; i++)
        ASSERT_EQ(ask(fd, std::vector<unsigned char>(1, 0x58)), -EPROTO) << i;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(fd);
    const std::string gone = "similar messages suppressed (bad frame)";
    ASSERT_TRUE(eventually([&] { return svc.log().find(gone) != std::string::npos; })) << svc.log();
    const std::string log = svc.log();
    const size_t lines = count_of(log, "bad frame from pid");
    const size_t windows = static_cast<size_t>(seconds / xpond::log::window_seconds) + 2;
    EXPECT_LE(lines, xpond::log::burst * windows);
    size_t suppressed = 0;
    const std::regex said("pid [0-9]+: ([0-9]+) " + std::string("similar messages suppressed \\(bad frame\\)"));
    for (std::sregex_iterator m(log.begin(), log.end(), said), end; m != end; ++m)
        suppressed += std::stoul((*m)[1]);
    EXPECT_EQ(lines + suppressed, static_cast<size_t>(frames)) << log;
    EXPECT_LT(log.size(), 100u * xpond::log::burst * windows);
}

// ---- subscriptions through the library -------------------------------------------

TEST(ServiceSubscriptions, ClearingTheForwardingTableLeaksNoSubscription)
{
    temp_dir dir;
    const std::string state = dir.file("state");
    const std::vector<std::string> join = {"join", "--port", "1", "--vlan", "10", "--group", "239.1.1.1",
                                           "--client", "10.0.0.2"};
    {
        service svc(dir, {"--state", state});
        ASSERT_TRUE(svc.started()) << svc.log();
        // Once with the programs: the control side, and the library's clear.
        ASSERT_EQ(svc.control(join).status, 0);
        ASSERT_EQ(probe_set(svc, IGMP_CMD_CLEAR_FWD, 0, 0), "0\n");
        std::vector<std::string> leave = join;
        leave[0] = "leave";
        result left = svc.control(leave);
        EXPECT_TRUE(left.status == 0 || left.err.find("No such file or directory") != std::string::npos) << left.err;
        // More times than a port has subscriptions, with the same frames.
        int fd = raw_connect(svc.socket());
        ASSERT_GE(fd, 0);
        for (int i = 0; i < IGMP_MODEL_MAX_SUBS + 1; i++) {
            ASSERT_EQ(ask(fd, membership_frame(wire::op_join, 1, 10, "239.1.1.1", "10.0.0.2")), 0) << i;
            ASSERT_EQ(ask(fd, request_frame(IGMP_REQUEST_TYPE, IGMP_CMD_CLEAR_FWD, 0, 0)), 0);
            int rc = ask(fd, membership_frame(wire::op_leave, 1, 10, "239.1.1.1", "10.0.0.2"));
            ASSERT_TRUE(rc == 0 || rc == -ENOENT) << rc;
        }
        close(fd);
        EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_SUBSCRIBE_CNT, 1), "0\n");
        EXPECT_EQ(svc.stop(), 0);
    }
    service again(dir, {"--state", state});
    ASSERT_TRUE(again.started()) << again.log();
    EXPECT_EQ(again.control(join).status, 0);
    EXPECT_EQ(probe_get(again, IGMP_CMD_GET_SUBSCRIBE_CNT, 1), "1\n");
}

// ---- the default socket ----------------------------------------------------------

// The environment of a service and its clients that use the default socket.
std::vector<std::string> default_env(const temp_dir& dir, const std::string& runtime = "")
{
    return {"XPON_IGMP_SOCKET=", "XDG_RUNTIME_DIR=" + runtime, "TMPDIR=" + dir.path(),
            "ASAN_OPTIONS=verify_asan_link_order=0"};
}

TEST(ServiceSocket, TheDefaultLivesInAPrivateFolder)
{
    temp_dir dir;
    const std::string folder = dir.file("xpon_igmp-" + std::to_string(geteuid()));
    {
        service svc(dir, {}, "", default_env(dir));
        ASSERT_TRUE(svc.started()) << svc.log();
        struct stat st;
        ASSERT_EQ(lstat(folder.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_TRUE(exists(folder + "/xpon_igmp.sock"));
        // The shim finds it by the same rule.
        std::vector<std::string> argv = command({SVC_PROBE, "get", "1017", "1"}, true);
        std::vector<std::string> env = default_env(dir);
        if (emulator().empty())
            env.push_back(std::string("LD_PRELOAD=") + SVC_SHIM);
        pid_t pid = spawn(argv, env, dir.file("probe.out"), dir.file("probe.err"));
        EXPECT_EQ(wait_status(pid), 0);
        EXPECT_EQ(read_file(dir.file("probe.out")), "2\n") << read_file(dir.file("probe.err"));
    }
    // $XDG_RUNTIME_DIR comes first.
    const std::string runtime = dir.file("run");
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    service svc(dir, {}, "", default_env(dir, runtime));
    ASSERT_TRUE(svc.started()) << svc.log();
    EXPECT_TRUE(exists(runtime + "/xpon_igmp.sock"));
}

struct Squat {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& folder)> make;
    const char* message;
};

TEST(ServiceSocket, AFolderThatIsNotPrivateIsRefused)
{
    const Squat cases[] = {
        {"a file", false, [](const std::string& f) { ASSERT_GE(open(f.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), 0); },
         "is not a folder"},
        {"a symbolic link", false,
         [](const std::string& f) {
             ASSERT_EQ(mkdir((f + ".real").c_str(), 0700), 0);
             ASSERT_EQ(symlink((f + ".real").c_str(), f.c_str()), 0);
         },
         "is not a folder but a symbolic link"},
        {"an open folder", false,
         [](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             chmod(f.c_str(), 0755);
         },
         "is open to group or others (mode 0755); it must be 0700"},
        {"another user's folder", true,
         [](const std::string& f) {
             ASSERT_EQ(mkdir(f.c_str(), 0700), 0);
             ASSERT_EQ(chown(f.c_str(), 65534, 65534), 0);
         },
         "belongs to uid 65534, not to this user"},
    };
    for (const Squat& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && geteuid() != 0)
            continue;
        temp_dir dir;
        const std::string folder = dir.file("xpon_igmp-" + std::to_string(geteuid()));
        c.make(folder);
        service svc(dir, {}, "", default_env(dir));
        EXPECT_FALSE(svc.started());
        EXPECT_EQ(svc.stop(), 1);
        EXPECT_NE(svc.log().find(c.message), std::string::npos) << svc.log();
    }
    // The shim does not believe such a folder either.
    temp_dir dir;
    const std::string folder = dir.file("xpon_igmp-" + std::to_string(geteuid()));
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    chmod(folder.c_str(), 0755);
    std::vector<std::string> env = default_env(dir);
    if (emulator().empty())
        env.push_back(std::string("LD_PRELOAD=") + SVC_SHIM);
    pid_t pid = spawn(command({SVC_PROBE, "get", "1017", "1"}, true), env, dir.file("o"), dir.file("e"));
    EXPECT_EQ(wait_status(pid), 0);
    EXPECT_NE(read_file(dir.file("e")).find("is open to group or others"), std::string::npos)
        << read_file(dir.file("e"));
}

// ---- the pid file and the log file ---------------------------------------------

// Runs the service to its end, at most seconds long (then it is killed):
// its exit status (or -1 when it had to be killed) and standard error.
result run_bounded(const temp_dir& dir, const std::vector<std::string>& argv, double seconds = 20)
{
    const std::string err = dir.file("bounded.err");
    pid_t pid = spawn(command(argv, false), {"ASAN_OPTIONS=verify_asan_link_order=0"}, "", err);
    result r;
    int st = 0;
    if (!eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, seconds)) {
        kill(pid, SIGKILL);
        wait_status(pid);
        r.status = -1;
    } else {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    r.err = read_file(err);
    return r;
}

struct Foreign {
    const char* name;
    bool needs_root;
    std::function<void(const temp_dir&, const std::string& path)> make;
    const char* message;
};

TEST(ServiceFiles, APidFileOrLogThatIsNotTheServicesOwnIsRefused)
{
    const Foreign cases[] = {
        {"a FIFO no one reads", false,
         [](const temp_dir&, const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
         "refused: it is a FIFO, not a regular file"},
        {"a symbolic link", false,
         [](const temp_dir& d, const std::string& p) {
             std::ofstream(d.file("target")) << "kept\n";
             ASSERT_EQ(symlink(d.file("target").c_str(), p.c_str()), 0);
         },
         "refused: it is a symbolic link"},
        {"a dangling symbolic link", false,
         [](const temp_dir& d, const std::string& p) { ASSERT_EQ(symlink(d.file("nothing").c_str(), p.c_str()), 0); },
         "refused: it is a symbolic link"},
        {"a folder", false, [](const temp_dir&, const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
         "refused: it is a folder, not a regular file"},
        {"another user's file open to all", true,
         [](const temp_dir&, const std::string& p) {
             std::ofstream(p) << "kept\n";
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
             ASSERT_EQ(chmod(p.c_str(), 0666), 0);
         },
         "refused: it belongs to uid 65534, not to this service's user"},
    };
    for (const char* option : {"--pidfile", "--log"}) {
        const std::string what = std::string(option) == "--log" ? "log file " : "pid file ";
        for (const Foreign& c : cases) {
            SCOPED_TRACE(std::string(option) + ": " + c.name);
            if (c.needs_root && geteuid() != 0)
                continue; // no file of another user can be made
            temp_dir dir;
            const std::string path = dir.file("file");
            c.make(dir, path);
            result r = run_bounded(dir, {SVC_DAEMON, "--socket", dir.file("s"), "serve", option, path});
            ASSERT_NE(r.status, -1) << "the service hung on " << path;
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(what + path + " " + c.message), std::string::npos) << r.err;
            EXPECT_FALSE(exists(dir.file("s"))) << "it must not serve";
            if (exists(dir.file("target"))) {
                EXPECT_EQ(read_file(dir.file("target")), "kept\n");
            }
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                EXPECT_EQ(read_file(path), "kept\n");
            }
        }
    }
}

TEST(ServiceFiles, ItsOwnPidFileIsRewrittenAndItsOwnLogAppended)
{
    temp_dir dir;
    const std::string pidfile = dir.file("pid"), logfile = dir.file("log");
    std::ofstream(pidfile) << "999999 and more words\n";
    std::ofstream(logfile) << "an earlier line\n";
    chmod(pidfile.c_str(), 0644);
    chmod(logfile.c_str(), 0600);
    service svc(dir, {"--pidfile", pidfile, "--log", logfile});
    ASSERT_TRUE(svc.started()) << read_file(logfile) << svc.log();
    EXPECT_EQ(read_file(pidfile), std::to_string(svc.pid()) + "\n");
    EXPECT_EQ(read_file(logfile).rfind("an earlier line\n", 0), 0u);
    EXPECT_NE(read_file(logfile).find("listening on"), std::string::npos) << read_file(logfile);
}

// ---- in the background -------------------------------------------------------------

TEST(ServiceDaemon, DetachedItHoldsNoneOfTheCallersStreams)
{
    if (!fork_works())
        GTEST_SKIP() << "fork under this emulator hangs";
    temp_dir dir;
    const std::string sock = dir.file("s"), log = dir.file("log"), pidfile = dir.file("pid");
    int out[2], lifeline[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(lifeline, O_CLOEXEC), 0);
    // As pid=$(xpon_igmpd serve --detach 2>&1): one pipe for both streams.
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_adddup2(&fa, lifeline[0], 3);
    std::vector<std::string> argv = command({SVC_DAEMON, "--socket", sock, "serve", "--detach", "--log", log,
                                             "--pidfile", pidfile, "--exit-with-fd", "3"},
                                            false);
    std::vector<char*> args;
    for (std::string& a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);
    pid_t parent = -1;
    ASSERT_EQ(posix_spawnp(&parent, args[0], &fa, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    close(lifeline[0]);

    std::string text;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        pollfd p = {out[0], POLLIN, 0};
        int ms = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        ASSERT_GT(poll(&p, 1, std::max(ms, 0)), 0) << "the caller's pipe never reached its end: " << text;
        char buf[256];
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    EXPECT_EQ(wait_status(parent), 0);
    pid_t pid = atoi(text.c_str());
    ASSERT_GT(pid, 0) << text;
    EXPECT_EQ(text, std::to_string(pid) + "\n");
    EXPECT_EQ(read_file(pidfile), std::to_string(pid) + "\n");
    EXPECT_NE(read_file(log).find("listening on " + sock), std::string::npos) << read_file(log);
    EXPECT_EQ(run(dir, {SVC_PROBE, "get", "1017", "1"}, sock).out, "2\n");

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_TRUE(eventually([&] { return !exists(pidfile); })) << read_file(log);
    EXPECT_TRUE(eventually([&] { return !exists(sock); }));
    EXPECT_NE(read_file(log).find("signal 15 (TERM): stopping"), std::string::npos) << read_file(log);
    close(lifeline[1]);
}

TEST(ServiceDaemon, HangupReopensTheLog)
{
    temp_dir dir;
    const std::string log = dir.file("log");
    service svc(dir, {"--log", log});
    ASSERT_TRUE(svc.started()) << svc.log();
    ASSERT_NE(read_file(log).find("listening on"), std::string::npos);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0); // as logrotate does
    ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
    EXPECT_TRUE(eventually([&] { return read_file(log).find("log file reopened") != std::string::npos; }))
        << svc.log();
    EXPECT_EQ(probe_get(svc, IGMP_CMD_GET_ROBUST, 1), "2\n");
    EXPECT_TRUE(exists(svc.socket()));
    EXPECT_EQ(read_file(log + ".1").find("log file reopened"), std::string::npos);
    if (emulator().empty()) { // the emulator keeps its own signal dispositions
        std::string status = read_file("/proc/" + std::to_string(svc.pid()) + "/status");
        size_t at = status.find("SigIgn:");
        ASSERT_NE(at, std::string::npos);
        unsigned long long ignored = strtoull(status.c_str() + at + 7, nullptr, 16);
        EXPECT_TRUE(ignored & (1ull << (SIGPIPE - 1))) << "SIGPIPE is not ignored";
    }
    EXPECT_EQ(svc.stop(), 0);
}

} // namespace
