// The thermal engine on the booted chip, as a new user drives it through
// apps.ctl: it starts with the chip and its built-in sections watch the
// sensors; a hot chip raises the CPU monitors and caps "/clk/cpu" at
// 800,000 kHz, a cold one raises the rail restriction, which reaches the
// modem's mitigation service as "cpuv_restriction_cold" 1. The service
// going away and coming back with a list longer than the engine reads, then
// with its usual list, is followed by the engine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "chip_runner.h"
#include "diag_files.h"
#include "host_files.h"
#include "temp_dir.h"

namespace {

using namespace system_test;

// Asks "thermal" until its report holds every line, within the bound.
bool report_holds(ChipRunner &chip, const std::vector<std::string> &lines, std::string *last,
                  const char *request = "thermal\n", const char *socket = "apps.ctl") {
    const int64_t deadline = now_ms() + 20000;
    for (;;) {
        *last = chip.control(request, socket);
        bool all = true;
        for (const std::string &l : lines) all = all && last->find(l) != std::string::npos;
        if (all) return true;
        if (now_ms() > deadline) return false;
        chip.pump(200);
    }
}

TEST(SystemThermal, AHotChipIsCappedAndAColdOneRestrictsItsRails) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_thermal"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    std::string report;
    // The built-in sections run from boot, nothing raised at 25 degrees.
    ASSERT_TRUE(report_holds(chip,
                             {"CPU-MONITOR0 sensor tsens_tz_sensor4 level 0 raised\n",
                              "CPU-MONITOR2 sensor tsens_tz_sensor4 level 0 raised\n",
                              "VDD_RSTR_MONITOR-TSENS0 sensor tsens_tz_sensor0 level 0 raised\n",
                              "VDD_RSTR_MONITOR-TSENS2 sensor tsens_tz_sensor2 level 0 raised\n",
                              "device cpu value 2147483647 clients 0\n"},
                             &report))
        << report;

    // Hot: every CPU monitor raised, the lowest ceiling wins.
    EXPECT_NE(chip.control("temp ambient 100\n").find("ambient 100.000 C"), std::string::npos);
    EXPECT_TRUE(report_holds(chip,
                             {"CPU-MONITOR0 sensor tsens_tz_sensor4 level 1 raised 1\n",
                              "CPU-MONITOR1 sensor tsens_tz_sensor4 level 1 raised 1\n",
                              "CPU-MONITOR2 sensor tsens_tz_sensor4 level 1 raised 1\n",
                              "device cpu value 800000 clients 3\n"},
                             &report))
        << report;

    // Cold: the CPU monitors clear, the rail restriction is raised by both
    // sections and recorded for the modem.
    EXPECT_NE(chip.control("temp ambient 2\n").find("ambient 2.000 C"), std::string::npos);
    EXPECT_TRUE(report_holds(chip,
                             {"CPU-MONITOR2 sensor tsens_tz_sensor4 level 0 raised\n",
                              "device cpu value 2147483647 clients 0\n",
                              "VDD_RSTR_MONITOR-TSENS0 sensor tsens_tz_sensor0 level 1 raised 1\n",
                              "VDD_RSTR_MONITOR-TSENS2 sensor tsens_tz_sensor2 level 1 raised 1\n",
                              "device vdd_restriction value 1 clients 2\n",
                              "modem MODEM cpuv_restriction_cold level 1\n"},
                             &report))
        << report;
    EXPECT_TRUE(report_holds(chip, {"tmd MODEM instance 0\n", "  cpuv_restriction_cold level 1\n"}, &report,
                             "tmd\n", "modem.ctl"))
        << report;

    // The service goes and comes back listing 33 devices, the 33rd the only
    // one the engine knows, one id of 40 characters: no row is confirmed,
    // the levels stay recorded.
    std::string list = "tmd list";
    for (int i = 1; i <= 31; ++i) list += " x" + std::to_string(i);
    list += " " + std::string(40, 'a') + " modem\n";
    EXPECT_NE(chip.control(list, "modem.ctl").find("  modem level"), std::string::npos);
    EXPECT_NE(chip.control("tmd withdraw\n", "modem.ctl").find("(withdrawn)"), std::string::npos);
    EXPECT_TRUE(report_holds(chip, {"modem MODEM cpuv_restriction_cold level 1 (recorded)\n"}, &report)) << report;
    chip.control("tmd publish\n", "modem.ctl");
    chip.pump(2000);
    report = chip.control("thermal\n");
    EXPECT_NE(report.find("modem MODEM modem level 0 (recorded)\n"), std::string::npos) << report;
    // Its usual list again: the rows are confirmed and the levels replayed.
    chip.control("tmd list pa cx_vdd_limit cpuv_restriction_cold modem modem_current\n", "modem.ctl");
    chip.control("tmd withdraw\n", "modem.ctl");
    chip.pump(500);
    chip.control("tmd publish\n", "modem.ctl");
    EXPECT_TRUE(report_holds(chip, {"modem MODEM cpuv_restriction_cold level 1\n", "modem MODEM pa level 0\n"},
                             &report))
        << report;

