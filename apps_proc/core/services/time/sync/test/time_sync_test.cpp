// The time bases' start-up over the PMIC's clock and the offset files, and
// their synchronisation with the modem's time service (the modem's own side
// in this process, over the real router).
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "busywait.h"
#include "dog.h"
#include "efs.h"
#include "efs_pending_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "rcinit_testing.h"
#include "sim_chip.h"
#include "sim_rtc.h"
#include "sim_kernel.h"
#include "time_bases_testing.h"
#include "time_genoff.h"
#include "time_of_day.h"
#include "time_sync.h"
#include "timer.h"
#include "timer_test_util.h"
#include "zvmi_service_ids.h"
#include "zvmi_test_chip.h"

namespace {

using zvmi_test::Env;
using zvmi_test::wait_for;
using namespace time_testing;

constexpr uint64_t kMs = 19200;
constexpr uint32_t k2026 = 1451260800;   // 2026-01-01 00:00:00 in seconds since 1980-01-06

std::string path(uint32_t n) { return std::string(TIME_SYNC_FILE_DIR) + "ats_" + std::to_string(n); }

void put_offset(uint32_t n, int64_t ms) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(uint64_t(ms) >> (8 * i));
    ASSERT_EQ(efs_put(path(n).c_str(), b, 8, TIME_SYNC_FILE_FLAGS, TIME_SYNC_FILE_MODE), 0);
}

// The file's offset; false when it cannot be read as 8 bytes.
bool file_offset(uint32_t n, int64_t *ms) {
    uint8_t b[8];
    if (efs_get(path(n).c_str(), b, 8) != 8) return false;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t(b[i]) << (8 * i);
    *ms = int64_t(v);
    return true;
}

size_t requests_of(Env &env, uint16_t msg) {
    size_t n = 0;
    for (const modem_svc::Header &h : env.services.time().service().requests()) n += h.msg == msg;
    return n;
}

struct Boot {
    uint32_t rtc = k2026;
    bool rtc_runs = true;
    std::function<void()> files;
};

// Start-up as the system's table runs it: the timer services, the watchdog's
// table, the busy-wait, "time" and "time_ipc" in group 0, the bases'
// start-up and the time-service client in group 1. start_count: the counter
// when start-up began.
void with_time(const Boot &boot, const std::function<void(Env &, uint64_t start_count)> &body) {
    zvmi_test::run([&](Env &env) {
        sim_rtc_set_running(1);
        sim_rtc_set(boot.rtc);
        // A clock that reads as running but never ticks.
        if (!boot.rtc_runs) sim_rtc_set_fault(SIM_RTC_FAULT_FROZEN);
        efs_pending_reset();
        if (boot.files) boot.files();
        time_genoff_reset();
        time_sync_reset();
        rcinit_test::TestTable table;
        table.task("timer", 0, 11, nullptr);
        table.task("tmr_slave1", 0, 15, nullptr);
        table.init("timer_init", 0, timer_init);
        table.init("timer_slave1", 0, timer_slave1);
        table.init("timer_task", 0, timer_task);
        table.init("dog_init", 0, dog_init);
        table.init("busywait", 0, [] { busywait(); });
        table.init("time", 0, time_init);
        table.init("pm", 0, [] {
            pm_testing_forget();
            pm();
        });
        table.task("time_ipc", 0, 140, time_ipc_task);
        table.init("time_init_conf", 1, time_init_conf);
        table.init("zvmi_time_client_init", 1, zvmi_time_client_init);
        const uint64_t start = sim_clock_now();
        rcinit_test::start_in_kernel(table);
        body(env, start);
        rcinit_test::finish_in_kernel();
        timer_test::release_devices();
        sim_rtc_set_fault(SIM_RTC_FAULT_NONE);
        sim_rtc_set_running(1);
    });
}

