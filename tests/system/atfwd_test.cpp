// AT commands this processor serves, as a maker tries them on tty/uart1:
// the modem's AT processor forwards a registered name to the image's
// AT-forwarding daemon and writes its answer. "+CFUN" is answered here:
// its reset form with OK and a restart, its other forms without one;
// "$ZVPWRDN" powers the chip off without an answer; with the modem's
// service taken down the modem answers "+CFUN" itself. A flood of
// forwarded lines, read with a pause, comes back byte-exact with every
// drop counter at 0.
//
// ZV_ATFWD_FLOOD_LINES sets the flood's line count (CI: 300).
#include <gtest/gtest.h>

#include <unistd.h>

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

class SystemAtfwd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(chip_.start("zv_atfwd"));
        ASSERT_TRUE(chip_.wait_for(kStartUpEnd, kBootBoundMs)) << chip_.output();
        ASSERT_EQ(system_test::dial_up_on_uart1(chip_), "rdm_assign_port status 0 (done)\nok\n");
        term_ = std::make_unique<Terminal>(chip_.dir() + "/tty/uart1");
        ASSERT_TRUE(term_->ok());
        ASSERT_TRUE(poll_until([&] {
            term_->take();
            return term_->type("AT\r") && term_->wait_for("\r\nOK\r\n", 1000);
        })) << shown(term_->got()) << tail();
        // The daemon registered its own names with the modem.
        ASSERT_TRUE(poll_until([&] { return atfwd().find("name $ZVPWRDN\n") != std::string::npos; })) << atfwd();
        ASSERT_TRUE(term_->type("ATE0\r"));
        ASSERT_TRUE(term_->wait_for("\r\nOK\r\n")) << shown(term_->got());
        term_->settle(200);
        term_->take();
    }
    void TearDown() override {
        term_.reset();
        EXPECT_NE(chip_.stop(kStopBoundMs), -1) << chip_.output();
    }
    std::string atfwd() const { return chip_.control("atfwd\n", "modem.ctl"); }
    std::string tail() const {
        const std::string &o = chip_.output();
        return o.substr(o.size() > 3000 ? o.size() - 3000 : 0);
    }

    ChipRunner chip_;
    std::unique_ptr<Terminal> term_;
};

TEST_F(SystemAtfwd, CfunIsAnsweredHereAndOnlyItsResetFormRestartsTheChipUnlessTheServiceIsDown) {
    // The modem's own answer while its forwarding service is down.
    EXPECT_EQ(chip_.control("service 8 down\n", "modem.ctl"), "service 8 down\nok\n");
    EXPECT_EQ(atfwd().find("name "), std::string::npos) << atfwd();
    ASSERT_TRUE(term_->type("AT+CFUN?\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n")) << shown(term_->got());
    EXPECT_EQ(term_->take(), "\r\n+CFUN: 1\r\n\r\nOK\r\n");
    // Back up: the daemon opens a new client and registers again.
    EXPECT_EQ(chip_.control("service 8 up\n", "modem.ctl"), "service 8 up\nok\n");
    ASSERT_TRUE(poll_until([&] { return atfwd().find("name +CFUN\n") != std::string::npos; })) << atfwd();
    // Answered by this processor, with the bytes the modem would write: the
    // forms that ask or set a level leave the chip running (a multiplexer
    // daemon sends "AT+CFUN=0" before it starts)...
    const struct {
        const char *line, *answer;
    } asks[] = {
        {"at+cfun?\r", "\r\n+CFUN: 1\r\n\r\nOK\r\n"},
        {"AT+CFUN=?\r", "\r\n+CFUN: (0,1,4),(0,1)\r\n\r\nOK\r\n"},
        {"AT+CFUN=0\r", "\r\nOK\r\n"},
        {"AT+CFUN?\r", "\r\n+CFUN: 0\r\n\r\nOK\r\n"},
        {"AT+CFUN=7\r", "\r\nERROR\r\n"},
        {"AT+CFUN=1,0\r", "\r\nOK\r\n"},
    };
    for (const auto &a : asks) {
        SCOPED_TRACE(a.line);
        ASSERT_TRUE(term_->type(a.line));
        ASSERT_TRUE(term_->wait_for(a.answer)) << shown(term_->got()) << tail();
        EXPECT_EQ(term_->take(), a.answer);
    }
    EXPECT_NE(atfwd().find("pending none\n"), std::string::npos) << atfwd();
    EXPECT_EQ(chip_.output().find("final step: restart"), std::string::npos) << tail();
    // ...the reset form is OK, then the system monitor restarts the chip.
    ASSERT_TRUE(term_->type("AT+CFUN=1,1\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n")) << shown(term_->got()) << tail();
    EXPECT_EQ(term_->take(), "\r\nOK\r\n");
    ASSERT_TRUE(chip_.wait_for("final step: restart", kBootBoundMs)) << tail();
    ASSERT_TRUE(chip_.wait_for("; restarting", kBootBoundMs)) << tail();
    ASSERT_TRUE(chip_.wait_for(kStartUpEnd, kBootBoundMs, 2)) << tail();
}

