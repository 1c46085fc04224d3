// SPDX-License-Identifier: MIT
// The folders of the state, log and pid files: refused at start when anyone
// but root and the service's user could change what they hold or where
// their path leads (every folder and link from / down, in a table of
// owners, modes and links), and, once the service runs, written only
// through the folder opened at start, so that a folder moved away and
// replaced by a link to another receives nothing.  Root makes folders and
// links of other users; elsewhere the tests are skipped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "as_user.h"
#include "igmp_model.h"
#include "own_file.h"
#include "service_harness.h"
#include "state_file.h"

namespace {

using namespace svc_test;

constexpr uid_t other = 65534; // nobody

// A folder, link or file under the test's folder, made in the table's order.
struct entry {
    const char* path;
    uid_t owner;
    gid_t group;
    mode_t mode;                 // a folder's; 0 with link_to: a link, without: a regular file
    const char* link_to = nullptr; // "/x": the test's folder's x; else the target as written
};

struct folder_case {
    const char* name;
    std::vector<entry> made;
    const char* folder; // where the file goes, under the test's folder
    const char* why;    // what the refusal says after "refused: ", with DIR for the test's folder; empty: started
};

const folder_case folder_cases[] = {
    {"the service's own folder", {{"a", 0, 0, 0755}}, "a", ""},
    {"another user's folder",
     {{"a", other, other, 0755}},
     "a",
     "the folder DIR/a belongs to neither root nor this service's user (mode 0755, uid 65534, gid 65534)"},
    {"a folder above of another user",
     {{"a", other, other, 0755}, {"a/b", 0, 0, 0700}},
     "a/b",
     "the folder DIR/a belongs to neither root nor this service's user"},
    {"open to all, not sticky",
     {{"a", 0, 0, 0777}},
     "a",
     "the folder DIR/a can be written by others and is not sticky (mode 0777, uid 0, gid 0)"},
    {"open to its group, not sticky",
     {{"a", 0, 0, 0770}},
     "a",
     "the folder DIR/a can be written by its group and is not sticky (mode 0770"},
    {"sticky, open to another group",
     {{"a", 0, other, 01770}},
     "a",
     "the folder DIR/a can be written by a group not this service's (mode 1770, uid 0, gid 65534)"},
    {"open to all and sticky, as /tmp", {{"a", 0, 0, 01777}}, "a", ""},
    {"its own folder in a sticky folder", {{"t", 0, 0, 01777}, {"t/a", 0, 0, 0700}}, "t/a", ""},
    {"another user's folder in a sticky folder",
     {{"t", 0, 0, 01777}, {"t/a", other, other, 0700}},
     "t/a",
     "the folder DIR/t/a belongs to neither"},
    {"root's link, as /var/run", {{"run", 0, 0, 0755}, {"var-run", 0, 0, 0, "/run"}}, "var-run", ""},
    {"a relative link, as DynamicUser's",
     {{"private", 0, 0, 0755}, {"private/a", 0, 0, 0700}, {"a", 0, 0, 0, "private/a"}},
     "a",
     ""},
    {"a chain of links", {{"run", 0, 0, 0755}, {"l1", 0, 0, 0, "/run"}, {"l2", 0, 0, 0, "l1"}}, "l2", ""},
    {"a folder found through .. of a link's target",
     {{"x", 0, 0, 0755}, {"x/run", 0, 0, 0755}, {"l", 0, 0, 0, "/x/run/.."}},
     "l/run",
     ""},
    {"another user's link",
     {{"run", 0, 0, 0755}, {"l", other, other, 0, "/run"}},
     "l",
     "the link DIR/l belongs to neither root nor this service's user"},
    {"root's link to another user's folder",
     {{"o", other, other, 0755}, {"l", 0, 0, 0, "/o"}},
     "l",
     "the folder DIR/o belongs to neither"},
    {"root's link through another user's link",
     {{"run", 0, 0, 0755}, {"o", 0, 0, 0755}, {"o/l", other, other, 0, "/run"}, {"l", 0, 0, 0, "/o/l"}},
     "l",
     "the link DIR/o/l belongs to neither"},
    {"a link to itself", {{"l", 0, 0, 0, "l"}}, "l", "the link l cannot be followed"},
    {"a file in a folder's place", {{"f", 0, 0, 0}}, "f", "the folder DIR/f is not a folder"},
    {"no such folder", {}, "none", "the folder DIR/none cannot be used: No such file or directory"},
};

std::string with_dir(std::string text, const std::string& dir)
{
    for (size_t at = text.find("DIR"); at != std::string::npos; at = text.find("DIR", at + dir.size()))
        text.replace(at, 3, dir);
    return text;
}

void make(const temp_dir& dir, const std::vector<entry>& made)
{
    for (const entry& e : made) {
        const std::string p = dir.file(e.path);
        if (e.link_to != nullptr) {
            const std::string to = e.link_to[0] == '/' ? dir.path() + e.link_to : e.link_to;
            ASSERT_EQ(symlink(to.c_str(), p.c_str()), 0) << p;
            ASSERT_EQ(lchown(p.c_str(), e.owner, e.group), 0) << p;
        } else if (e.mode == 0) {
            std::ofstream(p) << "a file\n";
        } else {
            ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
            ASSERT_EQ(chown(p.c_str(), e.owner, e.group), 0) << p;
            ASSERT_EQ(chmod(p.c_str(), e.mode), 0) << p;
        }
    }
}

class FileFolders : public testing::TestWithParam<folder_case> {};

std::string case_name(const testing::TestParamInfo<folder_case>& info)
{
    std::string n;
    for (const char* c = info.param.name; *c != '\0'; c++)
        n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
}

// Each of the three files in each folder: the service starts, or it says
// which folder or link is wrong and why, exits as a refused start does (1),
// and makes nothing there.
TEST_P(FileFolders, OnlyFoldersOfRootAndTheServiceAreUsed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make folders and links of other users";
    const folder_case& c = GetParam();
    const struct {
        const char* option;
        const char* what;
    } files[] = {{"--state", "state file"}, {"--log", "log file"}, {"--pidfile", "pid file"}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.option);
        temp_dir dir;
        make(dir, c.made);
        const std::string path = dir.file(std::string(c.folder) + "/file");
        service svc(dir, {f.option, path});
        if (c.why[0] == '\0') {
            ASSERT_TRUE(svc.started()) << svc.log();
            EXPECT_EQ(svc.stop(), 0);
            continue;
        }
        EXPECT_FALSE(svc.started());
        EXPECT_EQ(svc.stop(), 1);
        const std::string said = std::string(f.what) + " " + path + " refused: " + with_dir(c.why, dir.path());
        EXPECT_NE(svc.log().find(said), std::string::npos) << "expected: " << said << "\nsaid: " << svc.log();
        struct stat st;
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "made in a refused folder";
        EXPECT_NE(lstat(dir.file("svc.sock").c_str(), &st), 0) << "it must not serve";
    }
}

