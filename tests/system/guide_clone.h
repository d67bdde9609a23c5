// The tree a newcomer has after the README's two commands, for the tests
// that follow the user guides: a temporary folder whose build, tools, tests,
// scripts and docs are this checkout's and this build's, and whose run
// directory "run" is the one a plain scripts/run makes; the guides' command
// lines run there (GUIDE_BLOCKS names guide_blocks.py).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include "zv_build_file.h"

#include "temp_dir.h"

namespace system_test {

class GuideClone {
public:
    explicit GuideClone(const char *prefix) : tmp_(prefix) {
        if (tmp_.path().empty()) return;
        const std::string blocks = GUIDE_BLOCKS;                      // <source>/tests/system/guide_blocks.py
        source_ = blocks.substr(0, blocks.rfind("/tests/system/"));
        const std::string launch = ZV_LAUNCH;                         // <build>/sim/launcher/zv_launch
        const std::string build = launch.substr(0, launch.rfind("/sim/launcher/"));
        ok_ = symlink(build.c_str(), (tmp_.path() + "/build").c_str()) == 0;
        for (const char *d : {"tools", "tests", "scripts", "docs"})
            ok_ = ok_ && symlink((source_ + "/" + d).c_str(), (tmp_.path() + "/" + d).c_str()) == 0;
    }
    bool ok() const { return ok_; }
    const std::string &root() const { return tmp_.path(); }
    std::string run_dir() const { return tmp_.path() + "/run"; }
    // The command that types the guide's lines under that heading.
    std::string blocks(const std::string &guide, const std::string &section, int timeout_s = 120) const {
        return "python3 " + std::string(GUIDE_BLOCKS) + " " + source_ + "/docs/guide/" + guide + " '" + section +
               "' " + tmp_.path() + " " + std::to_string(timeout_s);
    }

private:
    TempDir tmp_;
    std::string source_;
    bool ok_ = false;
};

}  // namespace system_test
