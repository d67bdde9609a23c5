// The PMIC's real-time clock as calendar records, over the PMIC model's
// battery-backed clock.
#include <gtest/gtest.h>

#include "dalsys_test_chip.h"
#include "pm.h"
#include "ulog_text.h"
#include "pmic_pending_testing.h"
#include "sim_chip.h"
#include "sim_rtc.h"
#include "zvrt_test_util.h"

namespace {

time_julian jul(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t dow) {
    return time_julian{y, mo, d, h, mi, s, dow};
}

// The PMIC's registers are reached over the SPMI bus: the driver framework
// and its device configuration are up.
template <typename F>
void on_chip(F f) {
    dalsys_test::run([&] {
        ulog_text::forget_all();
        f();
    });
}

TEST(PmicRtc, ReadsAndWritesTheClockAsCalendarRecords) {
    on_chip([] {
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_SUCCESS);
        uint8_t mode = 0;
        ASSERT_EQ(pm_get_rtc_display_mode(&mode), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(mode, PM_RTC_24HR_MODE);
        sim_rtc_set(10);
        time_julian j{};
        ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(j.year, 1980);
        EXPECT_EQ(j.day, 6);
        EXPECT_EQ(j.second, 10);
        EXPECT_EQ(j.day_of_week, 6);
        time_julian set = jul(2026, 1, 1, 13, 2, 3, 3);
        ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &set), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_rtc_get(nullptr), 1451260800u + 13 * 3600 + 2 * 60 + 3);
        ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(j.hour, 13);
        // In 12-hour mode the same time reads as 1 o'clock.
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_12HR_MODE), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(j.hour, 1);
        EXPECT_EQ(pm_set_rtc_display_mode(2), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_get_rtc_display_mode(nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
        EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
        EXPECT_EQ(pm_rtc_rw_cmd(7, &j), PM_ERR_FLAG_INVALID_PARAMETER);
        // A record the clock cannot hold is refused and not written.
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_SUCCESS);
        sim_rtc_set(77);
        time_julian bad = jul(2026, 2, 29, 0, 0, 0, 0);
        EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &bad), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(sim_rtc_get(nullptr), 77u);
    });
}

TEST(PmicRtc, JulianCheckTable) {
    struct Case {
        uint32_t mode;
        time_julian j;
        uint32_t valid;
    };
    const Case cases[] = {
        {PM_RTC_24HR_MODE, jul(1980, 1, 6, 0, 0, 0, 6), 1},
        {PM_RTC_24HR_MODE, jul(1980, 1, 5, 23, 59, 59, 5), 0},   // before the clock's start
        {PM_RTC_24HR_MODE, jul(2024, 2, 29, 23, 59, 59, 3), 1},
        {PM_RTC_24HR_MODE, jul(2025, 2, 29, 0, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 4, 31, 0, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 13, 1, 0, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 0, 1, 0, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 1, 0, 0, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 1, 1, 24, 0, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 1, 1, 0, 60, 0, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 1, 1, 0, 0, 60, 0), 0},
        {PM_RTC_24HR_MODE, jul(2025, 1, 1, 0, 0, 0, 7), 0},
        {PM_RTC_24HR_MODE, jul(2100, 1, 1, 0, 0, 0, 4), 0},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 0, 0, 0, 2), 0},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 12, 0, 0, 2), 1},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 13, 0, 0, 2), 0},
        {5, jul(2025, 1, 1, 1, 0, 0, 2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.j.year << "-" << c.j.month << "-" << c.j.day << " " << c.j.hour << ":"
                                        << c.j.minute << ":" << c.j.second << " mode " << c.mode);
        EXPECT_EQ(pm_rtc_julian_check(c.mode, &c.j), c.valid);
    }
    EXPECT_EQ(pm_rtc_julian_check(PM_RTC_24HR_MODE, nullptr), 0u);
}

}  // namespace

namespace {

TEST(PmicRtc, ConvertsSecondsAndRecordsAndRecordsTheEnableAndTriggers) {
    on_chip([] {
        pmic_pending_reset();
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_SUCCESS);
        time_julian j{};
        ASSERT_EQ(pm_rtc_app_rtc_secs_to_julian(1451260800u + 13 * 3600 + 2 * 60 + 3, &j), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(j.year, 2026);
        EXPECT_EQ(j.hour, 13);
        EXPECT_EQ(j.second, 3);
        uint32_t secs = 0;
        ASSERT_EQ(pm_rtc_julian_to_secs(&j, &secs), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(secs, 1451260800u + 13 * 3600 + 2 * 60 + 3);
        EXPECT_EQ(pm_rtc_julian_to_secs(nullptr, &secs), PM_ERR_FLAG_INVALID_PARAMETER);
        EXPECT_EQ(pm_rtc_julian_to_secs(&j, nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
        EXPECT_EQ(pm_rtc_app_rtc_secs_to_julian(0, nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_12HR_MODE), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_rtc_app_rtc_secs_to_julian(13 * 3600, &j), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(j.hour, 1);
        // The enable: 0, or what a test asks for (a clock not initialised).
        EXPECT_EQ(pm_rtc_enable(1), PM_ERR_FLAG_SUCCESS);
        pmic_pending_set_rtc_enable_result(PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_rtc_enable(1), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        pmic_pending_reset();
        EXPECT_EQ(pm_rtc_enable(1), PM_ERR_FLAG_SUCCESS);
        // Power-on triggers are recorded.
        EXPECT_EQ(pmic_pending_pon_trigger(PM_PON_TRIGGER_USB_CHG), -1);
        EXPECT_EQ(pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 1), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(pmic_pending_pon_trigger(PM_PON_TRIGGER_USB_CHG), 1);
        EXPECT_EQ(pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 0), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(pmic_pending_pon_trigger(PM_PON_TRIGGER_USB_CHG), 0);
        EXPECT_EQ(pm_pon_trigger_enable(1, PM_PON_TRIGGER_USB_CHG, 1), PM_ERR_FLAG_INVALID_PARAMETER);
        EXPECT_EQ(pm_pon_trigger_enable(0, 8, 1), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pmic_pending_pon_trigger_calls(), 2u);
    });
}

}  // namespace
