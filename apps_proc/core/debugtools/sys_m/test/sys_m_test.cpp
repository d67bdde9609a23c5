// The system monitor on a fresh chip in virtual time: its tasks started as
// the start-up table has them, the message framework over the router, and
// the modem's subsystem control (the real far side, in this process).
//
// Each case runs in a child process (a death test): the monitor's state,
// like the chip's, lives once per boot, and a restart ends the process the
// way the chip does. A case that does not reset the chip ends with status 0
// when all its checks held.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <vector>
#include <cstdio>
#include <functional>
#include <string>

#include "rpm_testing.h"
#include "npa_testing.h"
#include "rcecb.h"
#include "rcevt.h"
#include "rcinit_testing.h"
#include "sim_chip.h"
#include "smp2p.h"
#include "ssctl_far.h"
#include "sys_m.h"
#include "sys_m_internal.h"
#include "timer.h"
#include "zvmi_service_ids.h"
#include "zvmi_ssctl_v02.h"
#include "sys_m_test_chip.h"

namespace {

using namespace sys_m_test;

// When "ssr:shutdown" came, in virtual counts.
std::atomic<uint64_t> g_answered{0}, g_shutdown{0};
std::atomic<size_t> g_modem_commands{0};
void note_shutdown() {
    g_shutdown = sim_clock_now();
    fprintf(stderr, "ssr:shutdown %llu ms after the answer\n",
            (unsigned long long)((g_shutdown - g_answered) / kCountsPerMs));
}

// At the reset: the termination groups the start-up framework ran, in order.
void print_termination() {
    for (const std::string &line : rcinit_test::g_lines)
        if (line.find("terminate end group") != std::string::npos) fprintf(stderr, "%s\n", line.c_str());
}

TEST(SysMDeathTest, TwoRestartsSendOne0x20AndASilentModemIsWaitedFor9500msThenTheChipRestarts) {
    EXPECT_EXIT(with_monitor([](Monitor &m) {
                    m.modem.set_silent(true);
                    m.modem.set_observer([](uint16_t msg) {
                        if (msg == ZVMI_SSCTL_RESTART) g_answered = sim_clock_now();
                    });
                    rcecb_register_by_name("ssr:shutdown", note_shutdown);
                    sim_chip_set_reset_hook([] {
                        print_termination();
                        fprintf(stderr, "modem got %zu command(s)\n", g_modem_commands.load());
                    });
                    sys_m_request_restart();
                    sys_m_request_restart();
                    for (;;) {
                        g_modem_commands = m.modem.commands().size();
                        sleep_ms(100);
                    }
                }),
                ::testing::ExitedWithCode(SIM_EXIT_RESET),
                "ssr:shutdown 9500 ms after the answer\n"
                ".*terminate end group 7.*group 6.*group 5.*group 4.*group 3.*group 2.*group 1.*group 0"
                ".*modem got 1 command.*chip reset: PS_HOLD");
}

// Asked to restart, the modem first lets out what the image handed it (its
// data path's uplink) and only then reports that it shut down: an answer
// the image wrote just before the restart still reaches its server.
TEST(SysMDeathTest, TheModemLetsOutWhatItWasHandedBeforeItReportsItsShutdown) {
    EXPECT_EXIT(with_monitor([](Monitor &m) {
                    static std::atomic<int> runs{0};
                    static std::atomic<bool> shut_down_then{false};
                    m.modem.set_before_shutdown([&m] {
                        ++runs;
                        shut_down_then = (m.modem.state() & modem_ssctl::kBitShutDown) != 0;
                    });
                    sim_chip_set_reset_hook([] {
                        fprintf(stderr, "work before the shutdown: %d run(s), bit 7 %s\n", runs.load(),
                                shut_down_then ? "already up" : "not yet up");
                    });
                    sys_m_request_restart();
                    for (;;) sleep_ms(100);
                }),
                ::testing::ExitedWithCode(SIM_EXIT_RESET),
                "work before the shutdown: 1 run\\(s\\), bit 7 not yet up\n.*chip reset: PS_HOLD");
}

TEST(SysMDeathTest, HibernationOfAtMost9500msIsRefusedAndLongerShutsDownAndAsksThePowerProcessor) {
    EXPECT_EXIT(checked([](Monitor &m) {
                    EXPECT_EQ(sys_m_hibernation(9500), 1);
                    EXPECT_TRUE(m.modem.commands().empty());
                    static std::atomic<int> returned{-1};
                    rcecb_register_by_name("ssr:shutdown", [] { ++g_modem_commands; });
                    zvrt_test::spawn("hibernating", 100, [](void *) { returned = sys_m_hibernation(9501); }, nullptr);
                    ASSERT_TRUE(wait_until([] { return rpm_testing_post_count() != 0; }, 20000));
                    // The modem was asked to shut down, the shutdown events ran, and
                    // the power processor got the wake-up time under "time".
                    EXPECT_EQ(m.modem.commands(), std::vector<uint16_t>{ZVMI_SSCTL_SHUTDOWN});
                    EXPECT_EQ(g_modem_commands.load(), 1u);
                    rpm_testing_post post{};
                    ASSERT_EQ(rpm_testing_post_get(0, &post), 0);
                    EXPECT_EQ(post.resource_type, uint32_t('m' | 'i' << 8 | 's' << 16 | 'c' << 24));
                    ASSERT_EQ(post.length, 16u);
                    EXPECT_EQ(std::string(reinterpret_cast<const char *>(post.bytes), 4), "time");
                    EXPECT_EQ(post.bytes[4], 8u);
                    uint64_t wake = 0;
                    memcpy(&wake, post.bytes + 8, sizeof wake);
                    // 9,501 ms of 19.2 MHz counts from about now.
                    const uint64_t now = sim_clock_now();
                    EXPECT_GT(wake, now);
                    EXPECT_LE(wake, now + 9501 * kCountsPerMs);
                    EXPECT_GE(wake + 100 * kCountsPerMs, now + 9501 * kCountsPerMs);
                    sleep_ms(1000);
                    EXPECT_EQ(returned.load(), -1);   // the caller stays blocked
                }),
                ::testing::ExitedWithCode(0), "");
}

// With a shutdown delay the final step comes from the delay timer; a
// hibernation the power processor does not carry out leaves the monitor
// waiting for good, and the image's timers must go on meanwhile.
TEST(SysMDeathTest, AHibernationAfterTheShutdownDelayThatNeverComesLeavesTheImagesTimersRunning) {
    EXPECT_EXIT(checked([](Monitor &) {
                    sys_m::lock();
                    sys_m::g.shutdown_delay_s = 1;
                    sys_m::unlock();
                    zvrt_test::spawn("hibernating", 100, [](void *) { sys_m_hibernation(9501); }, nullptr);
                    ASSERT_TRUE(wait_until([] { return rpm_testing_post_count() != 0; }, 20000));
                    // The power processor got the command and did nothing.
                    static std::atomic<int> fired{0};
                    static timer_client t;
                    ASSERT_EQ(timer_def(&t, nullptr, TIMER_FUNC1_CB_TYPE,
                                        reinterpret_cast<void *>(+[](timer_cb_data_type) { ++fired; }), 0),
                              TE_SUCCESS);
                    ASSERT_EQ(timer_set(&t, 100, 100, T_MSEC), TE_SUCCESS);
                    sleep_ms(1000);
                    EXPECT_GE(fired.load(), 5);
                    timer_clr(&t, T_MSEC);
                }),
                ::testing::ExitedWithCode(0), "");
}

// The modem's requests of this processor's service.
TEST(SysMDeathTest, TheModemGetsTheReasonBufferAndItsAfterPowerUpEventReachesTheMonitor) {
    EXPECT_EXIT(checked([](Monitor &m) {
                    strcpy(sys_m_failure_reason_buffer(), "ssr:return:RDX-MPSS:test reason");
                    auto rsp = ask(m, ZVMI_SSCTL_GET_FAILURE_REASON);
                    ASSERT_TRUE(rsp.has_value());
                    uint16_t result = 9, error = 9;
                    ASSERT_TRUE(rsp->result(&result, &error));
                    EXPECT_EQ(result, 0u);
                    const modem_svc::Tlv *reason = rsp->tlv(ZVMI_SSCTL_TLV_FAILURE_REASON);
                    ASSERT_NE(reason, nullptr);
                    EXPECT_EQ(std::string(reason->value.begin(), reason->value.end()),
                              std::string("\x1f") + "ssr:return:RDX-MPSS:test reason");

                    const std::string name = "modem";
                    rsp = ask(m, ZVMI_SSCTL_SUBSYS_EVENT,
                              Tlvs()
                                  .str(ZVMI_SSCTL_TLV_SUBSYS_NAME, std::string(1, char(name.size())) + name)
                                  .u32(ZVMI_SSCTL_TLV_EVENT, ZVMI_SSCTL_EVENT_AFTER_POWERUP));
                    ASSERT_TRUE(rsp.has_value());
                    ASSERT_TRUE(rsp->result(&result, &error));
                    EXPECT_EQ(result, 0u);
                    const auto ind = indication(m, ZVMI_SSCTL_SUBSYS_EVENT);
                    ASSERT_TRUE(ind.has_value());
                    EXPECT_EQ(ind->header.length, 0u);
                    // The monitor passed the notification on: to the modem, and
                    // as the local event of that name.
                    EXPECT_EQ(m.modem.commands(), std::vector<uint16_t>{ZVMI_SSCTL_SUBSYS_EVENT});
                    EXPECT_EQ(rcevt_get_count_by_name("ssr:modem:after_powerup"), 1u);
                }),
                ::testing::ExitedWithCode(0), "");
}

TEST(SysMDeathTest, ACommandToAPeerStillBusyWithTheLastIsNotSent) {
    EXPECT_EXIT(checked([](Monitor &m) {
                    m.modem.set_silent(true);   // answers, never indicates: the peer stays busy
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_HIBERNATE, nullptr),
                              SSCTL_CMD_OK);
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_HIBERNATE, nullptr),
                              SSCTL_CMD_BUSY);
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_GET_FAILURE_REASON, nullptr),
                              SSCTL_CMD_FAILED);
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_SUBSYS_EVENT, nullptr),
                              SSCTL_CMD_FAILED);
                    EXPECT_EQ(m.modem.commands().size(), 1u);
                    // Nine seconds without an indication free the peer.
                    sleep_ms(9100);
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_HIBERNATE, nullptr),
                              SSCTL_CMD_OK);
                    EXPECT_EQ(m.modem.commands().size(), 2u);
                }),
                ::testing::ExitedWithCode(0), "");
}

