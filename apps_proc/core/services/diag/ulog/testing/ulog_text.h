// Test support: the records of a named log as text, for tests of the
// components that write logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ulog_core.h"
#include "ulog_parsers.h"
#include "ulog_testing.h"

namespace ulog_text {

namespace detail {
struct Seen {
    ulog_handle log;
    std::vector<std::string> lines;
};
inline std::map<std::string, Seen> &seen() {
    static std::map<std::string, Seen> s;
    return s;
}
}  // namespace detail

// For a test that rebuilds the chip: forgets the old chip's logs and what
// was read of them (call it before the components under test make logs).
inline void forget_all() {
    ulog_testing_forget_all();
    detail::seen().clear();
}

// Every record written to the named log so far, oldest first, without time
// stamps or line ends; empty when there is no such log. Reading a log takes
// its records, so what was read is kept here.
inline std::vector<std::string> lines(const char *name) {
    ulog_handle h = ulog_core_find(name);
    if (h == nullptr) return {};
    detail::Seen &s = detail::seen()[name];
    if (s.log != h) s = detail::Seen{h, {}};
    std::vector<uint8_t> buf(16384);
    uint32_t len = 0;
    if (ulog_core_read(h, uint32_t(buf.size()), buf.data(), &len) != ULOG_SUCCESS || len < 4)
        return s.lines;
    for (uint32_t at = 4; at + 4 <= len;) {
        char text[1100];
        uint32_t padded = 0;
        if (ulog_parse_message(h, buf.data() + at, text, sizeof text, &padded) != 0 || padded == 0)
            break;
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        const size_t stamp = line.find(": ");
        s.lines.push_back(stamp == std::string::npos ? line : line.substr(stamp + 2));
        at += padded;
    }
    return s.lines;
}

// Whether any record of the log reads exactly text.
inline bool has(const char *name, const std::string &text) {
    for (const std::string &l : lines(name)) {
        if (l == text) return true;
    }
    return false;
}

}  // namespace ulog_text
