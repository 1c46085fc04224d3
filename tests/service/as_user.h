/* SPDX-License-Identifier: MIT */
// Programs of the build run as another user: that user may not reach the
// build tree at all (a checkout in a folder of mode 0700, as mktemp -d
// makes it, or in a home folder of mode 0750), so each program runs from a
// copy in a folder of the test's that the user can read, and so do the
// shared libraries the loader finds for it where that user cannot read
// them (the build tree's library, a target sysroot's libmnl), found through
// LD_LIBRARY_PATH.  A copy that still does not run as the user says why,
// and the test skips with that reason.
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service_harness.h"

namespace svc_test {

// Whether every user may read path: the file readable by others, each
// folder on its real path searchable by others.
inline bool open_to_all(const std::string& path)
{
    char real[PATH_MAX];
    struct stat st;
    if (realpath(path.c_str(), real) == nullptr || stat(real, &st) != 0 || (st.st_mode & S_IROTH) == 0)
        return false;
    for (std::string dir = real; dir.size() > 1;) {
        dir.resize(dir.rfind('/') == 0 ? 1 : dir.rfind('/'));
        if (stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0)
            return false;
    }
    return true;
}

class as_user {
public:
    // Copies of programs for uid and gid, in a folder of dir.
    as_user(const temp_dir& dir, uid_t uid, gid_t gid, const std::vector<std::string>& programs)
        : dir_(dir), root_(dir.file("as-user")),
          prefix_({"setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid), "--clear-groups"})
    {
        if (mkdir(root_.c_str(), 0755) != 0 || mkdir((root_ + "/bin").c_str(), 0755) != 0 ||
            mkdir((root_ + "/lib").c_str(), 0755) != 0 || chmod(root_.c_str(), 0755) != 0) {
            why_not_ = "cannot make " + root_;
            return;
        }
        for (const std::string& p : programs) {
            const std::string copy = root_ + "/bin/" + p.substr(p.rfind('/') + 1);
            if (!copy_file(p, copy, 0755)) {
                why_not_ = "cannot copy " + p + " to " + copy;
                return;
            }
            copies_[p] = copy;
            for (const auto& [name, found] : libraries(p)) {
                if (open_to_all(found))
                    continue;
                if (!copy_file(found, root_ + "/lib/" + name, 0644)) {
                    why_not_ = "cannot copy " + found + " to " + root_ + "/lib";
                    return;
                }
            }
        }
        // Each copy starts as that user, or the test cannot run here.
        const std::string out = dir.file("as-user.out"), err = dir.file("as-user.err");
        for (const auto& [program, copy] : copies_) {
            const int status = wait_status(spawn(command({copy}), env(), out, err));
            const std::string said = read_file(err);
            unlink(err.c_str());
            if (said.find("error while loading shared libraries") != std::string::npos || status == 126 ||
                status == 127) {
                why_not_ = program + " does not run as uid " + std::to_string(uid) + " from a copy in " + root_ +
                           ": " + said;
                return;
            }
        }
        unlink(out.c_str());
    }

    // Empty when the copies run as the user, else why they do not.
    const std::string& why_not() const { return why_not_; }
    // The copy of a program given to the constructor.
    const std::string& copy(const std::string& program) const { return copies_.at(program); }
    // What runs a command as the user (setpriv ...).
    const std::vector<std::string>& prefix() const { return prefix_; }
    // argv (its program a copy) as the user, under the build's emulator.
    std::vector<std::string> command(const std::vector<std::string>& argv) const
    {
        std::vector<std::string> cmd = prefix_;
        std::vector<std::string> emulated = svc_test::command(argv, false);
        cmd.insert(cmd.end(), emulated.begin(), emulated.end());
        return cmd;
    }
    // The environment the copies need (the emulator passes it on).
    std::vector<std::string> env() const { return {"LD_LIBRARY_PATH=" + root_ + "/lib"}; }

private:
    static bool copy_file(const std::string& from, const std::string& to, mode_t mode)
    {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary | std::ios::trunc);
        out << in.rdbuf();
        out.close();
        return in && out && chmod(to.c_str(), mode) == 0;
    }

    // The shared libraries the loader finds for program (by name), as it
    // lists them when asked to (what ldd does), under the emulator too.
    std::map<std::string, std::string> libraries(const std::string& program) const
    {
        std::vector<std::string> cmd = emulator();
        std::vector<std::string> env;
        if (cmd.empty())
            env.push_back("LD_TRACE_LOADED_OBJECTS=1");
        else
            cmd.insert(cmd.end(), {"-E", "LD_TRACE_LOADED_OBJECTS=1"});
        cmd.push_back(program);
        const std::string out = dir_.file("as-user.libraries");
        int status = wait_status(spawn(cmd, env, out, "/dev/null"));
        std::map<std::string, std::string> found;
        std::istringstream lines(read_file(out));
        unlink(out.c_str());
        for (std::string line; status == 0 && std::getline(lines, line);) {
            std::istringstream words(line);
            std::string name, arrow, path;
            if (words >> name >> arrow >> path && arrow == "=>" && path[0] == '/')
                found[name] = path;
        }
        return found;
    }

    const temp_dir& dir_;
    std::string root_;
    std::vector<std::string> prefix_;
    std::map<std::string, std::string> copies_;
    std::string why_not_;
};

} // namespace svc_test
