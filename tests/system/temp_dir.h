// A run directory's parent for one test, removed with everything in it when
// the test ends: each run leaves a full-size flash image behind otherwise.
#pragma once

#include <string>

#include "zv_temp_dir.h"

// The folder's name carries the test process's id: a process killed before
// its destructor ran leaves a folder that the next one made removes.
class TempDir {
public:
    explicit TempDir(const char *prefix) : path_(zv_make_temp_dir(prefix)) {}
    ~TempDir() {
        if (!path_.empty()) zv_remove_tree(path_);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Empty when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
