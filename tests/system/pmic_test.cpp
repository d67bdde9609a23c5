// The PMIC on the booted chip: a short press of the power key does
// nothing, a long one powers the chip off through the system monitor; the
// PMIC's watchdog, left unpetted, resets the chip with its reason; the
// battery's level as a user sees it through apps.ctl; the USB cable heard
// by the USB stack and told to the modem.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "chip_runner.h"

namespace {

using namespace system_test;

std::string read_file(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(SystemPmic, ALongPressOfThePowerKeyPowersTheChipOff) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_key"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    // Short: nothing.
    EXPECT_EQ(chip.control("powerkey press\n"), "powerkey pressed\nok\n");
    chip.pump(300);
    EXPECT_EQ(chip.control("powerkey release\n"), "powerkey released\nok\n");
    chip.pump(1500);
    EXPECT_EQ(chip.output().find("final step: power off"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.control("powerkey\n"), "powerkey released\nok\n");
    EXPECT_NE(chip.control("powerkey hold\n").find("usage"), std::string::npos);
    // Long: the system monitor powers off at the release.
    EXPECT_EQ(chip.control("powerkey press\n"), "powerkey pressed\nok\n");
    chip.pump(1500);
    EXPECT_EQ(chip.output().find("final step: power off"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.control("powerkey release\n"), "powerkey released\nok\n");
    const int status = chip.wait_exit(kBootBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
    for (const char *line : {"power key held: power off", "sys_m: final step: power off", "chip power off\n",
                             "zv_launch: chip powered off; stopping"})
        EXPECT_NE(chip.output().find(line), std::string::npos) << line << "\n" << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "power off\n");
}

TEST(SystemPmic, AnUnpettedPmicWatchdogResetsTheChipWithItsReason) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_wdog"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    EXPECT_NE(chip.control("pmic-watchdog 0\n").find("usage"), std::string::npos);
    EXPECT_EQ(chip.control("pmic-watchdog 2\n"), "pmic-watchdog 2 s\nok\n");
    ASSERT_TRUE(chip.wait_for("chip reset: PMIC watchdog", kBootBoundMs)) << chip.output();
    // The launcher starts the chip again, the watchdog off after the reset;
    // the reason stays.
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_EQ(read_file(chip.dir() + "/reset_reason"), "PMIC watchdog\n");
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

TEST(SystemPmic, TheBatteryLevelFollowsTheBoardAndTheCable) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_battery"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    EXPECT_EQ(chip.control("usb unplug\n").find("usage"), std::string::npos);
    EXPECT_EQ(chip.control("battery 3700\n"), "battery 3700 mV\nok\n");
    std::string pmic = chip.control("pmic\n");
    EXPECT_NE(pmic.find("pmic 0 model 36"), std::string::npos) << pmic;
    EXPECT_NE(pmic.find("slave 0 peripheral 0x31 type 0x08"), std::string::npos) << pmic;
    EXPECT_NE(pmic.find("battery 56% 3700 mV good"), std::string::npos) << pmic;
    // With the cable in the charging current lifts the reading: corrected
    // to 3,411 mV, 44 %.
    EXPECT_EQ(chip.control("usb plug\n").find("usage"), std::string::npos);
    pmic = chip.control("pmic\n");
    EXPECT_NE(pmic.find("battery 44% 3411 mV good"), std::string::npos) << pmic;
    // An input by name, and bad arguments.
    EXPECT_EQ(chip.control("adc PA_THERM ohm 100000\n"), "adc 0x55 ohm 100000 code 14450\nok\n");
    for (const char *bad : {"adc\n", "adc NOPE uv 1\n", "adc VBATT volts 1\n", "adc VBATT uv -1\n",
                            "battery\n", "battery 99999\n", "battery 3a\n"})
        EXPECT_NE(chip.control(bad).find("usage"), std::string::npos) << bad;
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

// Polls a control socket until its reply to request holds text (bounded).
bool shows(const ChipRunner &chip, const std::string &request, const std::string &text, const char *socket,
           int bound_ms = 20000) {
    const int64_t deadline = now_ms() + bound_ms;
    while (now_ms() < deadline) {
        if (chip.control(request, socket).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(SystemPmic, TheCableReachesTheUsbStackAndTheModem) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pmic_vbus"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    // The state at the service's arrival: the cable is in.
    EXPECT_TRUE(shows(chip, "pmic-usb\n", "pmic-usb presence 1 vbus 1", "modem.ctl"))
        << chip.control("pmic-usb\n", "modem.ctl") << chip.output();
    EXPECT_NE(chip.control("pmic-usb now\n", "modem.ctl").find("usage"), std::string::npos);
    EXPECT_EQ(chip.control("usb unplug\n"), "ok\n");
    EXPECT_TRUE(shows(chip, "pmic-usb\n", "pmic-usb presence 1 vbus 0", "modem.ctl"))
        << chip.control("pmic-usb\n", "modem.ctl");
    EXPECT_EQ(chip.control("usb plug\n"), "ok\n");
    EXPECT_TRUE(shows(chip, "pmic-usb\n", "pmic-usb presence 1 vbus 1", "modem.ctl"))
        << chip.control("pmic-usb\n", "modem.ctl");
    // The USB stack heard both: the bus went away (its message comes over
    // the USB diagnostic function, so it shows once the cable is back) and
    // the device is enumerated again.
    EXPECT_TRUE(shows(chip, "usb\n", "configuration 1\n", "apps.ctl")) << chip.control("usb\n");
    EXPECT_TRUE(chip.wait_for("USB core 0 bus mode 5\n", kBootBoundMs)) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
