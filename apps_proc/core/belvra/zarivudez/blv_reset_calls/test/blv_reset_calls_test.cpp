// The reset calls over the chip's PMIC model and the shutdown coordination,
// in virtual time: a service registered for the shutdown acknowledges, the
// system's reset or power-off request is replaced by the test's.
#include <gtest/gtest.h>

#include <string>

#include "blv_power.h"
#include "blv_power_debug.h"
#include "blv_power_debug_testing.h"
#include "blv_print.h"
#include "blv_reset.h"
#include "blv_reset_calls.h"
#include "blv_reset_calls_testing.h"
#include "blv_reset_testing.h"
#include "blv_uart_testing.h"
#include "memory_map_testing.h"
#include "pmic_test_chip.h"
#include "sim_chip.h"
#include "sim_kernel.h"
#include "sim_pmic.h"
#include "smem_testing.h"
#include "timer.h"
#include "zv_rtos.h"

namespace {

using testing::ExitedWithCode;

struct Seen {
    bool service_stopped = false;     // the service's shutdown callback ran
    bool ready_at_request = false;    // every service had acknowledged when the reset was asked for
    uint32_t requests = 0;
    uint32_t at_tick = 0;
};
Seen g_seen;

int service_stop(uint32_t) {
    g_seen.service_stopped = true;
    return blv_shutdown_ack(BLV_SHUTDOWN_EVENT_BLV_SMS);
}

// A reset that does not come.
void held_reset() {
    ++g_seen.requests;
    g_seen.ready_at_request = blv_shutdown_status_ready_get() != 0;
    g_seen.at_tick = tx_time_get();
}

// The system monitor's power-off: the system is ready for it at once.
void poweroff_ready() {
    held_reset();
    blv_shutdown_status_ready_notify();
}

template <typename F>
void with_calls(F body) {
    pmic_test::with_pmic([&] {
        // No flash: the boot-loader copies cannot be reached, which the
        // reset goes past. Looking for it reads shared memory, which an
        // earlier test's chip laid out elsewhere.
        smem_test::reset_state();
        kernel_boot_test::memory_map_up(0x81900000);
        blv_reset_testing_forget();
        blv_reset_calls_testing_forget();
        blv_power_debug_testing_forget();
        blv_power_testing_keep_power(true);
        blv_uart_pending_clear();
        g_seen = Seen{};
        blv_debug_level_set(BLV_LOG_KERNEL, 1);
        blv_power_debug_init();
        ASSERT_EQ(blv_shutdown_register(BLV_SHUTDOWN_EVENT_BLV_SMS, service_stop), 0);
        blv_reset_calls_testing_use(held_reset, poweroff_ready);
        body();
        blv_debug_level_set(BLV_LOG_KERNEL, 0);
        blv_reset_calls_testing_forget();
        blv_power_debug_testing_forget();
    });
}

void sleep_until_uptime(uint32_t s) {
    const uint32_t now = uint32_t(get_uptime_secs());
    if (s > now) timer_sleep(s - now, T_SEC, 1);
}

// The lines appear in this order.
::testing::AssertionResult in_order(const std::string &out, std::initializer_list<const char *> lines) {
    size_t at = 0;
    for (const char *line : lines) {
        const size_t found = out.find(line, at);
        if (found == std::string::npos) return ::testing::AssertionFailure() << "missing \"" << line << "\" in\n" << out;
        at = found + 1;
    }
    return ::testing::AssertionSuccess();
}

TEST(BlvResetCalls, TheWatchdogsDeadlineMovesAKickAheadAndAKickWithoutOneGivesZero) {
    with_calls([] {
        EXPECT_EQ(at_WatchdogKick(), 0u);
        EXPECT_EQ(blv_reset_calls_testing_deadline(), 0u);
        sleep_until_uptime(100);
        at_WatchdogStart(60);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S1) + sim_pmic_reg_read(0, SIM_PMIC_WDOG_S2), 60u);
        EXPECT_EQ(blv_reset_calls_testing_deadline(), 160u);
        sleep_until_uptime(130);
        EXPECT_EQ(at_WatchdogKick(), 30u);
        EXPECT_EQ(blv_reset_calls_testing_deadline(), 190u);
        EXPECT_EQ(at_WatchdogKick(), 60u);   // at once: the whole time-out is left
        at_WatchdogKill();
        EXPECT_EQ(blv_reset_calls_testing_deadline(), 0u);
        EXPECT_EQ(blv_reset_calls_testing_timeout(), 0u);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_ENABLE) & 0x80u, 0u);
        EXPECT_EQ(at_WatchdogKick(), 0u);
        timer_sleep(600, T_SEC, 1);   // killed: no reset
        EXPECT_TRUE(in_order(blv_uart_pending_text(), {"[KERNEL] at_WatchdogStart()\n\r", "[KERNEL] at_WatchdogKick()\n\r",
                                                       "[KERNEL] at_WatchdogKill()\n\r"}));
    });
}