// The indication is acted on by its own id: a client first opened for a
// shutdown still ends the hibernation wait on a later 0x24.
TEST(SysMDeathTest, AHibernationIndicationActsWhicheverCommandOpenedTheClient) {
    EXPECT_EXIT(checked([](Monitor &m) {
                    static std::atomic<int> notified{0};
                    rcecb_register_by_name("system:hibernation", [] { ++notified; });
                    sys_m_request_modem_shutdown();   // its shutdown bit is absorbed
                    ASSERT_TRUE(wait_until([&] { return m.modem.state() & modem_ssctl::kBitShutDown; }, 1000));
                    sleep_ms(100);
                    EXPECT_EQ(rcevt_get_count_by_name("ssr:shutdown"), 0u);
                    EXPECT_EQ(zvmi_ssctl_v02_client_send_cmd(SSCTL_PEER_MODEM, ZVMI_SSCTL_HIBERNATE, nullptr),
                              SSCTL_CMD_OK);
                    ASSERT_TRUE(wait_until([] { return rpm_testing_post_count() != 0; }, 1000));
                    EXPECT_EQ(notified.load(), 1);
                    EXPECT_EQ(m.modem.commands(),
                              (std::vector<uint16_t>{ZVMI_SSCTL_SHUTDOWN, ZVMI_SSCTL_HIBERNATE}));
                }),
                ::testing::ExitedWithCode(0), "");
}

}  // namespace
