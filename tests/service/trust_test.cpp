// SPDX-License-Identifier: MIT
// Whom a client believes (wire::connect_service): a service of its own user
// or of root, and a system service of a user of its own in the socket
// folder that root gave that user, as systemd's RuntimeDirectory= makes it
// for a unit's User= or DynamicUser= and the init scripts make it in /run.
// Nobody else passes for the service.  The listeners are this process's own
// sockets, made to listen as another user (SO_PEERCRED names the user that
// called listen), in folders of each case's owners and modes.
#include <ctype.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "service_harness.h"
#include "wire.h"

namespace {

using namespace svc_test;
namespace wire = xpond::wire;

// Users of no account: a system service's own (in DynamicUser='s range)
// and another.
constexpr uid_t service_uid = 61184, other_uid = 61185;

struct folder {
    const char* path; // under the test's folder; a link when link_to is set
    uid_t owner;
    mode_t mode;
    const char* link_to = nullptr; // the link's target, under the test's folder
};

struct trust_case {
    const char* name;
    std::vector<folder> folders; // made in this order
    const char* socket;          // where the service listens, under the test's folder
    const char* client_path;     // what the client names, where that is not socket
    uid_t listener;              // who the service runs as
    bool trusted;                // whether the client believes the service
};

constexpr bool believed = true, refused = false;

const trust_case cases[] = {
    {"a system service's runtime folder", {{"run", 0, 0755}, {"run/xpon_igmp", service_uid, 0700}},
     "run/xpon_igmp/s", nullptr, service_uid, believed},
    {"its own folder open to all", {{"run", 0, 0755}, {"run/xpon_igmp", service_uid, 0777}}, "run/xpon_igmp/s",
     nullptr, service_uid, believed},
    {"another user's socket in that folder", {{"run", 0, 0755}, {"run/xpon_igmp", service_uid, 0777}},
     "run/xpon_igmp/s", nullptr, other_uid, refused},
    {"the folder of a third user", {{"run", 0, 0755}, {"run/xpon_igmp", other_uid, 0700}}, "run/xpon_igmp/s",
     nullptr, service_uid, refused},
    {"a folder of root", {{"run", 0, 0755}, {"run/xpon_igmp", 0, 0755}}, "run/xpon_igmp/s", nullptr, service_uid,
     refused},
    {"its own folder in /tmp's kind of folder", {{"tmp", 0, 01777}, {"tmp/xpon_igmp", service_uid, 0700}},
     "tmp/xpon_igmp/s", nullptr, service_uid,
     refused},
    {"its own folder in a folder its group may write", {{"run", 0, 0775}, {"run/xpon_igmp", service_uid, 0700}},
     "run/xpon_igmp/s", nullptr, service_uid,
     refused},
    {"its own folder in another user's folder",
     {{"home", other_uid, 0755}, {"home/xpon_igmp", service_uid, 0700}}, "home/xpon_igmp/s", nullptr, service_uid,
     refused},
    {"a folder above of another user",
     {{"user", other_uid, 0755}, {"user/run", 0, 0755}, {"user/run/xpon_igmp", service_uid, 0700}},
     "user/run/xpon_igmp/s", nullptr, service_uid, refused},
    {"a folder above open to all, not sticky",
     {{"open", 0, 0777}, {"open/run", 0, 0755}, {"open/run/xpon_igmp", service_uid, 0700}},
     "open/run/xpon_igmp/s", nullptr, service_uid,
     refused},
    {"a folder above open to all and sticky, as /tmp",
     {{"sticky", 0, 01777}, {"sticky/run", 0, 0755}, {"sticky/run/xpon_igmp", service_uid, 0700}},
     "sticky/run/xpon_igmp/s", nullptr, service_uid, believed},
    {"named through root's link, as /var/run",
     {{"run", 0, 0755}, {"run/xpon_igmp", service_uid, 0700}, {"var-run", 0, 0777, "run"}}, "run/xpon_igmp/s",
     "var-run/xpon_igmp/s", service_uid, believed},
    {"its socket folder a link to its own folder in /tmp's kind",
     {{"tmp", 0, 01777}, {"tmp/mine", service_uid, 0700}, {"run", 0, 0755},
      {"run/xpon_igmp", 0, 0777, "tmp/mine"}},
     "tmp/mine/s", "run/xpon_igmp/s", service_uid,
     refused},
    {"this user's service, anywhere", {{"tmp", 0, 01777}}, "tmp/s", nullptr, 0, believed},
};

class Trust : public testing::TestWithParam<trust_case> {};

std::string print_name(const testing::TestParamInfo<trust_case>& info)
{
    std::string n;
    for (const char* c = info.param.name; *c != '\0'; c++)
        n += isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    return n;
}

// A listening socket at path, as uid had made it listen.
int listen_as(const std::string& path, uid_t uid)
{
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        return -1;
    if (seteuid(uid) != 0)
        return -1;
    int rc = listen(fd, 4);
    if (seteuid(0) != 0)
        abort(); // the test cannot go on as anyone but root
    return rc == 0 ? fd : -1;
}

TEST_P(Trust, ClientBelievesOnlyWhomNoOneElseCanPassFor)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make folders and listeners of other users";
    const trust_case& c = GetParam();
    temp_dir dir;
    for (const folder& f : c.folders) {
        const std::string p = dir.file(f.path);
        if (f.link_to != nullptr) {
            ASSERT_EQ(symlink(dir.file(f.link_to).c_str(), p.c_str()), 0) << p;
            ASSERT_EQ(lchown(p.c_str(), f.owner, f.owner), 0) << p;
            continue;
        }
        ASSERT_EQ(mkdir(p.c_str(), 0700), 0) << p;
        ASSERT_EQ(chown(p.c_str(), f.owner, f.owner), 0) << p;
        ASSERT_EQ(chmod(p.c_str(), f.mode), 0) << p;
    }
    int listener = listen_as(dir.file(c.socket), c.listener);
    ASSERT_GE(listener, 0) << strerror(errno);
    const char* why = "";
    int fd = wire::connect_service(dir.file(c.client_path ? c.client_path : c.socket).c_str(), &why);
    if (c.trusted) {
        EXPECT_GE(fd, 0) << why;
    } else {
        EXPECT_EQ(fd, -EACCES);
        EXPECT_STREQ(why, "the service runs as another user, outside a socket folder that root gave it; refused");
    }
    if (fd >= 0)
        close(fd);
    close(listener);
}

INSTANTIATE_TEST_SUITE_P(Folders, Trust, testing::ValuesIn(cases), print_name);

} // namespace
