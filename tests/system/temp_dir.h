// A run directory's parent for one test, removed with everything in it when
// the test ends: each run leaves a full-size flash image behind otherwise.
#pragma once

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

class TempDir {
public:
    explicit TempDir(const char *prefix) {
        std::string tmpl = std::string("/tmp/") + prefix + "_XXXXXX";
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (path_.empty()) return;
        nftw(path_.c_str(),
             [](const char *p, const struct stat *, int, struct FTW *) {
                 remove(p);   // best effort: the rest still goes
                 return 0;
             },
             16, FTW_DEPTH | FTW_PHYS);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    // Empty when it could not be made.
    const std::string &path() const { return path_; }

private:
    std::string path_;
};
