// The whole chip's shared state bits: modem_sim lays shared memory out and
// boots, the image reaches the modem's SMSM and SMP2P state through the
// same file, and a killed modem_sim bites its watchdog, which resets the
// chip.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;   // bounds only: a stuck run fails, never waits for ever

using system_test::ChipRunner;

TEST(ModemStateBits, ImageReachesTheModemsStateAndADyingModemResetsTheChip) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_mproc"));
    // Both sides of both protocols, through the one shared file.
    constexpr char kAppsFirst[] = "modem_sim: apps SMSM state 0x00000000 -> 0x";
    for (const char *line : {"modem_sim: modem booted: SMSM state 0x08000009, SMP2P table published",
                             kAppsFirst, "sys_m: modem \"slave-kernel\" 0x0 -> 0x0",
                             "modem_sim: apps SMP2P entry \"master-kernel\" 0x0 -> 0x0"})
        ASSERT_TRUE(chip.wait_for(line, kBoundMs)) << line << "\n" << chip.output();
    // The image's first state (0x08000001) reaches the modem; changes made
    // close together may reach it as one (0x00000000 -> 0x08000009).
    const size_t at = chip.output().find(kAppsFirst) + sizeof kAppsFirst - 1;
    const uint32_t first = uint32_t(std::stoul(chip.output().substr(at, 8), nullptr, 16));
    EXPECT_EQ(first & 0x08000001u, 0x08000001u) << chip.output();

    // A modem process that dies bites its watchdog: the image takes the
    // modem's reason into its own reset, and both processes restart.
    const pid_t modem = chip.child("modem_sim");
    ASSERT_GT(modem, 0) << chip.output();
    ASSERT_EQ(0, kill(modem, SIGKILL));
    for (const char *line : {"zv_launch: modem_sim ended (signal Killed); apps_image runs on",
                             "modem_sim: modem down: its state bits are cleared",
                             "modem_sim: modem died: its watchdog bites (line 56)",
                             "; ssr:return:RDX-DSPSW:Wdog bite); restarting"})
        ASSERT_TRUE(chip.wait_for(line, kBoundMs)) << line << "\n" << chip.output();
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs, 2)) << chip.output();
    EXPECT_EQ(system_test::count(chip.output(), "zv_launch: modem_sim started"), 2u) << chip.output();

    // A modem stopped in order bites nothing.
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
    EXPECT_NE(std::string::npos, chip.output().find("zv_launch: stopped")) << chip.output();
    EXPECT_EQ(system_test::count(chip.output(), "its watchdog bites"), 1u) << chip.output();
}

TEST(ModemGlink, TheModemsControlSocketShowsTheLinkUpWithVersion1) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_glink"));
    ASSERT_TRUE(chip.wait_for("zv_launch:   modem control ", kBoundMs)) << chip.output();
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("glink\n", "modem.ctl");
        if (reply.find("link up") != std::string::npos) break;
        usleep(20000);
    }
    EXPECT_EQ(reply.rfind("link up version 1 features 3\n", 0), 0u) << reply;
    EXPECT_NE(std::string::npos, chip.control("help\n", "modem.ctl").find("glink - ")) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

// The image's router starts at boot, opens "IPCRTR" once the link is up and
// says hello: the modem's router then knows node 2 beside its own echo
// server.
// The router's list without the diagnostic services' servers (service
// 4097), whose image side comes whenever the diagnostic port opens.
std::string without_diag(const std::string &reply) {
    std::string out;
    size_t at = 0;
    for (size_t nl; (nl = reply.find('\n', at)) != std::string::npos; at = nl + 1) {
        const std::string line = reply.substr(at, nl + 1 - at);
        if (line.rfind("server 4097 ", 0) != 0) out += line;
    }
    return out;
}

