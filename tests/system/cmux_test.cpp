// 27.010 multiplexing on tty/uart1: once the dial-up service has the UART,
// the bridge answers "+CMUX", "+IPR" and "$ZVEMBP" itself (the modem
// forwards them), "AT+CMUX=0" switches the port into multiplexing after its
// OK, a 27.010 initiator written from the standard (cmux_initiator.py) opens
// the control channel and DLCIs, gets its answers frame by frame and AT
// answers from "DATA2", and closes the multiplexer down, after which the
// plain port answers from "DS" again.
#include <gtest/gtest.h>

#include <stdio.h>
#include <unistd.h>
#include <sys/wait.h>

#include <memory>
#include <string>

#include "at_terminal.h"
#include "chip_runner.h"

namespace {

using system_test::ChipRunner;
using system_test::poll_until;
using system_test::shown;
using system_test::Terminal;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::kStopBoundMs;

constexpr char kAssigned[] = "rdm_assign_port status 0 (done)\nok\n";

// Runs a script on the pty while the chip's output is read; its lines and
// exit status.
int run_script(ChipRunner &chip, const std::string &cmd, std::string &out) {
    const system_test::Ran r = system_test::run(chip, cmd);
    out += r.out;
    return r.status;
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

// One line typed on the terminal and its whole answer, up to the final
// result.
std::string ask(Terminal &term, const std::string &line) {
    term.take();
    if (!term.type(line + "\r")) return "(not written)";
    for (int waited = 0; waited < 10000; waited += 50) {
        const std::string &got = term.got();
        if (got.find("\r\nOK\r\n") != std::string::npos || got.find("\r\nERROR\r\n") != std::string::npos) {
            term.settle(50);   // nothing may follow the final result
            return term.take();
        }
        term.settle(50);
    }
    return "(no final result) " + shown(term.got());
}

TEST_F(SystemCmux, TheBridgeAnswersItsCommandsAndAnInitiatorMultiplexesUart1) {
    // The dial-up service starts on the USB modem port, where a rate means
    // nothing.
    ASSERT_TRUE(poll_until([&] {
        return chip_.control("atfwd\n", "modem.ctl").find("name +IPR\n") != std::string::npos;
    })) << chip_.control("atfwd\n", "modem.ctl");
    {
        Terminal usb(chip_.dir() + "/tty/usb-modem");
        ASSERT_TRUE(usb.ok());
        ASSERT_EQ(ask(usb, "ATE0"), "ATE0\r\r\nOK\r\n") << chip_.output().substr(chip_.output().size() > 4000 ? chip_.output().size() - 4000 : 0);
        EXPECT_EQ(ask(usb, "AT+IPR?"), "\r\n+IPR:115200 \r\n\r\nOK\r\n");
        EXPECT_EQ(ask(usb, "AT+IPR=9600"), "\r\nERROR\r\n");
    }
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    {
        Terminal term(chip_.dir() + "/tty/uart1");
        ASSERT_TRUE(term.ok());
        // The bridge registers its names once the forwarding service is up.
        ASSERT_TRUE(poll_until([&] {
            return chip_.control("atfwd\n", "modem.ctl").find("name $ZVEMBP\n") != std::string::npos;
        })) << chip_.control("atfwd\n", "modem.ctl");
        // The "DS" channel's echo is already off (the USB port's ATE0).
        ASSERT_EQ(ask(term, "ATE0"), "\r\nOK\r\n");
        const struct {
            const char *line;
            const char *answer;
        } kTable[] = {
            {"AT+CMUX=?", "\r\n+CMUX:(0),(0-2),(1-6),(1-32768),(1-255),(0-100),(2-255),(1-255),(1-7)\r\n\r\nOK\r\n"},
            {"AT+CMUX?", "\r\n+CMUX: 0,0,1,31,10,3,30,10,2\r\n\r\nOK\r\n"},
            {"AT+CMUX", "\r\nERROR\r\n"},
            {"AT+CMUX=1", "\r\nERROR\r\n"},
            {"AT+CMUX=0,0,7", "\r\nERROR\r\n"},
            {"AT+CMUX=0,0,5,12345678", "\r\nERROR\r\n"},
            {"AT+CMUX=0,x", "\r\nERROR\r\n"},
            {"AT+IPR?", "\r\n+IPR:1000000 \r\n\r\nOK\r\n"},
            {"AT+IPR=76800", "\r\nERROR\r\n"},
            {"AT+IPR", "\r\nERROR\r\n"},
            // An ERROR's text is framed by the daemon on both sides.
            {"AT$ZVEMBP?", "\r\n$ZVEMBP:ENOENT \r\n\r\n\r\nERROR\r\n"},
            {"AT$ZVEMBP=1", "\r\nERROR\r\n"},
        };
        for (const auto &row : kTable) EXPECT_EQ(ask(term, row.line), row.answer) << row.line;
        const std::string test = ask(term, "AT+IPR=?");
        EXPECT_EQ(test.find("\r\n+IPR:300 600 1200 2400 "), 0u) << shown(test);
        EXPECT_NE(test.find(" 3686400 4000000 \r\n\r\nOK\r\n"), std::string::npos) << shown(test);
        // The new rate comes after the OK, which went out whole at the old
        // one (whether the switch 100 ms later has happened by the time a
        // control command looks is a race with the host's scheduler).
        EXPECT_EQ(ask(term, "AT+IPR=115200"), "\r\nOK\r\n");
        ASSERT_TRUE(poll_until([&] { return chip_.control("uart\n").find("115200 bit/s") != std::string::npos; }, 5000))
            << chip_.control("uart\n");
        EXPECT_EQ(ask(term, "AT+IPR?"), "\r\n+IPR:115200 \r\n\r\nOK\r\n");
        // "AT+CMUX=0,0,5,0": N1 0 counts as absent and stays 31.
        EXPECT_EQ(ask(term, "AT+CMUX=0,0,5,0"), "\r\nOK\r\n");
        ASSERT_TRUE(poll_until([&] { return chip_.control("cmux\n").find("cmux: on, state 4") == 0; }, 5000))
            << chip_.control("cmux\n");
    }
    std::string out;
    const int failures = run_script(chip_, std::string("python3 ") + CMUX_INITIATOR + " " + chip_.dir() + "/tty/uart1 2>&1", out);
    EXPECT_EQ(failures, 0) << out << chip_.control("cmux\n");
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("PASS +CMUX? in mux mode gives the multiplexer's N1 31 and port speed 5"), std::string::npos)
        << out;
    EXPECT_NE(out.find("PASS after the close-down AT on the plain port gets OK"), std::string::npos) << out;
    // A length above N1 and random bytes: the other DLCIs answer within a
    // second, the frame is counted, and the chip did not restart.
    EXPECT_NE(out.find("PASS after F9 03 EF FE FF (32,767 octets claimed) DLCIs 1-3 answer AT within a second"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("PASS after 5,000 random bytes DLCIs 1-3 answer AT within a second"), std::string::npos)
        << out;
    const std::string state = chip_.control("cmux\n");
    EXPECT_EQ(state.find("cmux: off, state 1"), 0u) << state;
    EXPECT_NE(state.find("from DS while multiplexed 0 packets"), std::string::npos) << state;
    EXPECT_EQ(state.find("over N1 0\n"), std::string::npos) << state;
    EXPECT_NE(access((chip_.dir() + "/reset_reason").c_str(), F_OK), 0) << "the chip reset";
    EXPECT_EQ(system_test::count(chip_.output(), kStartUpEnd), 1u) << chip_.output();
    // A second switch after the close-down, typed as the first.
    Terminal term(chip_.dir() + "/tty/uart1");
    EXPECT_EQ(ask(term, "AT+CMUX=0"), "\r\nOK\r\n");
    ASSERT_TRUE(poll_until([&] { return chip_.control("cmux\n").find("cmux: on, state 4") == 0; }, 5000))
        << chip_.control("cmux\n");
}

// A host that frames at once: its first frame (the control channel's SABM)
// leaves the moment the OK of "AT+CMUX=0" has arrived, before the switch
// that follows the OK; the multiplexer still gets it whole and answers UA.
TEST_F(SystemCmux, AFirstFrameSentTheMomentTheOkArrivesIsTheMultiplexers) {
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    ASSERT_TRUE(poll_until([&] {
        return chip_.control("atfwd\n", "modem.ctl").find("name +CMUX\n") != std::string::npos;
    })) << chip_.control("atfwd\n", "modem.ctl");
    Terminal term(chip_.dir() + "/tty/uart1");
    ASSERT_TRUE(term.ok());
    ASSERT_TRUE(term.type("AT+CMUX=0\r"));
    ASSERT_TRUE(term.wait_for("\r\nOK\r\n", 20000, true)) << shown(term.got());
    // SABM on DLCI 0 with P, FCS 0x1C; the answer is UA with F (FCS 0xD7).
    ASSERT_TRUE(term.type(std::string("\xF9\x03\x3F\x01\x1C\xF9", 6)));
    const std::string ua("\xF9\x03\x73\x01\xD7\xF9", 6);
    EXPECT_TRUE(term.wait_for(ua, 20000, true)) << shown(term.got()) << chip_.control("cmux\n");
    const std::string state = chip_.control("cmux\n");
    EXPECT_EQ(state.find("cmux: on, state 4"), 0u) << state;
    EXPECT_NE(state.find("frames in 1 "), std::string::npos) << state;
    EXPECT_NE(state.find("malformed 0, dropped 0"), std::string::npos) << state;
}

// A multiplexer daemon of Linux hosts as a new user would run it on the
// port. Before "AT+CMUX=" it sends "AT", "ATZ", "ATE0" (each after a
// Ctrl-Z) and "AT+CFUN=0", which this processor answers OK without a
// restart.
TEST_F(SystemCmux, Gsm0710muxdMultiplexesUart1AndClosesItDown) {
    if (access("/usr/sbin/gsm0710muxd", X_OK) != 0) GTEST_SKIP() << "gsm0710muxd is not installed (scripts/setup)";
    ASSERT_EQ(system_test::dial_up_on_uart1(chip_), kAssigned);
    ASSERT_TRUE(poll_until([&] {
        return chip_.control("atfwd\n", "modem.ctl").find("name +CMUX\n") != std::string::npos;
    })) << chip_.control("atfwd\n", "modem.ctl");
    std::string out;
    const int failures =
        run_script(chip_, std::string("python3 ") + GSM0710MUXD_RUN + " " + chip_.dir() + "/tty/uart1 " + chip_.dir() + " 2>&1", out);
    EXPECT_EQ(failures, 0) << out << chip_.control("cmux\n") << chip_.control("at\n", "modem.ctl");
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_NE(out.find("PASS AT on the daemon's channel gets OK"), std::string::npos) << out;
    // The channel it opened first is DLCI 1, the modem's "DATA1".
    const std::string at = chip_.control("at\n", "modem.ctl");
    EXPECT_NE(at.find("DATA1"), std::string::npos) << at;
    EXPECT_EQ(chip_.control("cmux\n").find("cmux: off"), 0u) << chip_.control("cmux\n");
    EXPECT_EQ(chip_.output().find("final step: restart"), std::string::npos) << chip_.output();
}

}  // namespace
