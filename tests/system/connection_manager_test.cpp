// The connection manager in a whole chip, as a new user meets it: a user
// boot brings the data call up by itself ("apps.ctl cm" reaches the active
// state with the cell's values and the call's address), a datagram from a
// socket on the call reaches socat on the host's loopback and comes back,
// and a lost cell takes the manager back to the search until it is found;
// a call the network drops comes back by itself.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"
#include "udp_echo.h"
#include "temp_dir.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStopBoundMs;

constexpr int kPolls = 600;   // 0.1 s apart: a generous bound for the whole road

// Polls "cm" until its answer holds what; the last answer in *seen.
bool cm_shows(ChipRunner &chip, const std::string &what, std::string *seen) {
    for (int i = 0; i < kPolls; ++i) {
        *seen = chip.control("cm\n");
        if (seen->find(what) != std::string::npos) return true;
        usleep(100000);
    }
    return false;
}

std::string fw_env(const std::string &args) {
    const system_test::Ran r = system_test::run(std::string(FW_ENV_BIN) + " " + args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.out;
    return r.out;
}

// A run directory whose first boot, a factory boot, wrote the environment's
// defaults; then set to boot in user mode.
void user_mode_run(const std::string &run) {
    ASSERT_EQ(mkdir(run.c_str(), 0755), 0);
    {
        // The first boot writes the environment's defaults (factory mode).
        ChipRunner factory;
        ASSERT_TRUE(factory.start_in(run));
        ASSERT_TRUE(factory.wait_for("uart1: System is in Factory mode", kBootBoundMs)) << factory.output();
        EXPECT_NE(factory.control("cm\n").find("state: not started\n"), std::string::npos);
        const int status = factory.stop(kStopBoundMs);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << factory.output();
    }
    fw_env("set " + run + "/flash.bin factory 0");
}

// Boots a user-mode run in dir and waits for the active state with the
// call's address; the last "cm" answer in *cm.
void boot_to_active(ChipRunner &chip, const std::string &dir, std::string *cm) {
    const std::string run = dir + "/run";
    ASSERT_NO_FATAL_FAILURE(user_mode_run(run));
    ASSERT_TRUE(chip.start_in(run));
    ASSERT_TRUE(chip.wait_for("uart1: System is in User mode", kBootBoundMs)) << chip.output();
    ASSERT_TRUE(cm_shows(chip, "state: active\n", cm)) << *cm << chip.output();
    EXPECT_NE(cm->find("work mode: 1\n"), std::string::npos) << *cm;
    EXPECT_NE(cm->find("wan: 10.0.2.15\n"), std::string::npos) << *cm;
}

// A datagram from a socket on the call's address: slirp's gateway is the
// host's loopback, where socat echoes it back.
void expect_echo(ChipRunner &chip, int salt, const std::string &text) {
    const std::string port = std::to_string(33000 + (getpid() + salt) % 20000);
    EXPECT_EQ(system_test::udp_echo_round_trip(chip, port, text),
              std::to_string(text.size()) + " bytes from 10.0.2.2:" + port + ": " + text + "\nok\n");
}

TEST(SystemConnectionManager, AUserBootBringsTheCallUpAndFollowsTheCell) {
    TempDir tmp("zv_cm");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner chip;
    std::string cm;
    ASSERT_NO_FATAL_FAILURE(boot_to_active(chip, tmp.path(), &cm));
    // The network texts are the cell's.
    EXPECT_EQ(chip.control("cell set 262 07 4660 305419\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(cm_shows(chip, "mcc: 262\nmnc: 7\ncell id: 305419\ntac: 4660\n", &cm)) << cm;
    const std::string cell = chip.control("cell\n", "modem.ctl");
    EXPECT_NE(cell.find("mcc 262 mnc 07 tac 4660 ci 305419"), std::string::npos) << cell;

    expect_echo(chip, 7, "datagram-over-the-managers-call");

    // The cell goes: the call is released and the manager searches.
    EXPECT_EQ(chip.control("cell lost\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(cm_shows(chip, "state: search\n", &cm)) << cm;
    EXPECT_NE(cm.find("wan: 0.0.0.0\n"), std::string::npos) << cm;
    // Found again: activated again.
    EXPECT_EQ(chip.control("cell found\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(cm_shows(chip, "state: active\n", &cm)) << cm;
    EXPECT_NE(cm.find("wan: 10.0.2.15\n"), std::string::npos) << cm;

    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

// With no customer module driving the work mode, a call the network drops
// comes back by itself: the manager releases it ("wan: 0.0.0.0") and goes
// through its reset to the activation again, the work mode staying on.
// Without a retry policy an activation is retried every 2 s; the network
// here takes the first one.
TEST(SystemConnectionManager, ACallTheNetworkDropsComesBackWithoutACustomerModule) {
    TempDir tmp("zv_cm_drop");
    ASSERT_FALSE(tmp.path().empty());
    ChipRunner chip;
    std::string cm;
    ASSERT_NO_FATAL_FAILURE(boot_to_active(chip, tmp.path(), &cm));
    // The updates show the cell's signal (modem.ctl cell: rsrp -95; RSSI
    // -65 dBm and SNR 12 dB by default).
    EXPECT_TRUE(cm_shows(chip, "rssi: -65\nsnr: 12\nrsrp: -95\n", &cm)) << cm;

    EXPECT_EQ(chip.control("pdn drop 0\n", "modem.ctl").find("error"), std::string::npos);
    ASSERT_TRUE(cm_shows(chip, "wan: 0.0.0.0\n", &cm)) << cm;
    ASSERT_TRUE(cm_shows(chip, "state: active\n", &cm)) << cm << chip.output();
    ASSERT_TRUE(cm_shows(chip, "wan: 10.0.2.15\n", &cm)) << cm;
    EXPECT_NE(cm.find("work mode: 1\n"), std::string::npos) << cm;
    // The call carries datagrams again.
    expect_echo(chip, 11, "datagram-after-the-drop");

    const int status = chip.stop(kStopBoundMs);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << chip.output();
}

}  // namespace
