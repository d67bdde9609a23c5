// The serial roads to the modem's AT processor, as a maker tries them: a
// terminal on tty/uart1 (after the dial-up service is given the UART) and
// on tty/usb-modem. Pipelined commands all get their answers; with the
// modem echoing what it gets, blocks come back byte-exact, also when the
// host stops reading for a while (flow control holds the sender); random
// lines (plain and "+M2M" commands) leave the road answering at once and
// the chip never resets. Every drop counter on the way (the modem's, its
// G-Link side's, the UART model's, the simulated USB host's) stays at 0.
//
// ZV_SERIAL_ROADS_LINES sets the abuse campaign's line count (2000 by
// default), ZV_SERIAL_ROADS_SEED its seed, and ZV_SERIAL_ROADS_LOOP_MB the
// largest loopback block in MB (4 by default; 1 on the USB port).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "at_terminal.h"
#include "chip_runner.h"
#include "host_files.h"

namespace {

using system_test::ChipRunner;
using system_test::kBootBoundMs;
using system_test::kStartUpEnd;
using system_test::exchange;
using system_test::kStopBoundMs;
using system_test::open_raw;
using system_test::poll_until;
using system_test::shown;
using system_test::Terminal;

enum class Road { Uart1, UsbModem };

std::string road_name(Road r) { return r == Road::Uart1 ? "uart1" : "usb-modem"; }

// Bytes for the loopback: every value but none of the modem's "+++" runs
// (the escape detector watches for them), seeded.
std::string block(size_t n, uint32_t seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (char &c : s) {
        c = char(gen());
        if (c == '+') c = '-';
    }
    return s;
}

class SerialRoads : public ::testing::TestWithParam<Road> {
protected:
    // Whether the launcher shows the F3 messages (the diagnostic function
    // then carries them all the time).
    virtual bool messages() const { return true; }
    void SetUp() override {
        chip_.set_messages(messages());
        ASSERT_TRUE(chip_.start(("zv_roads_" + road_name(GetParam())).c_str()));
        // Without the message view the launcher's own line tells it.
        ASSERT_TRUE(chip_.wait_for(messages() ? kStartUpEnd : "apps_image: start-up ended", kBootBoundMs))
            << chip_.output();
        if (GetParam() == Road::Uart1) {
            ASSERT_EQ(system_test::dial_up_on_uart1(chip_), "rdm_assign_port status 0 (done)\nok\n");
        } else {
            ASSERT_TRUE(poll_until([&] {
                return chip_.control("usb\n").find("function modem interface 2 tty/usb-modem") != std::string::npos;
            })) << chip_.control("usb\n");
        }
        term_ = std::make_unique<Terminal>(chip_.dir() + "/tty/" + road_name(GetParam()));
        ASSERT_TRUE(term_->ok());
        // The road is up once AT answers (on USB the host raises DTR once
        // it saw the open; the modem's channel follows).
        ASSERT_TRUE(poll_until([&] {
            term_->take();
            return term_->type("AT\r") && term_->wait_for("\r\nOK\r\n", 1000);
        })) << shown(term_->got()) << tail();
        term_->settle(200);
        term_->take();
    }
    void TearDown() override {
        term_.reset();
        EXPECT_NE(chip_.stop(kStopBoundMs), -1) << chip_.output();
    }

    std::string tail() const {
        const std::string &o = chip_.output();
        return o.substr(o.size() > 3000 ? o.size() - 3000 : 0);
    }
    std::string counters() const {
        return chip_.control("at\n", "modem.ctl") + chip_.control("uart 1\n") + chip_.control("usb counters\n");
    }
    // Every drop counter on the way reads 0.
    void expect_nothing_dropped() const {
        const std::string at = chip_.control("at\n", "modem.ctl");
        EXPECT_NE(at.find("channel \"DS\""), std::string::npos) << at;
        EXPECT_EQ(at.find("dropped 1"), std::string::npos) << at;
        for (char d = '2'; d <= '9'; ++d)
            EXPECT_EQ(at.find(std::string("dropped ") + d), std::string::npos) << at;
        const std::string uart = chip_.control("uart 1\n");
        EXPECT_NE(uart.find(", dropped 0\n"), std::string::npos) << uart;
        const std::string usb = chip_.control("usb counters\n");
        EXPECT_NE(usb.find(" dropped 0\n"), std::string::npos) << usb;
    }
    int errors() const { return int(system_test::count(chip_.output(), " ERROR ss=")); }

