// The time of day's change log (code 5544) as the host receives it from the
// diagnostic task.
#include <gtest/gtest.h>

#include <string.h>

#include "diag_testing.h"
#include "log.h"
#include "msg.h"
#include "pm.h"
#include "pmic_testing.h"
#include "sim_chip.h"
#include "sim_rtc.h"
#include "time_bases_testing.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "time_sync.h"

using namespace diag_testing;

namespace {

constexpr uint16_t kTodChange = 5544;

uint64_t le64(const Bytes &b, size_t at) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b[at + i]) << (8 * i);
    return v;
}

TEST(TimeSyncLog, AMoveOfTheTimeOfDayBeyond10MsIsLoggedWith49Bytes) {
    with_diag([] {
        Bytes host = {115, 0, 0, 0};
        put32(host, 1);
        ask(host);   // a host is there
        log_set_mask_bit(kTodChange, 1, 0, MSG_STREAM_ID);
        ASSERT_EQ(log_status(kTodChange), 1);
        time_genoff_reset();
        time_sync_reset();
        time_init();
        // The PMIC drivers, whose clock the time of day starts from.
        pm_testing_forget();
        pm();
        sim_rtc_set(1451260800);   // 2026-01-01 00:00:00
        time_init_conf();
        uint64_t old_ms = 0;
        time_get_ms(&old_ms);
        time_testing::set_ms(TIME_GENOFF_BASE_TOD, old_ms + 5);    // too small to log
        time_testing::set_ms(TIME_GENOFF_BASE_TOD, old_ms + 2005);
        std::vector<Bytes> found;
        for (const Bytes &p : received(500))
            if (p.size() >= 8 && p[0] == 16 && get16(p, 6) == kTodChange) found.push_back(p);
        ASSERT_EQ(found.size(), 1u);
        const Bytes &p = found[0];
        // {16, more, length} then the record: {length, code, stamp} and 49 bytes.
        ASSERT_EQ(get16(p, 4), 12u + 49u);
        ASSERT_EQ(p.size(), 4u + 12u + 49u);
        const size_t body = 16;
        EXPECT_EQ(p[body], 0);
        const uint64_t logged_old = le64(p, body + 1), logged_new = le64(p, body + 9);
        EXPECT_GE(logged_old, old_ms + 5);
        EXPECT_EQ(logged_new - logged_old, 2000u);
        EXPECT_EQ(le64(p, body + 17), 2000u);
        char name[21] = {};
        memcpy(name, &p[body + 29], 20);
        EXPECT_STREQ(name, "test") << "the setter's thread";
        // The record's stamp is the time of day: 2026.
        const uint64_t stamp_ms = time_ts_to_ms(le64(p, 8));
        EXPECT_GE(stamp_ms / 1000, 1451260800u);
        time_genoff_reset();
        time_sync_reset();
    });
}

}  // namespace
