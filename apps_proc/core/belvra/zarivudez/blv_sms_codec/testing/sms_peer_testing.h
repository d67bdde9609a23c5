// python3-gammu as the independent peer of short-message tests: what it
// reads from PDUs and the DELIVER PDUs it makes. The test defines SMS_PEER
// as the command that runs tools/sms_peer/sms_peer.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

namespace sms_peer_test {

inline std::string run(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(p), 0) << command;
    return out;
}

inline std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

inline std::vector<std::string> fields(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string f; std::getline(in, f, '|');) out.push_back(f);
    return out;
}

inline std::string hex_of(const std::string &bytes) {
    std::string out;
    char b[3];
    for (unsigned char c : bytes) snprintf(b, sizeof b, "%02x", c), out += b;
    return out;
}

// What gammu reads from SUBMIT PDUs: one field list per PDU.
inline std::vector<std::vector<std::string>> peer_decode(const std::vector<std::string> &pdus) {
    std::string command = SMS_PEER " decode";
    for (const auto &p : pdus) command += " " + p;
    std::vector<std::vector<std::string>> out;
    for (const auto &l : lines(run(command))) out.push_back(fields(l));
    return out;
}

// DELIVER PDUs gammu makes of a UTF-8 text.
inline std::vector<std::string> peer_deliver(const std::string &number, bool ucs2, const std::string &utf8) {
    return lines(run(std::string(SMS_PEER " deliver ") + number + (ucs2 ? " 1" : " 0") + " -1 " + hex_of(utf8)));
}

// One byte per character, as the sender sees its text.
inline std::string groups_of(const std::string &latin1) {
    std::string out;
    char g[5];
    for (unsigned char c : latin1) snprintf(g, sizeof g, "%04X", c), out += g;
    return out;
}

}  // namespace sms_peer_test
