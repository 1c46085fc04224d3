/* SPDX-License-Identifier: MIT */
// Control over what the library reads as /proc/uptime (uptime_file.cpp
// interposes fopen in the test executable).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>

#include <fstream>
#include <string>

namespace xpon_test::uptime {

void use_real();              // the system's file
void use_file(const char* path); // this file instead
void use_missing();           // the open fails with ENOENT
int opens_seen();             // opens of /proc/uptime since reset_opens()
void reset_opens();

// While alive, /proc/uptime reads as `content`.
class Substitute {
public:
    explicit Substitute(const std::string& content)
    {
        path_ = testing::TempDir() + "xpon_uptime_" + std::to_string(getpid()) + "_" + std::to_string(counter()++);
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << content;
        use_file(path_.c_str());
        reset_opens();
    }
    ~Substitute()
    {
        use_real();
        std::remove(path_.c_str());
    }
    Substitute(const Substitute&) = delete;
    Substitute& operator=(const Substitute&) = delete;

private:
    static int& counter()
    {
        static int n = 0;
        return n;
    }
    std::string path_;
};

// While alive, /proc/uptime cannot be opened.
struct Missing {
    Missing()
    {
        use_missing();
        reset_opens();
    }
    ~Missing() { use_real(); }
};

} // namespace xpon_test::uptime