    struct LoopCase {
        size_t bytes;
        bool pause;   // the host stops reading for 3 s a third of the way
    };
    // With the modem echoing what reaches "DS", each block comes back
    // byte-exact; then every drop counter reads 0.
    void loop_back(const std::vector<LoopCase> &cases, uint32_t seed) {
        ASSERT_EQ(chip_.control("at loopback DS on\n", "modem.ctl"), "ok\n");
        const int fd = open_raw(chip_.dir() + "/tty/" + road_name(GetParam()));
        ASSERT_GE(fd, 0);
        for (const LoopCase &c : cases) {
            const std::string out = block(c.bytes, seed++);
            const int64_t start = system_test::now_ms();
            const std::string got = exchange(fd, out, out.size(), c.pause ? out.size() / 3 : SIZE_MAX, 3000);
            RecordProperty(std::to_string(c.bytes) + (c.pause ? "_paused_ms" : "_ms"),
                           int(system_test::now_ms() - start));
            EXPECT_EQ(got.size(), out.size()) << c.bytes << " bytes, pause " << c.pause << "\n" << counters() << tail();
            EXPECT_TRUE(got == out) << "first difference at "
                                    << std::mismatch(got.begin(), got.end(), out.begin()).first - got.begin();
        }
        close(fd);
        ASSERT_EQ(chip_.control("at loopback DS off\n", "modem.ctl"), "ok\n");
        expect_nothing_dropped();
    }

