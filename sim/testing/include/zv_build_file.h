#pragma once
// Build outputs a test runs or reads (host tools, the launcher, module
// images), named relative to the test program's own folder. The compiler
// sees the same text in every clone, so the compiler cache shares the
// test's objects between clones; the path is made whole when the test runs.
#include <limits.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

inline const char *zv_build_file(const char *relative) {
    static std::mutex lock;
    static std::map<std::string, std::string> kept;  // stable addresses for the callers
    static std::string folder = [] {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path(self, n > 0 ? static_cast<size_t>(n) : 0);
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
    }();
    std::lock_guard<std::mutex> g(lock);
    auto it = kept.try_emplace(relative, folder + "/" + relative).first;
    return it->second.c_str();
}
