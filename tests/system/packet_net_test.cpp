// The modem data path on the booted chip: the image votes, the modem's side
// of the multiplexer offers channels 0 and 8 once the image's receive
// buffers are in, the IP stack's data interfaces open channel 0, and the
// modem's packet network makes a context on demand; a modem restart leaves
// the channels offered once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "chip_runner.h"

namespace {

constexpr int kBoundMs = 60000;

using system_test::ChipRunner;

std::string wait_reply(ChipRunner &chip, const std::string &request, const std::string &want) {
    std::string reply;
    for (int64_t until = system_test::now_ms() + kBoundMs; system_test::now_ms() < until;) {
        reply = chip.control(request, "modem.ctl");
        if (reply.find(want) != std::string::npos) break;
        usleep(20000);
    }
    return reply;
}

TEST(PacketNetwork, TheModemOffersTheChannelsAndMakesAContext) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_pdn"));
    ASSERT_TRUE(chip.wait_for("zv_launch: chip up", kBoundMs)) << chip.output();
    // The IP stack's start-up opens channel 0 for the data interfaces.
    std::string reply = wait_reply(chip, "dmux\n", "channel 0 modem open apps open");
    EXPECT_NE(reply.find("power "), std::string::npos) << reply;
    EXPECT_NE(reply.find("modem 1\n"), std::string::npos) << reply;
    EXPECT_NE(reply.find("channel 0 modem open apps open"), std::string::npos) << reply;
    EXPECT_NE(reply.find("channel 8 modem open apps "), std::string::npos) << reply;

    EXPECT_EQ(chip.control("pdn\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("pdn up 0\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("pdn up 0\n", "modem.ctl"), "error: context 0 is up already\n");
    EXPECT_EQ(chip.control("pdn up 4\n", "modem.ctl").rfind("error: usage: pdn", 0), 0u);
    EXPECT_EQ(chip.control("pdn\n", "modem.ctl"), "pdn 0 - 10.0.2.15 tx 0 rx 0 dropped 0 fenced 0\nok\n");
    EXPECT_EQ(chip.control("dns 127.0.0.1:5353\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("dns\n", "modem.ctl"), "dns 127.0.0.1:5353\nok\n");
    EXPECT_EQ(chip.control("dns 8.8.8.8:53\n", "modem.ctl").rfind("error: usage: dns", 0), 0u);
    EXPECT_EQ(chip.control("pdn down 0\n", "modem.ctl"), "ok\n");
    EXPECT_EQ(chip.control("pdn\n", "modem.ctl"), "ok\n");

    // The modem restarts: its block powers up again; nothing is offered
    // twice (the image would stop on it).
    EXPECT_EQ(chip.control("modem restart 200\n", "modem.ctl"), "modem restarting\nok\n");
    ASSERT_TRUE(chip.wait_for("modem_sim: modem booted again", kBoundMs)) << chip.output();
    reply = wait_reply(chip, "dmux\n", "modem 1\n");
    EXPECT_NE(reply.find("channel 8 modem open"), std::string::npos) << reply;
    sleep(2);
    EXPECT_EQ(chip.output().find("fatal error"), std::string::npos) << chip.output();
    EXPECT_EQ(chip.output().find("chip reset"), std::string::npos) << chip.output();
    const int status_code = chip.stop(kBoundMs);
    EXPECT_TRUE(WIFEXITED(status_code) && WEXITSTATUS(status_code) == 0) << chip.output();
}

}  // namespace
