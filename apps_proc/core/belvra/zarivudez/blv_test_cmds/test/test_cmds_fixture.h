// The device tests' rows run as the console runs them: a line split into
// words, each word's integer filled in, the row found by its name.
#pragma once

#include <gtest/gtest.h>

#include <stdio.h>

#include <sstream>
#include <string>
#include <vector>

#include "blv_test_cmds.h"
#include "blv_uart_testing.h"
#include "zvcli_row_testing.h"
#include "zvcli.h"

namespace blv_test_testing {

struct Outcome {
    int32_t result;
    std::string printed;
};

// "group row word ..." with group "blv_utility" or "blv_test".
inline Outcome run(const std::string &line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.size() < 2) return {-1, "no row"};
    const zvcli_command_group *group = words[0] == "blv_test" ? blv_test_group() : blv_utility_group();
    const zvcli_command_row *row = blv_test_row(group, words[1].c_str());
    if (row == nullptr) return {-1, "unknown row " + words[1]};
    std::vector<std::string> args(words.begin() + 2, words.end());
    blv_uart_pending_clear();
    const int32_t rc = zvcli_testing::run_row(row, args);
    return {rc, blv_uart_pending_text()};
}

// md5sum(1) of bytes, through a scratch file on the host.
inline std::string host_md5(const std::string &bytes) {
    char path[] = "/tmp/blv_test_md5_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    FILE *f = fdopen(fd, "wb");
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
    const std::string cmd = std::string("md5sum ") + path;
    FILE *p = popen(cmd.c_str(), "r");
    char out[64] = {};
    if (p == nullptr || fgets(out, sizeof out, p) == nullptr) out[0] = '\0';
    if (p != nullptr) pclose(p);
    unlink(path);
    return std::string(out).substr(0, 32);
}

}  // namespace blv_test_testing
