// A fresh kernel whose time of day reads a given UNIX time, for tests of
// the time calls and their users.
#pragma once

#include <string>

#include "blv_time.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "zvrt_test_util.h"

namespace blv_time_testing {

// In a running kernel: the bases as the start-up leaves them, base 0 (the
// real-time clock) at unix_s at uptime 0, bases 1 to 12 on it; no real-time
// clock check.
inline void clock_at(uint64_t unix_s) {
    time_genoff_reset();
    time_init();
    time_genoff_base_init(0, 0, 0, nullptr, 0, TIME_GENOFF_NO_MIRROR);
    time_genoff_offset_take(0, int64_t(unix_s - BLV_TIME_EPOCH_UNIX_SECONDS) * 1000);
    for (uint32_t n = 1; n < TIME_GENOFF_BASE_COUNT; ++n) {
        const std::string name = "ats_" + std::to_string(n);
        time_genoff_base_init(n, 1, 0, name.c_str(), 10, TIME_GENOFF_NO_MIRROR);
    }
    time_platform_ops_get()->rtc_julian_check = nullptr;
}

// clock_at in a fresh kernel around body.
template <typename F>
void with_clock(uint64_t unix_s, F body) {
    zvrt_test::in_os_kernel(
        [&] {
            clock_at(unix_s);
            body();
            time_platform_ops_get()->rtc_julian_check = nullptr;
            time_genoff_reset();
        },
        10);
}

}  // namespace blv_time_testing