    ChipRunner chip_;
    std::unique_ptr<Terminal> term_;
};

TEST_P(SerialRoads, OneHundredSixtyPipelinedCommandsGetOneHundredSixtyAnswers) {
    constexpr int kCommands = 160;
    std::string at;
    for (int i = 0; i < kCommands; ++i) at += "AT\r";
    ASSERT_TRUE(term_->type(at));
    term_->wait_for(std::string("AT\r\r\nOK\r\n"), 30000);
    ASSERT_TRUE(poll_until([&] {
        term_->settle(100);
        return system_test::count(term_->got(), "\r\nOK\r\n") >= size_t(kCommands);
    })) << system_test::count(term_->got(), "\r\nOK\r\n") << " answers\n" << counters() << tail();
    term_->settle(300);
    std::string want;
    for (int i = 0; i < kCommands; ++i) want += "AT\r\r\nOK\r\n";
    EXPECT_EQ(term_->take(), want);

    std::string ati;
    for (int i = 0; i < kCommands; ++i) ati += "ATI\r";
    ASSERT_TRUE(term_->type(ati));
    ASSERT_TRUE(poll_until([&] {
        term_->settle(100);
        return system_test::count(term_->got(), "\r\nOK\r\n") >= size_t(kCommands);
    })) << system_test::count(term_->got(), "\r\nOK\r\n") << " answers\n" << counters() << tail();
    term_->settle(300);
    const std::string got = term_->take();
    EXPECT_EQ(system_test::count(got, "Manufacturer: "), size_t(kCommands));
    EXPECT_EQ(system_test::count(got, "Revision: "), size_t(kCommands));
    EXPECT_EQ(system_test::count(got, "\r\nOK\r\n"), size_t(kCommands));
    expect_nothing_dropped();
}

TEST_P(SerialRoads, TheModemsLoopbackReturnsBlocksByteExactAlsoWhenTheHostPausesReading) {
    // Megabytes, so that every buffer on the way fills and the hold-off of
    // each reaches the host's writes. ZV_SERIAL_ROADS_LOOP_MB sets a larger
    // block, paused too (4 MB on the UART by default; the USB port's
    // simulated host takes about 30 KB/s, so its 4 MB are for a run by hand).
    std::vector<LoopCase> cases = {{16 * 1024, false}, {48 * 1024, true}, {1 << 20, false}, {1 << 20, true}};
    const long mb = system_test::env_number("ZV_SERIAL_ROADS_LOOP_MB", GetParam() == Road::Uart1 ? 4 : 1);
    if (mb > 1) cases.push_back({size_t(mb) << 20, true});
    loop_back(cases, 1);
}

// The main UART at 4 Mbit/s (the bridge's "+IPR"): the host is slower than
// the line, and a pause holds back more at once.
TEST_P(SerialRoads, TheModemsLoopbackReturnsBlocksByteExactAtFourMegabitsPerSecond) {
    if (GetParam() != Road::Uart1) GTEST_SKIP() << "a UART's rate";
    ASSERT_TRUE(poll_until([&] {
        return chip_.control("atfwd\n", "modem.ctl").find("name +IPR\n") != std::string::npos;
    })) << chip_.control("atfwd\n", "modem.ctl");
    ASSERT_TRUE(term_->type("AT+IPR=4000000\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n", 5000)) << shown(term_->got());
    ASSERT_TRUE(poll_until([&] { return chip_.control("uart 1\n").find("uart1: 4000000 bit/s") == 0; }, 5000))
        << chip_.control("uart 1\n");
    term_->settle(200);
    term_->take();
    const size_t big = size_t(std::max(1l, system_test::env_number("ZV_SERIAL_ROADS_LOOP_MB", 4))) << 20;
    loop_back({{1 << 20, false}, {1 << 20, true}, {big, false}}, 11);
}

// A "+M2M" command line of the LwM2M client's AT layer with random
// arguments: forwarded to the image, which answers (mostly ERROR).
std::string m2m_line(std::mt19937_64 &gen) {
    static const char *const kNames[] = {"INIT", "DEINIT", "CREATEOBJ", "DELETEOBJ", "GETDEFATTR", "SETLIFETIME",
                                         "GETLIFETIME", "WAKEUP", "EVENT", "GET", "SET", "SUBSCRIBE",
                                         "SETMSGDATA", "SENDMSG", "REQ", "IDMAPCFG", "STOP", "NOSUCH"};
    static const char *const kOps[] = {"", "?", "=?", "="};
    std::string line = std::string("AT+M2M") + kNames[gen() % std::size(kNames)] + kOps[gen() % std::size(kOps)];
    if (line.back() != '=') return line;
    switch (gen() % 4) {
    case 0: line += std::to_string(int(gen() % 2000) - 100); break;
    case 1: line += "\"/" + std::to_string(gen() % 70000) + "/" + std::to_string(gen() % 9) + "\"," + std::to_string(gen() % 9); break;
    case 2: line += "\"" + std::string(1 + gen() % 4096, char('a' + gen() % 26)) + "\""; break;
    default:
        for (int k = int(gen() % 300); k >= 0; --k) {
            const char c = char(gen());
            line.push_back(c == '\r' || c == '\n' ? ',' : c);
        }
        break;
    }
    return line;
}

// Valid commands, "+M2M" commands with 4 KB arguments, long lines, NUL and
// 0xFF, CR and LF variants and bursts the host does not wait on; then the
// chip has not reset (no reset reason, one boot), AT answers within 100 ms
// and the log holds fewer than 50 ERROR lines (a command refused from the
// host is not an error of the module).
TEST_P(SerialRoads, RandomLinesLeaveTheRoadAnsweringAndTheLogQuiet) {
    const uint64_t lines = uint64_t(system_test::env_number("ZV_SERIAL_ROADS_LINES", 2000));
    const uint64_t seed = uint64_t(system_test::env_number("ZV_SERIAL_ROADS_SEED", 65));
    std::mt19937_64 gen(seed);
    const int errors_before = errors();
    const std::string reset_reason = chip_.dir() + "/reset_reason";
    const bool had_reason = access(reset_reason.c_str(), F_OK) == 0;
    ASSERT_TRUE(poll_until([&] {
        return chip_.control("atfwd\n", "modem.ctl").find("name +M2MINIT\n") != std::string::npos;
    })) << chip_.control("atfwd\n", "modem.ctl");
    const int fd = open_raw(chip_.dir() + "/tty/" + road_name(GetParam()));
    ASSERT_GE(fd, 0);
    static const char *const kValid[] = {"AT", "ATI", "ATE0", "ATE1", "AT+CGMI", "AT+CGMM", "ATV1", "AT+NOSUCH"};
    static const char *const kEnds[] = {"\r", "\n", "\r\n", "\n\r", ""};
    std::string burst;
    const int64_t start = system_test::now_ms();
    for (uint64_t i = 0; i < lines; ++i) {
        std::string line;
        switch (gen() % 7) {
        case 0:
        case 1: line = kValid[gen() % std::size(kValid)]; break;
        case 2: line = "AT" + std::string(4096, char('A' + gen() % 26)); break;
        case 3:
            for (int k = int(gen() % 64); k >= 0; --k) line.push_back(gen() % 2 ? '\0' : char(0xFF));
            break;
        case 4:
        case 5: line = m2m_line(gen); break;
        default:
            for (int k = int(gen() % 200); k >= 0; --k) {
                char c = char(gen());
                line.push_back(c == '+' ? '-' : c);
            }
            break;
        }
        line += kEnds[gen() % std::size(kEnds)];
        burst += line;
        // Bursts without reads now and then; otherwise what comes is read.
        if (gen() % 8 == 0) continue;
        exchange(fd, burst, SIZE_MAX, SIZE_MAX, 0, 20);
        burst.clear();
    }
    exchange(fd, burst + "\r", SIZE_MAX, SIZE_MAX, 0, 2000);
    close(fd);
    RecordProperty("flood_ms", int(system_test::now_ms() - start));
    term_->settle(500);
    term_->take();
    ASSERT_TRUE(term_->type("ATE1\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n", 20000)) << shown(term_->got()) << counters() << tail();
    term_->settle(500);
    term_->take();
    const int64_t answer_start = system_test::now_ms();
    ASSERT_TRUE(term_->type("AT\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n", 5000)) << shown(term_->got()) << counters() << tail();
    EXPECT_LE(system_test::now_ms() - answer_start, 100);
    EXPECT_EQ(chip_.output().find("chip reset"), std::string::npos) << tail();
    EXPECT_EQ(access(reset_reason.c_str(), F_OK) == 0, had_reason) << system_test::slurp(reset_reason) << tail();
    EXPECT_EQ(system_test::count(chip_.output(), "zv_launch: apps_image started"), 1u) << tail();
    EXPECT_NE(chip_.control("at\n", "modem.ctl").find("channel \"DS\""), std::string::npos);
    RecordProperty("error_lines", errors() - errors_before);
    EXPECT_LT(errors() - errors_before, 50) << tail();
    expect_nothing_dropped();
}

// The PC suspends the idle bus by itself (a plain run: no message view
// keeps the diagnostic function busy). Bytes a program writes while the bus
// sleeps resume it first; an answer the modem gives while it sleeps brings
// it back by the device's remote wake-up; blocks through the loopback, the
// host pausing its reading in one of them, come back byte-exact, and every
// drop counter stays 0.
class UsbAutosuspend : public SerialRoads {
protected:
    bool messages() const override { return false; }
    bool bus_suspended() const {
        return chip_.control("usb\n").find("autosuspend 300 ms (bus suspended)\n") != std::string::npos;
    }
    // "usb counters": autosuspends, remote wake-ups, resumes for host data.
    std::array<unsigned, 3> power_counters() const {
        const std::string c = chip_.control("usb counters\n");
        std::array<unsigned, 3> n{};
        const size_t at = c.find("autosuspends ");
        if (at != std::string::npos)
            sscanf(c.c_str() + at, "autosuspends %u remote wake-ups %u host resumes %u", &n[0], &n[1], &n[2]);
        return n;
    }
};

TEST_P(UsbAutosuspend, TheIdleBusSuspendsBetweenBurstsAndEveryByteComesThroughBothWays) {
    ASSERT_EQ(chip_.control("usb autosuspend 300\n"), "autosuspend 300 ms\nok\n");
    // An answer the modem gives two seconds later, on a bus suspended meanwhile.
    ASSERT_EQ(chip_.control("at delay cops 2\n", "modem.ctl"), "ok\n");
    ASSERT_TRUE(poll_until([&] { return bus_suspended(); })) << chip_.control("usb\n");
    const std::array<unsigned, 3> before = power_counters();
    ASSERT_TRUE(term_->type("AT+COPS=?\r"));
    ASSERT_TRUE(term_->wait_for("\r\nOK\r\n", 20000)) << shown(term_->got()) << counters() << tail();
    EXPECT_EQ(term_->take(), "AT+COPS=?\r\r\n+COPS: (2,\"ZV SIM NET\",\"ZVSIM\",\"00101\",7),"
                             "(1,\"ZV OTHER\",\"ZVOTH\",\"00102\",9),,(0,1,2,3,4),(0,1,2)\r\n\r\nOK\r\n");
    const std::array<unsigned, 3> after = power_counters();
    EXPECT_GT(after[2], before[2]) << chip_.control("usb counters\n");   // the command resumed it
    EXPECT_GT(after[0], before[0]) << chip_.control("usb counters\n");   // suspended while the modem searched
    EXPECT_GT(after[1], before[1]) << chip_.control("usb counters\n") << chip_.control("usb log\n");

    ASSERT_EQ(chip_.control("at loopback DS on\n", "modem.ctl"), "ok\n");
    const int fd = open_raw(chip_.dir() + "/tty/usb-modem");
    ASSERT_GE(fd, 0);
    struct Case {
        size_t bytes;
        bool pause;
    } cases[] = {{16 * 1024, false}, {48 * 1024, true}, {4 * 1024, false}};
    uint32_t seed = 7;
    for (const Case &c : cases) {
        ASSERT_TRUE(poll_until([&] { return bus_suspended(); })) << chip_.control("usb\n");
        const unsigned resumes = power_counters()[2];
        const std::string out = block(c.bytes, seed++);
        const std::string got = exchange(fd, out, out.size(), c.pause ? out.size() / 3 : SIZE_MAX, 3000);
        EXPECT_EQ(got.size(), out.size()) << c.bytes << " bytes, pause " << c.pause << "\n" << counters() << tail();
        EXPECT_TRUE(got == out) << "first difference at "
                                << std::mismatch(got.begin(), got.end(), out.begin()).first - got.begin();
        EXPECT_GT(power_counters()[2], resumes) << chip_.control("usb counters\n");
    }
    close(fd);
    ASSERT_EQ(chip_.control("at loopback DS off\n", "modem.ctl"), "ok\n");
    expect_nothing_dropped();
    // By hand: a suspend stays (no wake-up armed) until the resume.
    ASSERT_EQ(chip_.control("usb suspend\n"), "ok\n");
    EXPECT_NE(chip_.control("usb\n").find("configuration 1 (suspended)\nvendor"), std::string::npos)
        << chip_.control("usb\n");
    ASSERT_EQ(chip_.control("usb resume\n"), "ok\n");
    EXPECT_NE(chip_.control("usb\n").find("configuration 1\nvendor"), std::string::npos) << chip_.control("usb\n");
    EXPECT_EQ(chip_.control("usb autosuspend off\n"), "autosuspend off\nok\n");
    for (const char *bad : {"usb autosuspend 0\n", "usb autosuspend -5\n", "usb autosuspend 2s\n",
                            "usb autosuspend 3600001\n", "usb autosuspend 99999999999\n"})
        EXPECT_NE(chip_.control(bad).find("usage: usb autosuspend MS|off"), std::string::npos) << bad;
    EXPECT_EQ(chip_.control("usb autosuspend\n"), "autosuspend off\nok\n");
}

INSTANTIATE_TEST_SUITE_P(Usb, UsbAutosuspend, ::testing::Values(Road::UsbModem),
                         [](const ::testing::TestParamInfo<Road> &) { return std::string("UsbModem"); });

INSTANTIATE_TEST_SUITE_P(Ports, SerialRoads, ::testing::Values(Road::Uart1, Road::UsbModem),
                         [](const ::testing::TestParamInfo<Road> &i) {
                             return i.param == Road::Uart1 ? std::string("Uart1") : std::string("UsbModem");
                         });

}  // namespace
