// The port map outlives a reset of the chip: it is a file of the flash file
// system in the run directory's flash image, written at the first boot and
// read back, not rewritten, at the next.
#include <gtest/gtest.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr char kWritten[] = "rdm: rdm_config.csv not read, error 1002: written from the table";
constexpr char kRead[] = "rdm: port map read from rdm_config.csv";

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;
using system_test::count;

TEST(SystemRdmRestart, ThePortMapWrittenAtTheFirstBootIsReadBackAfterARestart) {
    ChipRunner r;
    ASSERT_TRUE(r.start("zv_rdm_restart"));
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    EXPECT_EQ(count(r.output(), kWritten), 1u) << r.output();
    const std::string map = r.control("rdm\n");
    ASSERT_EQ(map.substr(map.size() - 3), "ok\n") << map;

    r.control("pshold\n");
    ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs, 2)) << r.output();
    EXPECT_EQ(count(r.output(), kWritten), 1u) << r.output();   // not written again
    EXPECT_EQ(count(r.output(), kRead), 1u) << r.output();
    EXPECT_EQ(r.control("rdm\n"), map);

    EXPECT_NE(r.stop(kStopBoundMs), -1) << r.output();
}

}  // namespace
