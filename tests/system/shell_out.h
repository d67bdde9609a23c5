// Host commands a whole-chip test runs (the packing tool, md5sum, cmp) and
// the "key: value" lines they print.
#pragma once

#include <cstdio>
#include <string>

namespace system_test {

// What the command prints, stdout and stderr together.
inline std::string sh(const std::string &cmd) {
    FILE *p = popen((cmd + " 2>&1").c_str(), "r");
    std::string out;
    char buf[512];
    while (p && fgets(buf, sizeof buf, p)) out += buf;
    if (p) pclose(p);
    return out;
}

// The value of the first "key: value" line, or "".
inline std::string value(const std::string &out, const std::string &key) {
    const size_t at = out.find(key + ": ");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return out.substr(from, out.find('\n', from) - from);
}

}  // namespace system_test
