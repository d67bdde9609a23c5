// The PMIC's battery-backed clock: apps.ctl "rtc", its registers, and the
// run directory that keeps it across restarts of the image.
#include "ctl_rtc.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "sim_hw_model.h"
#include "sim_chip.h"
#include "sim_rtc.h"
#include "zv_temp_dir.h"

namespace {


uint32_t count_register() {
    uint32_t s = 0;
    for (uint32_t i = 0; i < 4; ++i) s |= sim_pmic_reg_read(0, SIM_PMIC_RTC_COUNT0 + i) << (8 * i);
    return s;
}

uint32_t host_seconds() { return uint32_t(time(nullptr) - SIM_RTC_EPOCH_UNIX); }

// How far the clock is from the host's time, either way: time() may read a
// coarser clock than the one the model starts from, so the model can be a
// second ahead of it at a second's turn.
int64_t off_host(uint32_t rtc_seconds) { return int64_t(host_seconds()) - int64_t(rtc_seconds); }

TEST(RtcCommand, ShowsAndSetsTheClockAsUtc) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    SimControlSocket ctl;
    add_rtc_commands(ctl);
    EXPECT_EQ(ctl.execute("rtc 1980-01-06T00:00:10"), "rtc 1980-01-06T00:00:10\nok\n");
    EXPECT_EQ(count_register(), 10u);
    EXPECT_EQ(ctl.execute("rtc 2026-01-01T00:00:00"), "rtc 2026-01-01T00:00:00\nok\n");
    EXPECT_EQ(count_register(), 1451260800u);
    for (const char *bad : {"rtc 1980-01-05T23:59:59", "rtc 2026-02-30T00:00:00", "rtc 2026-01-01 00:00:00",
                            "rtc 2026-13-01T00:00:00", "rtc 2026-01-01T24:00:00", "rtc now"}) {
        EXPECT_EQ(ctl.execute(bad), "error: usage: rtc [YYYY-MM-DDTHH:MM:SS] (UTC, from 1980-01-06T00:00:00)\n")
            << bad;
    }
    EXPECT_EQ(count_register(), 1451260800u);   // untouched
    sim_rtc_set_running(0);
    EXPECT_EQ(ctl.execute("rtc"), "rtc 2026-01-01T00:00:00 stopped\nok\n");
    sim_rtc_set_running(1);
}

TEST(RtcRegisters, LoadCountAndStopAsTheDriverSeesThem) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    // A chip without a run directory starts at the host's time.
    EXPECT_LE(llabs(off_host(count_register())), 2);
    const uint32_t value = 0x12345678;
    for (uint32_t i = 0; i < 4; ++i) sim_pmic_reg_write(0, SIM_PMIC_RTC_LOAD0 + i, (value >> (8 * i)) & 0xFF);
    EXPECT_EQ(count_register(), value);
    EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_RTC_CTL), SIM_PMIC_RTC_CTL_ENABLE);
    sim_pmic_reg_write(0, SIM_PMIC_RTC_CTL, 0);
    int running = 1;
    EXPECT_EQ(sim_rtc_get(&running), value);
    EXPECT_EQ(running, 0);
    // The trim keeps its seven bits.
    sim_pmic_reg_write(0, SIM_PMIC_RTC_ADJUST, 0xC5);
    EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_RTC_ADJUST), 0x45u);
    sim_pmic_reg_write(0, SIM_PMIC_RTC_CTL, SIM_PMIC_RTC_CTL_ENABLE);
}

TEST(RtcRunDirectory, ANewDirectoryStartsAtTheHostsTimeAndTheClockRunsOnAcrossRestarts) {
    const ZvTempDir temp("rtc_test");
    const std::string &dir = temp.path();
    ASSERT_FALSE(dir.empty());
    sim_chip_config config{};
    config.run_dir = dir.c_str();
    config.irq_fd = -1;
    ASSERT_EQ(sim_chip_init(&config), 0);
    EXPECT_LE(llabs(off_host(sim_rtc_get(nullptr))), 2);
    const time_t t0 = time(nullptr);
    sim_rtc_set(10);
    // The image restarts (the chip is built again) a second or more later.
    sleep(1);
    ASSERT_EQ(sim_chip_init(&config), 0);
    const uint32_t after = sim_rtc_get(nullptr);
    EXPECT_GE(after, 10u + 1u - 1u);
    EXPECT_LE(after, 10u + uint32_t(time(nullptr) - t0) + 1u);
    EXPECT_GT(after, 10u) << "the clock did not run on while the image was down";
    // A stopped clock stays stopped and keeps its count.
    sim_rtc_set_running(0);
    sim_rtc_set(500);
    ASSERT_EQ(sim_chip_init(&config), 0);
    int running = 1;
    EXPECT_EQ(sim_rtc_get(&running), 500u);
    EXPECT_EQ(running, 0);
    // A damaged file starts the clock afresh at the host's time.
    FILE *f = fopen((dir + "/rtc").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("garbage", f);
    fclose(f);
    ASSERT_EQ(sim_chip_init(&config), 0);
    EXPECT_LE(llabs(off_host(sim_rtc_get(&running))), 2);
    EXPECT_EQ(running, 1);
    ASSERT_EQ(sim_chip_init(nullptr), 0);
}

}  // namespace
