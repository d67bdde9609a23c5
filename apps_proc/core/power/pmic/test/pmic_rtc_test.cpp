// The PMIC's real-time clock: the conversions between seconds and
// calendar records, the 12-hour form, the driver over the PMIC model's
// battery-backed clock and its alarm interrupt.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "pm.h"
#include "pmic_test_chip.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_rtc.h"
#include "spmi_bus.h"
#include "spmi_device.h"
#include "timer.h"

namespace {

using pmic_test::with_pmic;

// Weekdays count from Monday as 0, so 1980-01-06, a Sunday, is 6 in the check table. The default 0
// suits the conversion tests: the records made from seconds are expected with 0 there, whatever
// the date.
time_julian jul(uint16_t y, uint16_t mo, uint16_t d, uint16_t h, uint16_t mi, uint16_t s, uint16_t dow = 0) {
    return time_julian{y, mo, d, h, mi, s, dow};
}

// Compares field by field without stopping, so one run shows every field that differs.
void expect_same(const time_julian &a, const time_julian &b) {
    EXPECT_EQ(a.year, b.year);
    EXPECT_EQ(a.month, b.month);
    EXPECT_EQ(a.day, b.day);
    EXPECT_EQ(a.hour, b.hour);
    EXPECT_EQ(a.minute, b.minute);
    EXPECT_EQ(a.second, b.second);
    EXPECT_EQ(a.day_of_week, b.day_of_week);
}

// The civil calendar's answer (proleptic Gregorian, as python's datetime).
time_julian civil(uint32_t secs) {
    using namespace std::chrono;
    // The clock counts from 1980-01-06 00:00:00. The date comes from the standard library and not
    // from the driver's arithmetic, which makes it an independent answer: 130939200 seconds are
    // 1515.5 days, giving 1984-02-29 12:00.
    const sys_seconds t = sys_days{year{1980} / January / 6} + seconds{secs};
    // Whole days give the date and the rest of the day the time, so the two cannot disagree at
    // midnight.
    const sys_days day = floor<days>(t);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{t - day};
    return jul(uint16_t(int(ymd.year())), uint16_t(unsigned(ymd.month())), uint16_t(unsigned(ymd.day())),
               uint16_t(hms.hours().count()), uint16_t(hms.minutes().count()), uint16_t(hms.seconds().count()));
}

TEST(PmicRtc, ConvertsSecondsAndRecordsAsTheCivilCalendar) {
    time_julian j{};
    ASSERT_EQ(pm_rtc_app_rtc_secs_to_julian(0, &j), PM_ERR_FLAG_SUCCESS);
    expect_same(j, jul(1980, 1, 6, 0, 0, 0));
    uint32_t secs = 99;
    const time_julian epoch = jul(1980, 1, 6, 0, 0, 0);
    ASSERT_EQ(pm_rtc_julian_to_secs(&epoch, &secs), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(secs, 0u);
    const time_julian leap = jul(1984, 2, 29, 12, 0, 0);
    ASSERT_EQ(pm_rtc_julian_to_secs(&leap, &secs), PM_ERR_FLAG_SUCCESS);
    EXPECT_EQ(secs, 130939200u);   // python3: (datetime(1984,2,29,12) - datetime(1980,1,6)).total_seconds()
    ASSERT_EQ(pm_rtc_app_rtc_secs_to_julian(secs, &j), PM_ERR_FLAG_SUCCESS);
    expect_same(j, leap);
    // Counts up to the end of 2099, where the four-year cycle stops holding.
    const uint32_t last = 3786480000u - 1;   // 2100-01-01 00:00:00 less a second
    // Guards the constant: 3786480000 seconds are 43825 days, that is 120 years of 365 days and 30
    // leap days, less the 5 days before January 6. The year 2100 is no leap year, so a plain
    // four-year rule would go wrong after its February.
    ASSERT_EQ(civil(last).year, 2099);
    // The fixed seed gives the same counts on each run with the same library, so a failure can be
    // repeated; the trace below names the count.
    std::mt19937 rng(20261214);
    std::uniform_int_distribution<uint32_t> count(0, last);
    for (int i = 0; i < 1000; ++i) {
        // The first round takes the very last count, which a random draw would hardly hit.
        const uint32_t s = i == 0 ? last : count(rng);
        SCOPED_TRACE(s);
        ASSERT_EQ(pm_rtc_app_rtc_secs_to_julian(s, &j), PM_ERR_FLAG_SUCCESS);
        expect_same(j, civil(s));
        // The way back must give the same count, so the two conversions are checked against each
        // other as well as against the calendar.
        ASSERT_EQ(pm_rtc_julian_to_secs(&j, &secs), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(secs, s);
    }
    // Records the conversion cannot take.
    const time_julian bad[] = {jul(1980, 0, 6, 0, 0, 0), jul(1980, 13, 6, 0, 0, 0), jul(1979, 12, 31, 0, 0, 0),
                               jul(1980, 1, 5, 23, 59, 59), jul(2200, 1, 1, 0, 0, 0)};
    // Months 0 and 13, two moments before the clock's start, the nearer by one second, and the
    // year 2200, whose count would be over 6.9 billion and not fit 32 bits.
    for (const time_julian &b : bad) EXPECT_EQ(pm_rtc_julian_to_secs(&b, &secs), PM_ERR_FLAG_INVALID_PARAMETER);
    EXPECT_EQ(pm_rtc_julian_to_secs(nullptr, &secs), PM_ERR_FLAG_INVALID_PARAMETER);
    EXPECT_EQ(pm_rtc_julian_to_secs(&leap, nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
    EXPECT_EQ(pm_rtc_app_rtc_secs_to_julian(0, nullptr), PM_ERR_FLAG_INVALID_PARAMETER);
}

TEST(PmicRtc, JulianCheckTable) {
    struct Case {
        uint32_t mode;
        time_julian j;
        uint32_t valid;
    };
    // The 24-hour rows step just past each field's range, with weekday 7 the first refused and
    // 2100 the first year refused. In the 12-hour form, hours 1 to 12 are the morning's and 21 to
    // 32 the afternoon's, which is 20 added. So 0, 13, 20 and 33 fall outside, next to the
    // accepted 12, 21 and 32. An unknown mode refuses a record that is good in both forms.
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
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 11, 0, 0, 2), 1},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 13, 0, 0, 2), 0},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 20, 0, 0, 2), 0},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 21, 0, 0, 2), 1},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 32, 0, 0, 2), 1},
        {PM_RTC_12HR_MODE, jul(2025, 1, 1, 33, 0, 0, 2), 0},
        {2, jul(2025, 1, 1, 1, 0, 0, 2), 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.j.year << "-" << c.j.month << "-" << c.j.day << " " << c.j.hour << ":"
                                        << c.j.minute << ":" << c.j.second << " mode " << c.mode);
        EXPECT_EQ(pm_rtc_julian_check(c.mode, &c.j), c.valid);
    }
    EXPECT_EQ(pm_rtc_julian_check(PM_RTC_24HR_MODE, nullptr), 0u);
}