    // Back to room temperature: everything clears.
    chip.control("temp ambient 25\n");
    EXPECT_TRUE(report_holds(chip,
                             {"VDD_RSTR_MONITOR-TSENS0 sensor tsens_tz_sensor0 level 0 raised\n",
                              "device vdd_restriction value 0 clients 0\n",
                              "modem MODEM cpuv_restriction_cold level 0\n"},
                             &report))
        << report;
    EXPECT_TRUE(report_holds(chip, {"  cpuv_restriction_cold level 0\n"}, &report, "tmd\n", "modem.ctl")) << report;
    EXPECT_EQ(chip.output().find("ERR_FATAL"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status)) << chip.output();
}

// The number after "key" in text, -1 when key is absent.
long number_after(const std::string &text, const std::string &key) {
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : strtol(text.c_str() + at + key.size(), nullptr, 0);
}

// The rail's corner as the clock report shows it ("/vdd/mx: corner 9 ...").
long corner(ChipRunner &chip, const char *rail) {
    return number_after(chip.control("clock\n"), std::string(rail) + ": corner ");
}

// A busy CPU (frequency scaling asks for the top level), hot: the lowest
// ceiling (800,000 kHz, under the top level) holds it at the level below;
// cool again, it is back at the top. Cold, both rails rise, MX too, which
// nothing else votes for, up to the power processor; warm, they come back.
TEST(SystemThermal, AHotBusyCpuSlowsUnderItsCeilingAndTheColdRaisesMxAndCx) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_thermal_levels"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    // Frequency scaling's algorithm "Disabled": the top level always, as
    // under a load that never ends. Read at start-up: the chip restarts.
    ASSERT_TRUE(files_answering(chip)) << chip.output();
    TempDir dir("zv_thermal_busy");
    const std::string algorithm = dir.path() + "/Algorithm.txt";
    ASSERT_TRUE(write_file(algorithm, "Disabl"));
    const Ran pushed =
        run(diag_client(chip, "push " + algorithm + " /nv/item_files/apps_dcvs/CoreCpu/CoreAll/Startup/Algorithm.txt"));
    ASSERT_EQ(pushed.status, 0) << pushed.out;
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    std::string report;
    ASSERT_TRUE(report_holds(chip, {"algorithm Disabled"}, &report, "cpu\n")) << report;
    ASSERT_TRUE(report_holds(chip, {"/clk/cpu: level 2 of 3, 806400 kHz\n"}, &report, "clock\n")) << report;

    chip.control("temp ambient 100\n");
    EXPECT_TRUE(report_holds(chip, {"device cpu value 800000 clients 3\n", "/clk/cpu 499200 kHz"}, &report))
        << report;
    EXPECT_TRUE(report_holds(chip, {"/clk/cpu: level 1 of 3, 499200 kHz\n"}, &report, "clock\n"))
        << chip.control("npa /clk/cpu\n") << chip.control("cpu\n");
    chip.control("temp ambient 25\n");
    EXPECT_TRUE(report_holds(chip, {"device cpu value 2147483647 clients 0\n", "/clk/cpu 806400 kHz"}, &report))
        << report;

    const long cx = corner(chip, "/vdd/cx"), mx = corner(chip, "/vdd/mx");
    EXPECT_EQ(mx, 0) << chip.control("clock\n");
    ASSERT_GE(cx, 0) << chip.control("clock\n");
    chip.control("temp ambient 2\n");
    EXPECT_TRUE(report_holds(chip, {"device vdd_restriction value 1 clients 2\n"}, &report)) << report;
    EXPECT_TRUE(report_holds(chip, {"/vdd/mx: corner 9 ", "/vdd/cx: corner 9 "}, &report, "clock\n")) << report;
    // The power processor sees a corner for MX now.
    EXPECT_TRUE(report_holds(chip, {"resource rlmx 0 active max=ffffffff corn="}, &report, "powerproc\n", "modem.ctl"))
        << report;
    EXPECT_EQ(report.find("resource rlmx 0 active max=ffffffff corn=00000000"), std::string::npos) << report;

    chip.control("temp ambient 25\n");
    EXPECT_TRUE(report_holds(chip, {"device vdd_restriction value 0 clients 0\n"}, &report)) << report;
    EXPECT_TRUE(report_holds(chip,
                             {"/vdd/mx: corner " + std::to_string(mx) + " ",
                              "/vdd/cx: corner " + std::to_string(cx) + " "},
                             &report, "clock\n"))
        << report;
    EXPECT_EQ(chip.output().find("ERR_FATAL"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status)) << chip.output();
}

}  // namespace