TEST(TimeSync, AClockNotSetResetsBases1To12AndRewritesTheirFiles) {
    Boot boot;
    boot.rtc = 10;   // 1980-01-06 00:00:10
    boot.files = [] {
        for (uint32_t n = 1; n <= 12; ++n) put_offset(n, 1000000 + n);
    };
    with_time(boot, [](Env &, uint64_t) {
        EXPECT_EQ(time_sync_reset_mask(), 0x1FFEu);
        for (uint32_t n = 1; n <= 12; ++n) EXPECT_EQ(time_genoff_offset_get(n), 0) << n;
        EXPECT_LT(time_genoff_offset_get(0), 60000);
        for (uint32_t n = 1; n <= 12; ++n) {
            int64_t ms = -1;
            ASSERT_TRUE(wait_for([&] { return file_offset(n, &ms) && ms == 0; })) << n << ": " << ms;
        }
        // The time of day is the clock's: 1980-01-06 00:00:1x.
        time_julian j{};
        time_get_julian(&j);
        EXPECT_EQ(j.year, 1980);
        EXPECT_EQ(j.minute, 0);
        EXPECT_GE(j.second, 10);
        EXPECT_LE(j.second, 13);
    });
}

TEST(TimeSync, ASetClockAndBase1sFileGiveTheTimeOfDay) {
    Boot boot;
    boot.files = [] { put_offset(1, 3600000); };
    with_time(boot, [](Env &, uint64_t start) {
        EXPECT_EQ(time_sync_reset_mask(), 0u);
        EXPECT_EQ(time_genoff_offset_get(1), 3600000);
        // The clock was set to 2026-01-01 00:00:00 when start-up began: the
        // time of day is an hour on, plus the time since.
        const uint64_t since_ms = (sim_clock_now() - start) / kMs;
        const uint64_t want = (uint64_t(k2026) + 3600) * 1000 + since_ms;
        const uint64_t got = tod_ms();
        EXPECT_LE(got > want ? got - want : want - got, 2u) << got << " " << want;
        time_julian j{};
        time_get_julian(&j);
        EXPECT_EQ(j.year, 2026);
        EXPECT_EQ(j.month, 1);
        EXPECT_EQ(j.day, 1);
        EXPECT_EQ(j.hour, 1);
        EXPECT_EQ(j.minute, 0);
        EXPECT_EQ(j.second, uint16_t(since_ms / 1000));
        // Base 2 has no file: it reads the clock.
        EXPECT_EQ(time_genoff_offset_get(2), 0);
    });
}

TEST(TimeSync, AClockThatNeverTicksEndsTheWaitAfter1100Ms) {
    Boot boot;
    boot.rtc_runs = false;
    with_time(boot, [](Env &, uint64_t start) {
        const uint64_t took_ms = (sim_clock_now() - start) / kMs;
        EXPECT_GE(took_ms, 1100u);
        EXPECT_LT(took_ms, 1300u);
        // The reading is taken: the clock's 2026-01-01 00:00:00.
        time_julian j{};
        time_get_julian(&j);
        EXPECT_EQ(j.year, 2026);
        EXPECT_EQ(time_sync_reset_mask(), 0u);
    });
}