// 16797 days of 86400 seconds after 1980-01-06.
constexpr uint32_t k2026 = 1451260800u;   // 2026-01-01 00:00:00

TEST(PmicRtc, ReadsAndWritesTheClockInBothDisplayModes) {
    // The false at the end leaves pm() to the body, so that the calls can be tried before the
    // layer is set up.
    with_pmic(
        [] {
            time_julian j{};
            // Before pm the layer is not set up.
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
            EXPECT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
            EXPECT_EQ(pm_rtc_enable(1), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
            pm();
            uint8_t mode = 9;
            // pm() chooses no display form. Until a caller sets one, even a read of the clock is
            // refused, because the hour could not be told in either form.
            EXPECT_EQ(pm_get_rtc_display_mode(&mode), PM_ERR_FLAG_RTC_DISPLAY_NOT_SET);
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_RTC_DISPLAY_NOT_SET);
            EXPECT_EQ(pm_set_rtc_display_mode(2), PM_ERR_FLAG_INVALID_PARAMETER);
            ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_SUCCESS);
            ASSERT_EQ(pm_get_rtc_display_mode(&mode), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(mode, PM_RTC_24HR_MODE);
            EXPECT_EQ(pm_get_rtc_display_mode(nullptr), PM_ERR_FLAG_INVALID_PARAMETER);

            sim_rtc_set(10);
            ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_SUCCESS);
            expect_same(j, jul(1980, 1, 6, 0, 0, 10));
            // The weekday 3 is right for this date, a Thursday.
            time_julian set = jul(2026, 1, 1, 13, 2, 3, 3);
            ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &set), PM_ERR_FLAG_SUCCESS);
            // The afternoon hour adds 13 * 3600 + 2 * 60 + 3 = 46923 seconds to the start of the
            // year.
            EXPECT_EQ(sim_rtc_get(nullptr), k2026 + 13 * 3600 + 2 * 60 + 3);
            // Argument checks, and a refused record writes nothing.
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, nullptr), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
            EXPECT_EQ(pm_rtc_rw_cmd(7, &j), PM_ERR_FLAG_INVALID_PARAMETER);
            // A count that no earlier step left, so that a write by the refused call would be
            // seen. The record is refused for its day: 2026 has no February 29.
            sim_rtc_set(77);
            time_julian bad = jul(2026, 2, 29, 0, 0, 0);
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &bad), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
            EXPECT_EQ(sim_rtc_get(nullptr), 77u);

            // The 12-hour form.
            ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_12HR_MODE), PM_ERR_FLAG_SUCCESS);
            // Midnight is 12 and noon 32; 13:00 is one in the afternoon, so 20 + 1 = 21, and 23:00
            // is 31. These two twelves are where a plain "add 20 after noon" would go wrong.
            const struct {
                uint32_t h24;
                uint16_t h12;
            } hours[] = {{0, 12}, {12, 32}, {13, 21}, {11, 11}, {23, 31}};
            for (const auto &h : hours) {
                SCOPED_TRACE(h.h24);
                sim_rtc_set(k2026 + h.h24 * 3600 + 30 * 60);
                ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_SUCCESS);
                EXPECT_EQ(j.hour, h.h12);
                EXPECT_EQ(j.minute, 30);
                // Written back, the hour is the 24-hour one again.
                j.second = 0;
                // Both directions use the mode in force, so a record read in the 12-hour form must
                // be written in it too. Hour 21 has to come back as 13, not as 21.
                ASSERT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &j), PM_ERR_FLAG_SUCCESS);
                EXPECT_EQ(sim_rtc_get(nullptr), k2026 + h.h24 * 3600 + 30 * 60);
            }
            // 13 is a good hour in the other form, but here it lies in the gap between 12 and 21.
            time_julian thirteen = jul(2026, 1, 1, 13, 0, 0);
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_SET_CMD, &thirteen), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);

            // Stopped, the clock reads as not running; enabled, it runs on.
            EXPECT_EQ(pm_rtc_enable(0), PM_ERR_FLAG_SUCCESS);
            // Preset to the opposite of the expected answer, so that it must have been written.
            int running = 1;
            sim_rtc_get(&running);
            EXPECT_EQ(running, 0);
            // A halted clock gives an error instead of the time at which it stopped.
            EXPECT_EQ(pm_rtc_rw_cmd(PM_RTC_GET_CMD, &j), PM_ERR_FLAG_RTC_HALTED);
            EXPECT_EQ(pm_rtc_enable(1), PM_ERR_FLAG_SUCCESS);
            sim_rtc_get(&running);
            EXPECT_EQ(running, 1);
        },
        false);
}

