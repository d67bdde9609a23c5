// Temporary folders of test processes that do not outlive their owner.
//
// A test process that is killed (a time-out, a crash, a chip reset that
// ends it at once) never removes its folders, and a folder that holds
// flash images is large. The folder's name carries the owner's process id;
// every new folder of the same prefix first removes those whose owner is
// gone.
#pragma once

#include <unistd.h>

#include <string>

// Makes /tmp/<prefix>_<pid>_XXXXXX after removing the folders of that
// prefix whose process has ended; empty when it cannot be made.
std::string zv_make_temp_dir(const std::string &prefix);

// Removes a folder and everything in it (best effort).
void zv_remove_tree(const std::string &path);

// A folder of zv_make_temp_dir's that goes, with everything in it, when the
// object does: at the end of its test, or of the process for a static one,
// however the test ended (a failed assertion returns early). A child forked
// from the process that made it leaves it to that process.
class ZvTempDir {
public:
    explicit ZvTempDir(const std::string &prefix) : path_(zv_make_temp_dir(prefix)), owner_(getpid()) {}
    ~ZvTempDir() {
        if (!path_.empty() && getpid() == owner_) zv_remove_tree(path_);
    }
    ZvTempDir(const ZvTempDir &) = delete;
    ZvTempDir &operator=(const ZvTempDir &) = delete;
    // Empty when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
    pid_t owner_;
};
