// Power-saving mode end to end: the image's daemon registered with the
// modem stand-in's device-management service, the modem reporting the
// network out of service with no client registered, and the daemon
// powering the chip off through the system monitor; the PSM test
// application turned on by its marker file.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "chip_runner.h"
#include "diag_files.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::count;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

// The daemon has registered for the modem's PSM reports.
bool daemon_registered(ChipRunner &chip, std::string *last) {
    for (int64_t until = system_test::now_ms() + kBootBoundMs; system_test::now_ms() < until; usleep(50000)) {
        *last = chip.control("psm\n", "modem.ctl");
        if (last->find("indications 1") != std::string::npos) return true;
    }
    return false;
}

TEST(PowerSaving, OutOfServiceWithoutClientsPowersTheChipOffAndLeavesTheModemFlag) {
    TempDir tmp("zv_psm");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run_dir = tmp.path() + "/run";
    {
        ChipRunner chip;
        ASSERT_TRUE(chip.start_in(run_dir));
        std::string shown;
        ASSERT_TRUE(daemon_registered(chip, &shown)) << shown << chip.output();
        EXPECT_EQ(shown,
                  "psm enabled 1 threshold 300 oos 600 window 60 indications 1 active none periodic 3600\nok\n");
        for (const char *bad : {"psm reject\n", "psm set colour 3\n", "psm set threshold -1\n", "psm capability x\n",
                                "psm enter now\n"})
            EXPECT_EQ(chip.control(bad, "modem.ctl").rfind("error: usage: ", 0), 0u) << bad;
        EXPECT_EQ(chip.control("psm oos\n", "modem.ctl"), "sent to 1 client\nok\n");
        const int status = chip.wait_exit(kBootBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
        // The power-off path, not a reset: the chip's own line and the reason
        // it left (the system monitor's last diagnostic message may not get
        // out before the power goes).
        for (const char *line : {"chip power off", "zv_launch: chip powered off; stopping"})
            EXPECT_NE(chip.output().find(line), std::string::npos) << line << "\n" << chip.output();
        std::ifstream reason(run_dir + "/reset_reason");
        std::string why;
        std::getline(reason, why);
        EXPECT_EQ(why, "power off");
        EXPECT_EQ(count(chip.output(), "zv_launch: apps_image started"), 1u) << chip.output();
    }
    // The next start finds the flag the daemon left: the wake-up needs the
    // network (out of service), "1" and a NUL.
    ChipRunner again;
    ASSERT_TRUE(again.start_in(run_dir));
    ASSERT_TRUE(system_test::files_answering(again)) << again.output();
    const std::string back = tmp.path() + "/modem_flag";
    const system_test::Ran c = system_test::run(system_test::diag_client(again, "pull /ril/psm/modem_flag " + back));
    ASSERT_EQ(c.status, 0) << c.out;
    std::ifstream f(back, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    EXPECT_EQ(s.str(), std::string("1", 2));
    const int status = again.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << again.output();
}

// The "PSM_TEST" log's records as text, read over the diagnostic port (its
// id first); empty when it cannot be read.
std::string psm_test_log(const ChipRunner &chip) {
    system_test::Ran c = system_test::run(system_test::diag_client(chip, "\"4b 4d u16:257 s:PSM_TEST\""));
    const size_t at = c.out.find("log id ");
    if (c.status != 0 || at == std::string::npos) return "";
    const std::string id = std::to_string(atoi(c.out.c_str() + at + 7));
    c = system_test::run(system_test::diag_client(chip, "\"4b 4d u16:261 u32:" + id + " u32:0\""));
    return c.status == 0 ? c.out : "";
}

// The PSM test application as a developer turns it on: the marker file
// with its settings pushed with diag_client, a restart; its first cycle
// votes once the modem reports LTE service, the modem is told the active
// time, the "PSM_TEST" log read over the diagnostic port holds the cycle,
// and every diagnostic line names its source.
TEST(PowerSaving, TheTestApplicationEnabledByItsMarkerFileVotesWithItsSettings) {
    TempDir tmp("zv_psm_test_app");
    ASSERT_FALSE(tmp.path().empty());
    const std::string settings = tmp.path() + "/enable_auto_test";
    {
        std::ofstream f(settings, std::ios::binary);
        f << "TIME_IN_PSM=300\nACTIVE_TIMER=60\n";
    }
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_psm_app"));
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_TRUE(system_test::files_answering(chip)) << chip.output();
    // Without the marker it says so in its log and ends.
    std::string log;
    for (int64_t until = system_test::now_ms() + kBootBoundMs; system_test::now_ms() < until; usleep(100000)) {
        log = psm_test_log(chip);
        if (log.find(": PSM Test application is not enabled in EFS. Exiting\n") != std::string::npos) break;
    }
    EXPECT_NE(log.find(": PSM Test application is not enabled in EFS. Exiting\n"), std::string::npos) << log;
    for (const char *dir : {"/ril", "/ril/psm"})
        system_test::run(system_test::diag_client(chip, std::string("mkdir ") + dir));
    const system_test::Ran c =
        system_test::run(system_test::diag_client(chip, "push " + settings + " /ril/psm/enable_auto_test"));
    ASSERT_EQ(c.status, 0) << c.out;
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for(system_test::kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    ASSERT_TRUE(chip.wait_for("psm_test.c: Exiting as PSM is complete", kBootBoundMs)) << chip.output();
    const std::string out = chip.output();
    const size_t in_service =
        out.find("psm_test.c: LTE IN-SERVICE", out.find("psm_test.c: Active Timer from Config file is 60"));
    const size_t voted = out.find("psm_test.c: PSM Voting for this cycle: 1");
    ASSERT_NE(in_service, std::string::npos) << out;
    ASSERT_NE(voted, std::string::npos) << out;
    EXPECT_LT(in_service, voted);
    EXPECT_EQ(out.find("psm_test.c: Failed"), std::string::npos) << out;
    // The modem holds the active time the daemon passed on.
    std::string shown;
    for (int64_t until = system_test::now_ms() + 20000; system_test::now_ms() < until; usleep(50000)) {
        shown = chip.control("psm\n", "modem.ctl");
        if (shown.find(" active 60 ") != std::string::npos) break;
    }
    EXPECT_NE(shown.find(" active 60 "), std::string::npos) << shown;

    log = psm_test_log(chip);
    for (const char *record : {": Auto test app enabled\n", ": Cycle Number: 1 \n", ": Auto test app registered\n",
                               ": PSM Voting for this cycle: 1\n"})
        EXPECT_NE(log.find(record), std::string::npos) << record << log;
    EXPECT_EQ(log.find("not enabled"), std::string::npos) << log;

    // Every diagnostic line of the application carries its source's name
    // before the text.
    std::istringstream lines(chip.output());
    int of_app = 0;
    for (std::string l; std::getline(lines, l);) {
        const size_t src = l.find(" psm_test.c:");
        if (src == std::string::npos || l.find("ss=63: ") == std::string::npos) continue;
        ++of_app;
        EXPECT_NE(l.find("ss=63: psm_test.c: "), std::string::npos) << l;
    }
    EXPECT_GT(of_app, 10);
    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
