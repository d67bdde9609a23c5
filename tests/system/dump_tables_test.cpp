// After the run command's boot, apps.ctl "dump-tables" shows what a dump
// collector would follow after a crash: the cookie holding the root table's
// address, the root's one entry, and this processor's table.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <regex>
#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBootBoundMs = 60000;   // a bound only: a stuck boot fails
constexpr int kStopBoundMs = 20000;
constexpr char kEnd[] = " HIGH ss=100: initialization ends state 255\n";

using system_test::ChipRunner;

TEST(SystemDumpTables, TheCookieLeadsToTheRootAndThisProcessorsTable) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_dump"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    const std::string reply = r.control("dump-tables\n");
    std::smatch m;
    const std::regex shape(
        "cookie 0x([0-9a-f]{8})\n"
        "root table at 0x([0-9a-f]{8}): version 0x00200000 count 0x1\n"
        "  entry id 0x00000000 type 0x1 address 0x00000000([0-9a-f]{8})\n"
        "table at 0x([0-9a-f]{8}): version 0x00200000 count 0x1\n"
        "  entry id 0x00000000 type 0x0 address 0x00000000[0-9a-f]{8}\n"
        "    descriptor word 10 0x([0-9a-f]{8}) word 12 0x00000300\n"
        "ok\n");
    ASSERT_TRUE(std::regex_match(reply, m, shape)) << reply;
    EXPECT_EQ(m[1], m[2]);   // the cookie holds the root table's address
    EXPECT_EQ(m[3], m[4]);   // whose entry leads to this processor's table
    EXPECT_NE(strtoul(m[5].str().c_str(), nullptr, 16), 0u);
    const int status = r.stop(kStopBoundMs);
    EXPECT_NE(status, -1) << r.output();
}

}  // namespace