TEST(PmicRtc, ACountThatNeverSettlesReadsAsZeroAndBadRead) {
    with_pmic([] {
        sim_rtc_set(5000);
        uint32_t secs = 7;
        ASSERT_EQ(pm_dev_hal_rtc_get_time(0, &secs), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(secs, 5000u);
        sim_rtc_set_fault(SIM_RTC_FAULT_UNSETTLED);
        // The driver gives up after a fixed number of tries, so a count that keeps moving cannot
        // hold the caller for ever.
        EXPECT_EQ(pm_dev_hal_rtc_get_time(0, &secs), PM_ERR_FLAG_RTC_BAD_READ);
        // Cleared before the count is looked at, so the check below sees what the driver's reads
        // alone have stepped.
        sim_rtc_set_fault(SIM_RTC_FAULT_NONE);
        // The failed read overwrote the 5000 of the good one: a caller that ignores the error gets
        // 0 and not an old time.
        EXPECT_EQ(secs, 0u);
        // Each read stepped the count: the first and ten more.
        EXPECT_EQ(sim_rtc_get(nullptr), 5000u + 11u);
        EXPECT_EQ(pm_dev_hal_rtc_get_time(0, nullptr), PM_ERR_FLAG_RTC_INVALID_ARG);
        EXPECT_EQ(pm_dev_hal_rtc_get_time(1, &secs), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        // The trim and its application form.
        EXPECT_EQ(pm_rtc_set_time_adjust(0, 128), PM_ERR_FLAG_RTC_INVALID_ARG);
        uint8_t v = 0;
        // 64 is left out because it has no form of its own: 128 - 64 is 64, which is also what 0
        // becomes, so it could not be read back as itself.
        for (uint32_t value : {0u, 10u, 63u, 65u, 100u, 127u}) {
            SCOPED_TRACE(value);
            ASSERT_EQ(pmapp_rtc_set_time_adjust(value), PM_ERR_FLAG_SUCCESS);
            ASSERT_EQ(pm_rtc_get_time_adjust(0, &v), PM_ERR_FLAG_SUCCESS);
            // Up to 63 the stored trim is the value plus 64, above that 128 less the value: 10 is
            // stored as 74, 63 as 127, 65 as 63 and 127 as 1. The application's getter undoes
            // this.
            EXPECT_EQ(v, value > 63 ? 128 - value : value + 64);
            ASSERT_EQ(pmapp_rtc_get_time_adjust(&v), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(v, value);
        }
        EXPECT_EQ(pmapp_rtc_set_time_adjust(128), PM_ERR_FLAG_INVALID_PARAMETER);
        uint8_t stopped = 9;
        ASSERT_EQ(pm_rtc_stopped_at_start(&stopped), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(stopped, 0);
    });
}

// Filled by the interrupt routine through its context pointer: the time of the first interrupt,
// and how many came in all.
struct AlarmSeen {
    uint64_t at = 0;
    uint32_t count = 0;
};

void alarm_isr(void *ctx, uint32_t) {
    auto *seen = static_cast<AlarmSeen *>(ctx);
    // A later interrupt raises the count but leaves the time alone, so the delay measured is that
    // of the first.
    if (seen->count++ == 0) seen->at = sim_clock_now();
    // Handled: cleared, so that the line drops.
    pm_comm_write_byte(0, 0x6114, 0x01, 0);
}

TEST(PmicRtc, AnAlarmTenSecondsAheadInterruptsTenSecondsLater) {
    with_pmic([] {
        dal_device_handle spmi = nullptr;
        ASSERT_EQ(dal_string_device_attach(SPMI_DEVICE_NAME, &spmi), DAL_SUCCESS);
        ASSERT_EQ(dal_device_open(spmi, 0), DAL_SUCCESS);
        // The alarm peripheral's bit 0, on its rising edge.
        for (const auto &w : {std::pair<uint32_t, uint8_t>{0x6111, 1}, {0x6112, 1}, {0x6113, 0}, {0x6114, 1}, {0x6115, 1}})
            ASSERT_EQ(pm_comm_write_byte(0, w.first, w.second, 0), PM_ERR_FLAG_SUCCESS);
        // The registration below keeps this local's address, so the routine has to be unregistered
        // before the body ends.
        AlarmSeen seen;
        ASSERT_EQ(Spmi_RegisterIsr(spmi, SIM_PMIC_RTC_ALARM_PERIPH, 0x01, alarm_isr, &seen), SPMI_SUCCESS);
        ASSERT_EQ(pm_set_rtc_display_mode(PM_RTC_24HR_MODE), PM_ERR_FLAG_SUCCESS);
        // The clock is set right before the start is noted, so the alarm's ten seconds and the
        // measured ones begin together.
        sim_rtc_set(k2026);
        const uint64_t start = sim_clock_now();
        time_julian alarm = jul(2026, 1, 1, 0, 0, 10);
        EXPECT_EQ(pm_rtc_alarm_rw_cmd(PM_RTC_SET_CMD, 2, &alarm), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_rtc_alarm_rw_cmd(PM_RTC_SET_CMD, PM_RTC_ALARM_ID, nullptr), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        ASSERT_EQ(pm_rtc_alarm_rw_cmd(PM_RTC_SET_CMD, PM_RTC_ALARM_ID, &alarm), PM_ERR_FLAG_SUCCESS);
        time_julian back{};
        ASSERT_EQ(pm_rtc_alarm_rw_cmd(PM_RTC_GET_CMD, PM_RTC_ALARM_ID, &back), PM_ERR_FLAG_SUCCESS);
        expect_same(back, alarm);
        // Half a second short of the alarm nothing may have come; the next sleep ends half a
        // second past it, where exactly one interrupt must have.
        timer_sleep(9500, T_MSEC, 1);
        EXPECT_EQ(seen.count, 0u);
        timer_sleep(1000, T_MSEC, 1);
        ASSERT_EQ(seen.count, 1u);
        // Measured from the time taken in the interrupt routine, so the length of the sleeps does
        // not blur it.
        EXPECT_NEAR(double(seen.at - start) / SIM_COUNTS_PER_SECOND, 10.0, 0.05);
        // Model 36 keeps its alarm on the application's disable; the
        // driver's own disable turns it off.
        EXPECT_EQ(pm_rtc_alarm_disable(1), PM_ERR_FLAG_SUCCESS);
        uint8_t en = 0;
        // The application's disable returned success, so the enable bit has to be read to see that
        // the alarm is still on.
        ASSERT_EQ(pm_comm_read_byte(0, 0x6146, &en, 0), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(en & 0x80, 0x80);
        EXPECT_EQ(pm_rtc_alarm_disable(2), PM_ERR_FLAG_INVALID_PARAMETER);
        ASSERT_EQ(pm_dev_hal_rtc_alarm_disable(0, 0), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_comm_read_byte(0, 0x6146, &en, 0), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(en & 0x80, 0);
        // The driver's own calls count alarms from 0, and 0 is the one this PMIC has, so 1 is
        // refused.
        EXPECT_EQ(pm_dev_hal_rtc_alarm_disable(0, 1), PM_ERR_FLAG_INVALID_PARAMETER);
        uint8_t status = 9;
        ASSERT_EQ(pm_rtc_alarm_status(&status), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(pm_rtc_alarm_status(nullptr), PM_ERR_FLAG_NULL_POINTER);
        // An alarm set and turned off before it comes never interrupts.
        sim_rtc_set(k2026);
        // This call takes the raw count, with no display form or record. The alarm is due in two
        // seconds and the sleep lasts three, so one still armed would have raised the count to 2.
        ASSERT_EQ(pm_dev_hal_rtc_alarm_set_time(0, 0, k2026 + 2), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_dev_hal_rtc_alarm_disable(0, 0), PM_ERR_FLAG_SUCCESS);
        timer_sleep(3000, T_MSEC, 1);
        EXPECT_EQ(seen.count, 1u);
        // Comes first, while the record the routine writes to still exists; then the device is
        // closed and detached, the reverse of how it was opened.
        Spmi_UnregisterIsr(spmi, SIM_PMIC_RTC_ALARM_PERIPH, 0x01);
        dal_device_close(spmi);
        dal_device_detach(spmi);
    });
}

}  // namespace