// Long-running modules: the deadline is uptime in 64 bits, so a deadline
// past 65,535 s still counts down.
TEST(BlvResetCalls, ADeadlinePastSixteenBitsOfUptimeStillCountsDown) {
    with_calls([] {
        sleep_until_uptime(65530);
        at_WatchdogStart(100);
        EXPECT_EQ(blv_reset_calls_testing_deadline(), 65630u);
        sleep_until_uptime(65560);
        EXPECT_EQ(at_WatchdogKick(), 70u);
        at_WatchdogKill();
    });
}

TEST(BlvResetCalls, AResetStopsTheServicesFirstAndAResetThatDoesNotComeFailsAfterThreeSeconds) {
    with_calls([] {
        const uint32_t before = tx_time_get();
        at_reset();
        EXPECT_EQ(tx_time_get() - g_seen.at_tick, 300u);
        EXPECT_GE(g_seen.at_tick, before);
        EXPECT_EQ(g_seen.requests, 1u);
        EXPECT_TRUE(g_seen.service_stopped);
        EXPECT_TRUE(g_seen.ready_at_request);
        EXPECT_TRUE(in_order(blv_uart_pending_text(),
                             {"[KERNEL] at_reset() - shutdown belvra service\n\r", "sync at non boot\r\n", "Error: zvapi_FTL_Open()",
                              "shutdown ack - BLV_SHUTDOWN_EVENT_BLV_SMS", "blv shutdown done",
                              "[KERNEL] at_reset() - call system reset\n\r", "AT_RESET(SW): FAILED !\n\r"}));
    });
}

TEST(BlvResetCalls, APowerOffStopsTheServicesThenWaitsForTheSystemToBeReady) {
    with_calls([] {
        ASSERT_EQ(blv_shutdown_status_ready_init(), 0);
        at_shutdown();
        EXPECT_EQ(g_seen.requests, 1u);
        EXPECT_TRUE(g_seen.ready_at_request);
        EXPECT_TRUE(in_order(blv_uart_pending_text(),
                             {"[KERNEL] at_shutdown() - shutdown belvra service\n\r", "blv shutdown done",
                              "[KERNEL] at_shutdown() - call system shutdown\n\r", "notify shutdown is ready.",
                              "[KERNEL] at_shutdown() - system_shutdown is ready\n\r"}));
        EXPECT_EQ(std::string(blv_uart_pending_text()).find("FAILED"), std::string::npos);
    });
}

void print_reset_line() { std::fprintf(stderr, "services stopped: %d\n", int(g_seen.service_stopped)); }

TEST(BlvResetCallsDeathTest, TheWatchdogResetStopsTheServicesThenThePmicWatchdogResetsTheChip) {
    EXPECT_EXIT(with_calls([] {
                    sim_chip_set_reset_hook(print_reset_line);
                    at_reset_WD();
                    std::fprintf(stderr, "returned\n");
                }),
                ExitedWithCode(SIM_EXIT_RESET), "services stopped: 1\nchip reset: PMIC watchdog\n");
}

}  // namespace