TEST_F(SystemAtfwd, ZvpwrdnPowersTheChipOffWithoutAnAnswer) {
    ASSERT_TRUE(term_->type("AT$zvpwrdn\r"));
    ASSERT_TRUE(chip_.wait_for("final step: power off", kBootBoundMs)) << tail();
    ASSERT_TRUE(chip_.wait_for("zv_launch: chip powered off; stopping", kBootBoundMs)) << tail();
    term_->settle(500);
    EXPECT_EQ(term_->take(), "");
    chip_.pump(3000);
    EXPECT_EQ(chip_.output().find("; restarting"), std::string::npos) << tail();
}

TEST_F(SystemAtfwd, AfterAModemRestartTheDaemonRegistersAgainAndForwardingWorks) {
    EXPECT_EQ(chip_.control("modem restart 1000\n", "modem.ctl"), "modem restarting\nok\n");
    ASSERT_TRUE(chip_.wait_for("modem_sim: modem restarting", kBootBoundMs)) << tail();
    ASSERT_TRUE(chip_.wait_for("modem_sim: modem booted again", kBootBoundMs)) << tail();
    ASSERT_TRUE(poll_until([&] { return atfwd().find("name $ZVPWRDN\n") != std::string::npos; }, 20000)) << atfwd();
    // The AT channel is back and the forwarded road works: a name the daemon
    // does not own is ERROR from this processor.
    ASSERT_EQ(chip_.control("atfwd claim +ZVBACK\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(poll_until([&] {
        term_->take();
        return term_->type("AT+ZVBACK\r") && term_->wait_for("\r\nERROR\r\n", 1000);
    }, 20000)) << shown(term_->got()) << tail();
    EXPECT_NE(atfwd().find("forwarded "), std::string::npos);
    EXPECT_EQ(atfwd().find("forwarded 0\n"), std::string::npos) << atfwd();
    EXPECT_EQ(system_test::count(chip_.output(), "zv_launch: apps_image started"), 1u) << tail();
}

TEST_F(SystemAtfwd, AFloodOfForwardedLinesComesBackByteExactWithTheReaderPaused) {
    // A name the modem forwards to the daemon, which knows no owner for it
    // and answers ERROR itself: the whole forwarded road, nothing else.
    ASSERT_EQ(chip_.control("atfwd claim +ZVFLOOD\n", "modem.ctl"), "ok\n");
    const long lines = system_test::env_number("ZV_ATFWD_FLOOD_LINES", 300);
    std::string out, want;
    for (long i = 0; i < lines; ++i) {
        out += "AT+ZVFLOOD=" + std::to_string(i) + ",\"x,y\"\r";
        want += "\r\nERROR\r\n";
    }
    const std::string before = atfwd();
    const int fd = system_test::open_raw(chip_.dir() + "/tty/uart1");
    ASSERT_GE(fd, 0);
    // The reads pause for 3 s once a third came back; writing goes on.
    const std::string got = system_test::exchange(fd, out, want.size(), want.size() / 3, 3000);
    close(fd);
    EXPECT_EQ(got.size(), want.size()) << tail();
    EXPECT_TRUE(got == want) << "first difference at "
                             << std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin();
    // Every line went through this processor.
    const std::string after = atfwd();
    const auto forwarded = [](const std::string &s) {
        const size_t at = s.find("forwarded ");
        return at == std::string::npos ? -1L : atol(s.c_str() + at + 10);
    };
    EXPECT_EQ(forwarded(after) - forwarded(before), lines) << after;
    EXPECT_NE(after.find("pending none\n"), std::string::npos) << after;
    // Every drop counter on the way reads 0.
    const std::string at = chip_.control("at\n", "modem.ctl");
    for (char d = '1'; d <= '9'; ++d) EXPECT_EQ(at.find(std::string("dropped ") + d), std::string::npos) << at;
    const std::string uart = chip_.control("uart 1\n");
    EXPECT_NE(uart.find(", dropped 0\n"), std::string::npos) << uart;
    EXPECT_EQ(chip_.output().find("chip reset"), std::string::npos) << tail();
}

}  // namespace
