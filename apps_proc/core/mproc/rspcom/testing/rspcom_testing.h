// Test helpers of the framing: a fresh core for each test's kernel.
#pragma once

#include <cstdio>
#include <string>

namespace rspcom_testing {

// A body as a debugger sends it: '$', the body, '#' and its checksum.
inline std::string framed(const std::string &body) {
    unsigned sum = 0;
    for (unsigned char c : body) sum += c;
    char tail[4];
    std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFF);
    return "$" + body + tail;
}

// Frees the core, its transport and client (the logs stay registered).
void reset();

}  // namespace rspcom_testing
