// Power-saving mode end to end: the image's daemon registered with the
// modem stand-in's device-management service, the modem reporting the
// network out of service with no client registered, and the daemon
// powering the chip off through the system monitor.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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

}  // namespace