INSTANTIATE_TEST_SUITE_P(Table, FileFolders, testing::ValuesIn(folder_cases), case_name);

// A relative path: the current folder's own folders are walked too.
TEST(FileFoldersRelative, TheCurrentFoldersWayIsCheckedToo)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make folders of other users";
    temp_dir dir;
    make(dir, {{"own", 0, 0, 0755}, {"own/a", 0, 0, 0700}, {"theirs", other, other, 0755}, {"theirs/a", 0, 0, 0700}});
    char was[PATH_MAX];
    ASSERT_NE(getcwd(was, sizeof was), nullptr);
    const struct {
        const char* cwd;
        const char* path;
        const char* why; // empty: opened
    } cases[] = {
        {"own", "a/file", ""},
        {"own/a", "file", ""},
        {"own/a", "../a/file", ""},
        {"theirs/a", "file", "log file file refused: the folder DIR/theirs belongs to neither"},
        {"own", "../theirs/a/file", "the folder DIR/own/../theirs belongs to neither"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cwd) + ": " + c.path);
        ASSERT_EQ(chdir(dir.file(c.cwd).c_str()), 0);
        xpond::message error;
        const int fd = xpond::open_folder(c.path, "log file", &error);
        ASSERT_EQ(chdir(was), 0);
        if (c.why[0] == '\0') {
            EXPECT_GE(fd, 0) << error.c_str();
        } else {
            EXPECT_EQ(fd, -1);
            EXPECT_NE(std::string(error.c_str()).find(with_dir(c.why, dir.path())), std::string::npos)
                << error.c_str() << "\nexpected: " << with_dir(c.why, dir.path());
        }
        if (fd >= 0)
            close(fd);
    }
}

