// The report helpers: the satellite status classes, and the time in UNIX
// seconds around the first second of 2018.
#include <gtest/gtest.h>

#include "blv_gnss.h"
#include "blv_time_testing.h"

namespace {

constexpr uint64_t k2018 = 1514764800;   // 2018-01-01 00:00:00 in UNIX seconds

TEST(BlvGnssReport, StatusCodesGiveTheirClass) {
    const struct {
        uint32_t status, cls;
    } cases[] = {{0, 1}, {6, 1}, {9, 1}, {255, 1}, {0xFFFFFFFFu, 1}, {4, 3}, {5, 3},
                 {7, 3}, {1, 2}, {2, 2}, {3, 2}, {8, 2}};
    for (const auto &c : cases) EXPECT_EQ(blv_gnss_sv_status_class(c.status), c.cls) << c.status;
}

TEST(BlvGnssReport, TheTimeIsZeroBefore2018AndCountsFromItsFirstSecond) {
    for (const uint64_t unix_s : {k2018 - 1, k2018}) {
        blv_time_testing::with_clock(unix_s, [&] {
            EXPECT_EQ(blv_gnss_get_utc_seconds(), unix_s == k2018 ? k2018 : 0u);
        });
    }
}

}  // namespace
