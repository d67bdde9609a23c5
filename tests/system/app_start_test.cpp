// The device application's start-up in a whole chip: after start-up group 7
// begins, the application main reads the firmware environment in the run's
// flash image and decides the boot: a blank environment is a factory boot,
// "factory" 0 a user boot, a pending delta modem upgrade count is taken down
// by one and nothing else of the application starts. The environment is
// read and changed between runs with the host tool, from the flash image.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "chip_runner.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;
constexpr const char *kEnd = system_test::kStartUpEnd;

// The tool's output; it must succeed.
std::string fw_env(const std::string &args) {
    const system_test::Ran r = system_test::run(std::string(FW_ENV_BIN) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
}

// One boot of the run directory up to the end of start-up, then a stop;
// the whole output (a boot that restarted the chip before the stop came
// shows the next boot after it). With `then`, the stop also waits (a
// bounded time) for any of those lines: what a thread prints reaches the
// log after what it wrote to the flash, so a stop right after start-up can
// leave the one without the other.
std::string boot(const std::string &run, const std::vector<std::string> &then = {}) {
    ChipRunner r;
    EXPECT_TRUE(r.start_in(run));
    EXPECT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
    // The application main runs in group 7, before start-up ends.
    EXPECT_TRUE(r.wait_for("uart1: System is in ", kBootBoundMs)) << r.output();
    for (int waited = 0; !then.empty() && waited < kBootBoundMs; waited += 100) {
        const std::string out = r.output();
        if (std::any_of(then.begin(), then.end(), [&](const std::string &t) { return out.find(t) != std::string::npos; }))
            break;
        r.pump(100);
    }
    const int status = r.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
    return r.output();
}

TEST(SystemAppStart, TheEnvironmentDecidesFactoryUserAndUpgradeBoots) {
    TempDir tmp("zv_app_start");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", flash = run + "/flash.bin";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);

    // A blank environment: the defaults are written before the main reads
    // "factory", so the first boot is a factory boot.
    std::string out = boot(run);
    const size_t group7 = out.find(" initialization begins group 7\n");
    const size_t mode = out.find("uart1: System is in Factory mode for TX UNKNOWN\n");
    ASSERT_NE(group7, std::string::npos) << out;
    ASSERT_NE(mode, std::string::npos) << out;
    EXPECT_GT(mode, group7);
    EXPECT_NE(out.find("uart1: Factory mode: skip loading the customer application\n"), std::string::npos) << out;
    std::string env = fw_env("print " + flash);
    EXPECT_NE(env.find("factory=1\n"), std::string::npos) << env;
    EXPECT_NE(env.find("boot_select=0\n"), std::string::npos) << env;
    EXPECT_NE(env.find("modem_select=0\n"), std::string::npos) << env;

    // "factory" 0: a user boot, which starts the connection manager, the AT
    // centre and SMS and tries the customer module (a start that fails
    // reports its failure and start-up goes on).
    fw_env("set " + flash + " factory 0");
    out = boot(run);
    EXPECT_NE(out.find("uart1: System is in User mode for TX UNKNOWN\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("skip loading the customer application"), std::string::npos);
    EXPECT_NE(out.find("uart1: Press Enter within 1 second to keep the customer application from loading"),
              std::string::npos)
        << out;

    // A pending delta modem upgrade: the count goes down by one and nothing
    // of the application is started in that boot.
    // The upgrade's own thread then tries the delta (here there is none),
    // writes 0 and restarts the chip; the stop may come before or after.
    fw_env("set " + flash + " fota_cookie 3");
    out = boot(run, {"uart1: Upgrading modem...", "uart1: fail: fota cookie is not set."});
    const std::string upgrade_boot = out.substr(0, out.find("uart1: Reboot the deviece..."));
    const bool tried = upgrade_boot.find("uart1: Upgrading modem...") != std::string::npos ||
                       upgrade_boot.find("uart1: fail: fota cookie is not set.") != std::string::npos;
    EXPECT_NE(upgrade_boot.find("uart1: System is in User mode for TX UNKNOWN\n"), std::string::npos) << out;
    EXPECT_EQ(upgrade_boot.find("customer application"), std::string::npos) << out;
    EXPECT_EQ(upgrade_boot.find("uart1: tx_event_flags_create error"), std::string::npos) << "no HTTP form receiver";
    env = fw_env("print " + flash);
    const bool counted = env.find("fota_cookie=2\n") != std::string::npos;
    const bool ended = tried && env.find("fota_cookie=0\n") != std::string::npos;
    EXPECT_TRUE(counted || ended) << env << upgrade_boot;
}

// The run command sets environment variables before the boot; apps.ctl
// shows the environment as the image reads it and the message loop's
// history. A certification profile makes a user boot of the certification
// kind.
TEST(SystemAppStart, TheRunCommandSetsTheEnvironmentAndTheControlSocketShowsIt) {
    TempDir tmp("zv_app_env");
    ASSERT_FALSE(tmp.path().empty());
    const std::string run = tmp.path() + "/run", flash = run + "/flash.bin";
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run, {"--env", "factory=0", "--env", "profile_certification=1"}));
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
        ASSERT_TRUE(r.wait_for("uart1: System is in User mode", kBootBoundMs)) << r.output();
        const std::string env = r.control("env\n");
        EXPECT_NE(env.find("factory=0\n"), std::string::npos) << env;
        EXPECT_NE(env.find("profile_certification=1\n"), std::string::npos) << env;
        EXPECT_NE(env.find("boot_select=0\n"), std::string::npos) << env;
        // The certification boot does not try the customer module.
        EXPECT_EQ(r.output().find("skip loading the customer application"), std::string::npos);
        const std::string loop = r.control("loop\n");
        EXPECT_EQ(loop.rfind("--- Dump Handled MSG Start ---", 0), 0u) << loop;
        EXPECT_NE(loop.find("--- last "), std::string::npos) << loop;
        EXPECT_NE(loop.find("--- Dump Handled MSG Done ---"), std::string::npos) << loop;
        const int status = r.stop(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
    }
    // The variables stay in the flash for later boots; an empty value
    // deletes one.
    EXPECT_NE(fw_env("print " + flash).find("profile_certification=1\n"), std::string::npos);
    {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run, {"--env", "profile_certification="}));
        ASSERT_TRUE(r.wait_for(kEnd, kBootBoundMs)) << r.output();
        EXPECT_EQ(r.control("env\n").find("profile_certification"), std::string::npos);
        const int status = r.stop(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.output();
    }
    // What is not a setting is refused before anything boots.
    for (const char *bad : {"=1", "a b=1"}) {
        ChipRunner r;
        ASSERT_TRUE(r.start_in(run, {"--env", bad}));
        const int status = r.wait_exit(kStopBoundMs);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << r.output();
        EXPECT_NE(r.output().find("is not a variable name"), std::string::npos) << r.output();
        EXPECT_EQ(r.output().find("apps_image started"), std::string::npos) << r.output();
    }
}

}  // namespace