bool eventually(const std::function<bool()>& done)
{
    for (int i = 0; i < 4000 && !done(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return done();
}

// The names in a folder.
std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = opendir(folder.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The ONU type that a state file holds (read as it is: root does not load
// a file in another user's folder), or -1.
int32_t onu_type_in(const std::string& state)
{
    const std::string bytes = read_file(state);
    igmp_model m;
    xpond::message error;
    if (!xpond::state::parse(bytes.data(), bytes.size(), &m, &error))
        return ADD_FAILURE() << state << ": " << error.c_str(), -1;
    return m.sys.onu_type;
}

// The folder of the three files is moved away while the service runs, and
// a link to another folder of the same owner takes its place, as the
// folder's owner (the service's user, or root) could do: the next save, a
// SIGHUP and the stop write and remove in the moved folder, and nothing of
// the other folder changes (it holds files of the same names).  The service
// runs as root, and as another user in that user's folders.
TEST(FileFoldersSwapped, AFolderLinkedIntoThePlaceOfTheFilesFolderReceivesNothing)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the service as another user and to make their folders";
    for (const uid_t uid : {uid_t{0}, other}) {
        SCOPED_TRACE("the service as uid " + std::to_string(uid));
        temp_dir dir;
        std::unique_ptr<as_user> user;
        std::vector<std::string> prefix, env;
        std::string daemon = SVC_DAEMON;
        if (uid != 0) {
            ASSERT_EQ(chown(dir.path().c_str(), uid, uid), 0);
            user = std::make_unique<as_user>(dir, uid, uid, std::vector<std::string>{SVC_DAEMON});
            if (!user->why_not().empty())
                GTEST_SKIP() << user->why_not();
            prefix = user->prefix();
            env = user->env();
            daemon = user->copy(SVC_DAEMON);
        }
        make(dir, {{"files", uid, uid, 0700}, {"other", uid, uid, 0700}});
        const std::string files = dir.file("files"), moved = dir.file("moved"), elsewhere = dir.file("other");
        // The other folder's files, which the service must not touch.
        igmp_model m;
        igmp_model_reset(&m);
        m.sys.onu_type = 1;
        std::vector<unsigned char> bytes(xpond::state::max_file_size);
        bytes.resize(xpond::state::encode(m, bytes.data()));
        std::ofstream(elsewhere + "/state", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        std::ofstream(elsewhere + "/log") << "kept\n";
        service svc(dir, {"--state", files + "/state", "--log", files + "/log", "--pidfile", files + "/pid"},
                    "svc.sock", env, prefix, daemon);
        ASSERT_TRUE(svc.started()) << svc.log() << read_file(files + "/log");
        const std::string pid_text = std::to_string(svc.pid()) + "\n"; // what the service removes
        std::ofstream(elsewhere + "/pid") << pid_text;
        for (const char* name : {"state", "log", "pid"})
            ASSERT_EQ(lchown((elsewhere + "/" + name).c_str(), uid, uid), 0);
        const std::string before = read_file(elsewhere + "/state");
        auto control = [&](const std::vector<std::string>& args) {
            std::vector<std::string> cmd = command({daemon, "--socket", svc.socket()}, false);
            cmd.insert(cmd.begin(), prefix.begin(), prefix.end());
            cmd.insert(cmd.end(), args.begin(), args.end());
            return wait_status(spawn(cmd, env, "/dev/null", dir.file("control.err")));
        };
        ASSERT_EQ(control({"onu-type", "7"}), 0) << read_file(dir.file("control.err"));
        EXPECT_EQ(onu_type_in(files + "/state"), 7);

        ASSERT_EQ(rename(files.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(elsewhere.c_str(), files.c_str()), 0);
        ASSERT_EQ(lchown(files.c_str(), uid, uid), 0);
        ASSERT_EQ(control({"onu-type", "1337"}), 0) << read_file(dir.file("control.err"));
        ASSERT_EQ(kill(svc.pid(), SIGHUP), 0);
        const std::string log = moved + "/log";
        EXPECT_TRUE(eventually([&] { return read_file(log).find("log file reopened") != std::string::npos; }))
            << read_file(moved + "/log");
        EXPECT_EQ(svc.stop(), 0) << svc.log();

        EXPECT_EQ(onu_type_in(moved + "/state"), 1337);
        EXPECT_EQ(names_in(moved), (std::set<std::string>{"log", "state"}))
            << "the pid file is removed at the stop, and nothing else is left";
        EXPECT_EQ(names_in(elsewhere), (std::set<std::string>{"log", "pid", "state"}));
        EXPECT_EQ(read_file(elsewhere + "/state"), before);
        EXPECT_EQ(read_file(elsewhere + "/log"), "kept\n");
        EXPECT_EQ(read_file(elsewhere + "/pid"), pid_text);
    }
}

} // namespace
