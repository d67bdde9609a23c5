// The dial-up service's port map entry outlives restarts: given to the UART
// once, the bridge is on tty/uart1 again after a chip restart and after a
// modem restart, and a terminal left open all along gets "OK" each time.
#include <gtest/gtest.h>

#include <string>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;
using system_test::shown;
using system_test::Terminal;

TEST(SystemAtRoadRestart, TheUartKeepsDialUpAcrossAChipAndAModemRestart) {
    ChipRunner chip;
    ASSERT_TRUE(chip.start("zv_at_road_restart"));
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs)) << chip.output();
    ASSERT_EQ(system_test::dial_up_on_uart1(chip), "rdm_assign_port status 0 (done)\nok\n");
    Terminal term(chip.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    term.take();

    // The chip restarts (PS_HOLD): no new assignment.
    chip.control("pshold\n");
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 2)) << chip.output();
    EXPECT_NE(chip.control("rdm\n").find("device 1 \"UART1\" port 0x101: current RDM_DUN_SRVC"),
              std::string::npos)
        << chip.control("rdm\n");
    term.settle(200);
    term.take();
    ASSERT_TRUE(term.type("AT\r"));
    EXPECT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    term.take();

    // The modem restarts (and with it the chip); the terminal stays open.
    chip.control("ssr restart\n", "modem.ctl");
    ASSERT_TRUE(chip.wait_for(kStartUpEnd, kBootBoundMs, 3)) << chip.output();
    term.settle(200);
    term.take();
    ASSERT_TRUE(term.type("AT\r"));
    EXPECT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());

    EXPECT_NE(chip.stop(kStopBoundMs), -1) << chip.output();
}

}  // namespace
