// What every reply of a control socket ends with: "ok", or "error: ..."
// (nothing for a blank line).
#pragma once

#include <string>

inline bool fuzz_reply_ends_well(const std::string &reply) {
    if (reply.empty()) return true;   // a blank line
    if (reply.back() != '\n') return false;
    const size_t start = reply.rfind('\n', reply.size() - 2);
    const std::string last = reply.substr(start == std::string::npos ? 0 : start + 1);
    return last == "ok\n" || last.rfind("error: ", 0) == 0;
}
