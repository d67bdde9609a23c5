// 27.010 multiplexing on tty/uart1: once the dial-up service has the UART
// and the port is switched into multiplexing (apps.ctl "cmux start", the
// switch an accepted AT+CMUX=0 makes), a 27.010 initiator written from the
// standard (cmux_initiator.py) opens the control channel and DLCIs, gets
// its answers frame by frame and AT answers from "DATA2", and closes the
// multiplexer down, after which the plain port answers from "DS" again.
#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>

#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;

constexpr char kAssigned[] = "rdm_assign_port status 0 (done)\nok\n";

// Runs the initiator on the pty; its lines and exit status.
int initiator(const std::string &pty, std::string &out) {
    const std::string cmd = std::string("python3 ") + CMUX_INITIATOR + " " + pty + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    char buf[512];
    while (fgets(buf, sizeof buf, p) != nullptr) out += buf;
    const int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SystemCmux : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chip_.start("zv_cmux"));
        ASSERT_TRUE(chip_.wait_for(kStartUpEnd, kBootBoundMs)) << chip_.output();
    }
    void TearDown() override { EXPECT_NE(chip_.stop(kStopBoundMs), -1) << chip_.output(); }

    ChipRunner chip_;
};

TEST_F(SystemCmux, AnInitiatorFromTheStandardMultiplexesUart1AndClosesItDown) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    EXPECT_EQ(chip_.control("cmux start 300000\n"), "error: usage: cmux [start [N1]]\n");
    ASSERT_EQ(chip_.control("cmux start\n"), "cmux: on\nok\n") << chip_.control("cmux\n");
    EXPECT_EQ(chip_.control("cmux\n").find("cmux: on, state 4"), 0u) << chip_.control("cmux\n");
    std::string out;
    const int failures = initiator(chip_.dir() + "/tty/uart1", out);
    EXPECT_EQ(failures, 0) << out << chip_.control("cmux\n");
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("PASS after the close-down AT on the plain port gets OK"), std::string::npos) << out;
    const std::string state = chip_.control("cmux\n");
    EXPECT_EQ(state.find("cmux: off, state 1"), 0u) << state;
    EXPECT_NE(state.find("from DS while multiplexed 0 packets"), std::string::npos) << state;
    // A second switch after the close-down.
    ASSERT_EQ(chip_.control("cmux start\n"), "cmux: on\nok\n") << chip_.control("cmux\n");
}

}  // namespace