TEST(ModemRouter, TheModemsRouterKnowsNode2AfterBoot) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_router"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control("router\n", "modem.ctl");
        // The image's node, and its subsystem control once the monitor's
        // task has offered it.
        if (reply.find("node 2") != std::string::npos && reply.find("server 43 4098 2 1") != std::string::npos) break;
        usleep(20000);
    }
    // The echo server (port 1), the test service 0xFE0 (port 2), the time
    // service 0x16 (port 3), AT forwarding 0x08 (port 4) and device
    // management 0x02 (port 5), all version 1 instance 0; the data services
    // (wireless data 0x01, port mapper 0x2F, data format 0x1A, filters 0x30,
    // non-IP 0x48 and internal IPv6 0x49 on ports 6 to 11); the SIM 0x0B
    // (port 12) and network access 0x03 (port 13); short messages 0x05
    // (port 15); the remote file service 0x15 (port 16); the PMIC
    // application's USB service 0x11 (port 17); the image's subsystem
    // control 0x2B, version 2 instance 16, on its port 1, and the modem's,
    // instance 34, on port 21; the modem's debug-trace control 0x33,
    // version 1 instance 2, on port 25; the location service 0x50, version 2
    // (port 26); the thermal mitigation device service 0x18, instances
    // "MODEM" (1) and "ADSP" (257), on ports 18 and 19. The modem's
    // diagnostic command server is there too.
    EXPECT_NE(reply.find("server 4097 1 0 "), std::string::npos) << reply;
    reply = without_diag(reply);
    EXPECT_EQ(reply, "node 2\nserver 1 1 0 6\nserver 2 1 0 5\nserver 3 1 0 13\nserver 5 1 0 15\nserver 8 1 0 4\nserver 11 1 0 12\nserver 17 1 0 17\nserver 21 1 0 16\nserver 22 1 0 3\nserver 24 1 0 18\nserver 24 257 0 19\nserver 26 1 0 8\nserver 42 1 0 14\nserver 43 4098 2 1\nserver 43 8706 0 21\nserver 47 1 0 7\nserver 48 1 0 9\nserver 51 513 0 25\nserver 72 1 0 10\nserver 73 1 0 11\nserver 80 2 0 26\nserver 4064 1 0 2\nserver 4320 1 0 1\nok\n");
    EXPECT_NE(std::string::npos, chip.control("glink\n", "modem.ctl").find(
                                     "channel \"IPCRTR\" local open remote open\n"));
    EXPECT_EQ(chip.control("router remove 4320 1\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(without_diag(chip.control("router\n", "modem.ctl")),
              "node 2\nserver 1 1 0 6\nserver 2 1 0 5\nserver 3 1 0 13\nserver 5 1 0 15\nserver 8 1 0 4\nserver 11 1 0 12\nserver 17 1 0 17\nserver 21 1 0 16\nserver 22 1 0 3\nserver 24 1 0 18\nserver 24 257 0 19\nserver 26 1 0 8\nserver 42 1 0 14\nserver 43 4098 2 1\nserver 43 8706 0 21\nserver 47 1 0 7\nserver 48 1 0 9\nserver 51 513 0 25\nserver 72 1 0 10\nserver 73 1 0 11\nserver 80 2 0 26\nserver 4064 1 0 2\nok\n");
    // No client of the image has registered with the time service yet.
    EXPECT_EQ(chip.control("time-ind 1 5000\n", "modem.ctl"), "sent to 0 clients\nok\n");
    EXPECT_EQ(chip.control("router remove 4320 1\n", "modem.ctl"), "error: no such server of the modem\n");
    EXPECT_EQ(chip.control("router bye\n", "modem.ctl"), "ok\n");
    // The image is forgotten; the modem's own servers stay.
    EXPECT_EQ(without_diag(chip.control("router\n", "modem.ctl")),
              "server 1 1 0 6\nserver 2 1 0 5\nserver 3 1 0 13\nserver 5 1 0 15\nserver 8 1 0 4\nserver 11 1 0 12\nserver 17 1 0 17\nserver 21 1 0 16\nserver 22 1 0 3\nserver 24 1 0 18\nserver 24 257 0 19\nserver 26 1 0 8\nserver 42 1 0 14\nserver 43 8706 0 21\nserver 47 1 0 7\nserver 48 1 0 9\nserver 51 513 0 25\nserver 72 1 0 10\nserver 73 1 0 11\nserver 80 2 0 26\nserver 4064 1 0 2\nok\n");
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace

// The modem raises its loopback request at boot; the image's SMD task serves
// it with the loopback server on "LOOPBACK", and the modem checks every echo.
TEST(ModemSmd, TheLoopbackServerEchoesTheModemsPacketsAndBothSidesShowTheChannelOpened) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_smd"));
    ASSERT_TRUE(chip.wait_for("modem_sim: loopback: 100 packets of 1 to 512 bytes sent on \"LOOPBACK\" came back "
                              "unchanged, none taken before the previous echo",
                              kBoundMs))
        << chip.output();
    EXPECT_EQ(chip.control("smd\n", "modem.ctl"),
              "channel \"LOOPBACK\" index 1 mode packet modem opened image opened\nok\n");
    EXPECT_EQ(system_test::count(chip.output(), "loopback: FAILED"), 0u) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}
