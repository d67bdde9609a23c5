// The road of an AT command: a terminal on tty/uart1, once the dial-up
// service has been given the UART through the control socket, talks to the
// modem's AT processor through the UART, the serial I/O layer, the
// tethering bridge and the modem's "DS" channel.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;
using system_test::poll_until;
using system_test::shown;
using system_test::Terminal;

constexpr char kAssigned[] = "rdm_assign_port status 0 (done)\nok\n";

// The modem's view of the image's signal bits on a channel ("at" on
// modem.ctl); 0 when it has not opened the channel.
uint32_t image_bits(const ChipRunner &chip, const std::string &channel) {
    const std::string reply = chip.control("at\n", "modem.ctl");
    const std::string mark = "channel \"" + channel + "\" image 0x";
    const size_t at = reply.find(mark);
    return at == std::string::npos ? 0 : uint32_t(strtoul(reply.c_str() + at + mark.size(), nullptr, 16));
}

// The chip's last output, for failure messages (a reset shows there).
std::string tail(const ChipRunner &chip) {
    const std::string &o = chip.output();
    return o.substr(o.size() > 2000 ? o.size() - 2000 : 0);
}

class SystemAtRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chip_.start("zv_at_road"));
        ASSERT_TRUE(chip_.wait_for(kStartUpEnd, kBootBoundMs)) << chip_.output();
    }
    void TearDown() override { EXPECT_NE(chip_.stop(kStopBoundMs), -1) << chip_.output(); }
    std::string link() const { return chip_.dir() + "/tty/uart1"; }

    ChipRunner chip_;
};

TEST_F(SystemAtRoad, AfterTheAssignmentATerminalOnUart1GetsTheModemsAnswers) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    Terminal term(link());
    ASSERT_TRUE(term.ok());

    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    EXPECT_EQ(term.take(), "AT\r\r\nOK\r\n");

    ASSERT_TRUE(term.type("ATE0\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
    EXPECT_EQ(term.take(), "ATE0\r\r\nOK\r\n");

    // No echo from here on; every line gets one answer, whether it ends in
    // CR or in CR LF: the answers of the next line follow right after.
    ASSERT_TRUE(term.type("AT+NOSUCH\r"));
    ASSERT_TRUE(term.wait_for("\r\nERROR\r\n")) << shown(term.got());
    EXPECT_EQ(term.take(), "\r\nERROR\r\n");
    ASSERT_TRUE(term.type("AT\r\n"));
    ASSERT_TRUE(term.type("AT+NOSUCH\r\n"));
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n\r\nERROR\r\n\r\nOK\r\n")) << shown(term.got());
    term.settle(300);
    EXPECT_EQ(term.take(), "\r\nOK\r\n\r\nERROR\r\n\r\nOK\r\n");

    // The bridge runs the line at 1,000,000 bit/s.
    EXPECT_NE(chip_.control("uart 1\n").find("uart1: 1000000 bit/s"), std::string::npos)
        << chip_.control("uart 1\n");
}

TEST_F(SystemAtRoad, FourKilobytesOfRandomBytesLeaveTheRoadAnswering) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    Terminal term(link());
    ASSERT_TRUE(term.ok());
    std::mt19937 gen(42);
    std::string noise(4096, '\0');
    for (char &c : noise) c = char(gen());
    // Typed in pieces, as fast as a person pastes: a block of several KB in
    // one go outruns the UART's receive items (README, what it does not do).
    for (size_t at = 0; at < noise.size(); at += 256) {
        ASSERT_TRUE(term.type(noise.substr(at, 256)));
        term.settle(30);
    }
    ASSERT_TRUE(term.type("\r"));
    term.settle(1000);
    term.take();
    ASSERT_TRUE(term.type("AT\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n"))
        << shown(term.got()) << "\n"
        << chip_.control("uart 1\n") << chip_.control("at\n", "modem.ctl")
        << tail(chip_);
}

TEST_F(SystemAtRoad, ABreakOnUart1DropsTheReadyLineTheModemSeesOnDs) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    constexpr uint32_t kReady = 0x80000000u;   // the image's bit 31 on "DS"
    ASSERT_TRUE(poll_until([&] { return (image_bits(chip_, "DS") & kReady) != 0; }))
        << chip_.control("at\n", "modem.ctl") << tail(chip_);
    chip_.control("uart 1 break on\n");
    EXPECT_TRUE(poll_until([&] { return (image_bits(chip_, "DS") & kReady) == 0; }))
        << chip_.control("at\n", "modem.ctl") << tail(chip_);
    chip_.control("uart 1 break off\n");
    EXPECT_TRUE(poll_until([&] { return (image_bits(chip_, "DS") & kReady) != 0; }))
        << chip_.control("at\n", "modem.ctl") << tail(chip_);

    Terminal term(link());
    ASSERT_TRUE(term.type("AT\r"));
    EXPECT_TRUE(term.wait_for("\r\nOK\r\n")) << shown(term.got());
}

// The console's UART is declared usable for dial-up, but only the first
// UART is bridged: the request fails and the line stays unopened.
TEST_F(SystemAtRoad, TheSecondUartIsRefusedAndOpensNothing) {
    EXPECT_EQ(chip_.control("rdm assign RDM_DUN_SRVC RDM_UART2_DEV\n"),
              "error: rdm_assign_port status -1 (failed)\n");
    EXPECT_EQ(chip_.control("uart 2\n").find("uart2: not clocked"), 0u) << chip_.control("uart 2\n");
    // Devices without a current or default service are not listed.
    EXPECT_EQ(chip_.control("rdm\n").find("device 2 "), std::string::npos) << chip_.control("rdm\n");
}

}  // namespace