TEST(TimeSync, ASmallSetStaysLocalAFarOneIsWrittenToldAndTheModemsIndicationsMoveBases) {
    with_time(Boot(), [](Env &env, uint64_t) {
        ASSERT_TRUE(wait_for([] { return time_sync_client_state() == 0; }));
        ASSERT_TRUE(wait_for([&] { return env.services.time().registered() == 1; }));
        // The modem was told base 0, the clock, once at start.
        ASSERT_TRUE(wait_for([&] { return requests_of(env, ZVMI_TIME_SET_OFFSET_REQ) == 1; }));
        EXPECT_EQ(env.services.time().offset(0), uint64_t(time_genoff_offset_get(0)));
        EXPECT_NE(env.services.time().offset(0), 0u);
        // 5 ms: kept, not written, not told.
        set_ms(1, get_ms(1) + 5);
        EXPECT_EQ(time_genoff_offset_get(1), 5);
        zvmi_test::sleep_ms(200);
        int64_t ms = 0;
        EXPECT_FALSE(file_offset(1, &ms));
        EXPECT_EQ(requests_of(env, ZVMI_TIME_SET_OFFSET_REQ), 1u);
        // 2 s: the setter does not wait for the file or the modem; "time_ipc"
        // writes and tells.
        set_ms(1, get_ms(1) + 2000);
        EXPECT_EQ(time_genoff_offset_get(1), 2005);
        EXPECT_FALSE(file_offset(1, &ms));
        ASSERT_TRUE(wait_for([&] { return file_offset(1, &ms) && ms == 2005; })) << ms;
        ASSERT_TRUE(wait_for([&] { return requests_of(env, ZVMI_TIME_SET_OFFSET_REQ) == 2; }));
        EXPECT_EQ(env.services.time().offset(1), 2005u);
        // The modem moves base 1: the offset is taken, the leap seconds asked.
        EXPECT_EQ(time_get_secs_leap_adjusted(), time_get_secs());
        ASSERT_EQ(env.services.time().indicate(1, 7200000), 1u);
        ASSERT_TRUE(wait_for([] { return time_genoff_offset_get(1) == 7200000; }));
        ASSERT_TRUE(wait_for([&] { return requests_of(env, ZVMI_TIME_GET_LEAP_SECONDS_REQ) == 1; }));
        ASSERT_TRUE(wait_for([] { return time_get_secs_leap_adjusted() == time_get_secs() + 18; }));
        // Not told back, not logged as a set.
        zvmi_test::sleep_ms(100);
        EXPECT_EQ(requests_of(env, ZVMI_TIME_SET_OFFSET_REQ), 2u);
        // The other offset indications move other bases; base 13 is no base.
        const struct {
            uint16_t msg;
            uint8_t base;
            int64_t ms;
        } inds[] = {{ZVMI_TIME_OFFSET_IND_2, 3, 1111}, {ZVMI_TIME_OFFSET_IND_3, 4, -2222},
                    {ZVMI_TIME_OFFSET_IND_4, 5, 3333}};
        for (const auto &i : inds) {
            ASSERT_EQ(env.services.time().indicate(i.base, uint64_t(i.ms), i.msg), 1u);
            ASSERT_TRUE(wait_for([&] { return time_genoff_offset_get(i.base) == i.ms; })) << i.msg;
        }
        int64_t before[TIME_GENOFF_BASE_COUNT];
        for (uint32_t n = 0; n < TIME_GENOFF_BASE_COUNT; ++n) before[n] = time_genoff_offset_get(n);
        ASSERT_EQ(env.services.time().indicate(13, 5000), 1u);
        ASSERT_EQ(env.services.time().indicate(200, 5000, 0x30), 1u);   // an indication the service has not
        zvmi_test::sleep_ms(100);
        for (uint32_t n = 0; n < TIME_GENOFF_BASE_COUNT; ++n) EXPECT_EQ(time_genoff_offset_get(n), before[n]) << n;
        EXPECT_EQ(requests_of(env, ZVMI_TIME_GET_LEAP_SECONDS_REQ), 1u);
    });
}

TEST(TimeSync, AFarSetOfABaseWithoutAMirrorIsWrittenAndTold) {
    with_time(Boot(), [](Env &env, uint64_t) {
        ASSERT_TRUE(wait_for([] { return time_sync_client_state() == 0; }));
        // Base 6 had no file: it started at 0; a set far away makes one.
        EXPECT_EQ(time_genoff_offset_get(6), 0);
        set_ms(6, get_ms(6) + 90000);
        int64_t ms = 0;
        ASSERT_TRUE(wait_for([&] { return file_offset(6, &ms) && ms == 90000; }));
        ASSERT_TRUE(wait_for([&] { return env.services.time().offset(6) == 90000; }));
    });
}

}  // namespace
