// The AT command centre against the modem's AT processor on "DATA11", over
// the serial ports on G-Link, in virtual time.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "blv_atc.h"
#include "blv_atc_testing.h"
#include "blv_loop.h"
#include "blv_loop_testing.h"
#include "blv_print.h"
#include "blv_uart_testing.h"
#include "glink_sio_test_chip.h"
#include "modem_at.h"
#include "sim_kernel.h"

namespace {

using namespace glink_sio_test;

// Runs the real centre against a simulated modem and checks both the text callers get and how long
// they wait, on the simulated clock. Every test that needs the centre passes its body to
// run_centre, which builds the chip and modem, starts the centre, lets the profile command through
// and tears everything down in order. Inside a body, request sends one command, while g_at changes
// how the modem behaves and shows what it received. The alarms, the modem and the kept messages
// are globals, so each has to be emptied before the next test.
std::unique_ptr<modem_at::AtModem> g_at;

// The modem's later answers on the chip's clock.
struct Alarm {
    // Its ctx points back at this Alarm, so the object has to stay at one address while armed; the
    // list therefore holds pointers, which survive its growth.
    sim_alarm alarm{};
    std::function<void()> fn;
};
std::mutex g_alarms_mu;
std::vector<std::unique_ptr<Alarm>> g_alarms;

void later_on_chip_clock(uint32_t ms, std::function<void()> fn) {
    auto a = std::make_unique<Alarm>();
    a->fn = std::move(fn);
    a->alarm.fire = [](sim_alarm *, void *ctx) { static_cast<Alarm *>(ctx)->fn(); };
    a->alarm.ctx = a.get();
    // Taken before the move below empties a.
    Alarm *raw = a.get();
    {
        std::lock_guard<std::mutex> g(g_alarms_mu);
        g_alarms.push_back(std::move(a));
    }
    // Armed after the lock is released and the list owns the alarm, so fn finds it alive however
    // soon it fires.
    sim_alarm_arm(&raw->alarm, sim_clock_now() + uint64_t(ms) * kMs);
}

std::vector<std::string> modem_log() { return g_at->commands().log(); }

double seconds_since(uint64_t t0) { return double(sim_clock_now() - t0) / (1000.0 * kMs); }

// The chip with the centre started and its profile command through.
void run_centre(const std::function<void()> &body) {
    Options o;
    o.modem = [](modem_glink::GlinkFar &far) {
        g_at = std::make_unique<modem_at::AtModem>(far);
        g_at->commands().set_later(later_on_chip_clock);
    };
    run(o, [&](Env &) {
        // Has to come before the start: a started flag left by the last test would make
        // atc_center_start return 0 without creating a thread on this chip.
        blv_atc_testing_forget();
        blv_uart_pending_clear();
        ASSERT_EQ(atc_center_start(), 0);
        // The profile command is the first the modem sees, so a non-empty log means that the
        // thread has opened its stream and sent it.
        ASSERT_TRUE(wait_until([] { return !modem_log().empty(); }, 5000)) << g_at->describe();
        EXPECT_EQ(modem_log()[0], "at$zvprfmod=PID:1,PDPTYPE:\"IPV4V6\",OVRRIDEHOPDP:\"IPV4V6\"");
        wait_ms(200);   // its answer, which no one waits for
        body();
        {
            // Alarms are cancelled first, since their functions may use the modem; then the modem
            // goes, and only then are the alarm objects freed.
            std::lock_guard<std::mutex> g(g_alarms_mu);
            for (auto &a : g_alarms) sim_alarm_cancel(&a->alarm);
        }
        g_at.reset();
        std::lock_guard<std::mutex> g(g_alarms_mu);
        g_alarms.clear();
    });
}

std::string request(const std::string &command, size_t size = 512) {
    // Filled with a non-zero byte, so that a missing terminator shows up as 0xEE bytes in the
    // returned text.
    std::string answer(size, '\xEE');
    EXPECT_EQ(atc_request(command.c_str(), answer.data(), uint32_t(size)), 0);
    return answer.substr(0, answer.find('\0'));
}

const std::string kIdentification =
    "Manufacturer: ZV\r\nModel: ZV-MODEM-SIM\r\nRevision: ZV.MPSS.HOST\r\n\r\nOK\r\n";

TEST(BlvAtc, AnEchoedAnswerReachesTheCallerWithoutTheEchoAndItsLineEnds) {
    run_centre([] {
        EXPECT_EQ(request("AT+CGMI"), "ZV\r\n\r\nOK\r\n");
        EXPECT_EQ(request("ati"), kIdentification);
        EXPECT_EQ(request("AT+CFUN=1"), "OK\r\n");
        EXPECT_EQ(request("ATX"), "ERROR\r\n");
        // Cut to the caller's buffer, terminated.
        EXPECT_EQ(request("AT+CGMI", 4), "ZV\r");
        const std::vector<std::string> log = modem_log();
        EXPECT_EQ(log.back(), "AT+CGMI");
    });
}

TEST(BlvAtc, AnAnswerInManyPacketsReachesTheCallerWhole) {
    run_centre([] {
        // With three bytes a packet the final result can straddle two of them, so it is found only
        // in the gathered text.
        g_at->set_packet_max(3);
        EXPECT_EQ(request("ATI"), kIdentification);
    });
}

// A long answer in one-byte packets while the centre is held off reading
// (its polls sleep 400 ms): every byte arrives in order, nothing is dropped
// on the modem's side, and what passes the answer buffer is cut, not
// written past it.
TEST(BlvAtc, ALongAnswerInOneBytePacketsArrivesWholeAndInOrder) {
    run_centre([] {
        std::string line;
        // Builds "A0B1C2...", 240 pairs in all. Letters repeat every 26 pairs and digits every 10,
        // so the pattern recurs only after 260 characters and a lost or swapped byte shows.
        for (int i = 0; line.size() < 480; ++i) line += char('A' + i % 26) + std::to_string(i % 10);
        line.resize(480);
        g_at->commands().add_deferred("+ZVLONG", [line](const std::string &, modem_at::Forwarder::Done done) {
            done("\r\n" + line + "\r\n", true);
        });
        g_at->set_packet_max(1);
        // Just fits: 12 bytes of echo and line ends, 480 of text and 8 up to the end of "OK\r\n"
        // make 500 of the 511 the centre keeps.
        EXPECT_EQ(request("AT+ZVLONG"), line + "\r\n\r\nOK\r\n");
        const std::string d = g_at->describe();
        const size_t at = d.find("channel \"DATA11\"");
        ASSERT_NE(at, std::string::npos) << d;
        EXPECT_NE(d.find("held 0 dropped 0", at), std::string::npos) << d;
        // Longer than the 511 bytes the centre keeps: cut there, and the
        // final result is not seen, so the command's budget runs out.
        g_at->commands().add_deferred("+ZVLONGER", [line](const std::string &, modem_at::Forwarder::Done done) {
            done("\r\n" + line + line + "\r\n", true);
        });
        g_at->set_packet_max(0);
        const std::string cut = request("AT+ZVLONGER");
        // The echo and its line ends take 14 of the 511 bytes before they are stripped, which
        // leaves 497 characters of the 960.
        EXPECT_EQ(cut, (line + line).substr(0, 511 - std::string("AT+ZVLONGER\r\r\n").size()));
    });
}

TEST(BlvAtc, TheOperatorSearchIsWaitedForAndItsListReturned) {
    run_centre([] {
        // Far beyond the ordinary 2 s and still within the search's 40 s, so a pass proves that
        // the longer budget was chosen, here for a command in capitals.
        g_at->commands().set_cops_delay_ms(30000);
        const uint64_t t0 = sim_clock_now();
        const std::string answer = request("AT+COPS=?");
        const double waited = seconds_since(t0);
        EXPECT_GE(waited, 30.0);
        // The answer is noticed at the next 400 ms poll, hence the second of slack.
        EXPECT_LT(waited, 31.0);
        // rfind from position 0 tests for a prefix.
        EXPECT_EQ(answer.rfind("+COPS: (2,\"ZV SIM NET\"", 0), 0u) << answer;
        EXPECT_EQ(answer.substr(answer.size() - 6), "\r\nOK\r\n");
    });
}

TEST(BlvAtc, ASilentModemGivesAnEmptyAnswerAfterTheCommandsBudget) {
    run_centre([] {
        g_at->set_silent(true);
        uint64_t t0 = sim_clock_now();
        EXPECT_EQ(request("AT+COPS=?"), "");
        double waited = seconds_since(t0);
        // 100 polls of 400 ms; the upper bound leaves room for the ticks around them.
        EXPECT_GE(waited, 40.0);
        EXPECT_LT(waited, 41.0);
        t0 = sim_clock_now();
        EXPECT_EQ(request("AT"), "");
        waited = seconds_since(t0);
        // 5 polls of 400 ms, plus what is left of the 100 ms pause after the previous command.
        EXPECT_GE(waited, 2.0);
        EXPECT_LT(waited, 3.0);
        g_at->set_silent(false);
        EXPECT_EQ(request("AT+CGMI"), "ZV\r\n\r\nOK\r\n");
    });
}

TEST(BlvAtc, ALongCommandIsSentCutTo63Characters) {
    run_centre([] {
        const std::string command = "AT+CGMI=" + std::string(56, '1');
        // 8 characters and 56 digits: one more than the centre sends.
        ASSERT_EQ(command.size(), 64u);
        // The bare "ERROR" also shows that the echo was matched against the cut command, not the
        // one passed in.
        EXPECT_EQ(request(command), "ERROR\r\n");
        EXPECT_EQ(modem_log().back(), command.substr(0, 63));
    });
}

TEST(BlvAtc, ACmeErrorEndsTheWaitAtOnce) {
    run_centre([] {
        // Keeps the modem's own completion back, so the "+CME ERROR" line is the only thing that
        // can end the wait.
        modem_at::Forwarder::Done held;
        g_at->commands().add_deferred("+CPIN", [&held](const std::string &, modem_at::Forwarder::Done done) {
            held = std::move(done);
            g_at->send("DATA11", "\r\n+CME ERROR: 10\r\n");
        });
        const uint64_t t0 = sim_clock_now();
        EXPECT_EQ(request("AT+CPIN?"), "+CME ERROR: 10\r\n");
        // Less than the 2 s that an unrecognised result would take.
        EXPECT_LT(seconds_since(t0), 1.0);
        ASSERT_TRUE(held);
        // Completes the command while held, which the handler captured by reference, still exists.
        held("", false);
    });
}

// Two callers at once: each gets the answer to its own command.
struct Caller {
    TX_THREAD thread;
    uint8_t stack[4096];
    const char *command;
    char answer[128];
    // Volatile because the test's thread polls it while the caller's thread sets it; it is set
    // only after answer is filled.
    volatile bool done;
};

Caller g_callers[2];

// index is the thread's entry input, 0 or 1 as given to tx_thread_create.
void caller_entry(uint32_t index) {
    Caller *c = &g_callers[index];
    atc_request(c->command, c->answer, sizeof c->answer);
    c->done = true;
}

TEST(BlvAtc, TwoCallersAtOnceEachGetTheirOwnAnswer) {
    run_centre([] {
        Caller &a = g_callers[0], &b = g_callers[1];
        // Clears done and the answers, so that nothing from an earlier run can satisfy the wait.
        a = {};
        b = {};
        a.command = "AT+CGMM";
        b.command = "AT+CGMR";
        ASSERT_EQ(tx_thread_create(&a.thread, "atc caller a", caller_entry, 0, a.stack,
                                   sizeof a.stack, 160, 160, 0, 1), 0u);
        ASSERT_EQ(tx_thread_create(&b.thread, "atc caller b", caller_entry, 1, b.stack,
                                   sizeof b.stack, 160, 160, 0, 1), 0u);
        ASSERT_TRUE(wait_until([&] { return a.done && b.done; }, 10000));
        EXPECT_STREQ(a.answer, "ZV-MODEM-SIM\r\n\r\nOK\r\n");
        EXPECT_STREQ(b.answer, "ZV.MPSS.HOST\r\n\r\nOK\r\n");
        // A thread must be completed or terminated before ThreadX lets it be deleted.
        tx_thread_terminate(&a.thread);
        tx_thread_terminate(&b.thread);
        tx_thread_delete(&a.thread);
        tx_thread_delete(&b.thread);
    });
}

TEST(BlvAtc, BeforeTheCentreStartsARequestFailsWithAnEmptyAnswer) {
    // Leaves the centre unstarted and without an exchange function, so the request reaches the
    // check that refuses it.
    blv_atc_testing_forget();
    char answer[8] = "x";
    EXPECT_EQ(atc_request("AT", answer, sizeof answer), -1);
    EXPECT_STREQ(answer, "");
}

// The module call's answer reaches the customer module only as a message.
std::mutex g_msg_mu;
std::vector<std::pair<uint32_t, std::string>> g_msgs;
// Copies by length and not up to the first zero, so the terminator is kept and can be checked.
void keep_message(blv_msg_id id, void *payload, uint32_t length) {
    std::lock_guard<std::mutex> g(g_msg_mu);
    g_msgs.emplace_back(id, std::string(static_cast<const char *>(payload), length));
}

TEST(BlvAtc, AVirtualCommandsAnswerIsPostedWithItsTerminator) {
    blv_loop_testing_forget();
    run_centre([] {
        ASSERT_EQ(blv_loop_init(), 0);
        blv_loop_msg_callback_register(keep_message);
        // Its lines show while the "modem" switch is on, and only then.
        EXPECT_EQ(at_VirtualATCmd(""), -1);
        // The call still failed, but the log switch is off, so its line must be missing.
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("the cmd or length is invalid"), std::string::npos);
        blv_debug_level_set(BLV_LOG_MODEM, 1);
        EXPECT_EQ(at_VirtualATCmd(nullptr), -1);
        EXPECT_EQ(at_VirtualATCmd(""), -1);
        EXPECT_NE(std::string(blv_uart_pending_text()).find("the cmd or length is invalid"), std::string::npos);
        ASSERT_EQ(at_VirtualATCmd("AT+CGMI"), 0);
        // at_VirtualATCmd only queues the message; the callback gets it later.
        ASSERT_TRUE(wait_until(
            [] {
                std::lock_guard<std::mutex> g(g_msg_mu);
                return !g_msgs.empty();
            },
            5000));
        std::lock_guard<std::mutex> g(g_msg_mu);
        EXPECT_EQ(g_msgs[0].first, OEM_VIRTUAL_AT_RSP_MSG);
        // 10 characters and the terminator, 11 bytes in all.
        EXPECT_EQ(g_msgs[0].second, std::string("ZV\r\n\r\nOK\r\n") + std::string(1, 0));
        EXPECT_NE(std::string(blv_uart_pending_text()).find("get at_VirtualATCmd request, cmd: AT+CGMI"), std::string::npos);
        // Switched off again so that later tests start without these lines.
        blv_debug_level_set(BLV_LOG_MODEM, 0);
    });
    blv_loop_testing_forget();
    g_msgs.clear();
}

}  // namespace
