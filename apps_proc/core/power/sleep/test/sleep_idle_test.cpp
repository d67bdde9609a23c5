// The sleep cycle as the kernel's idle handler, on the chip's system timer
// and interrupt controller in virtual time: a thread that wakes once a
// second lets the processor collapse between its wake-ups instead of
// taking every tick.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "dalsys.h"
#include "dsr.h"
#include "dsr_testing.h"
#include "intc.h"
#include "kernel_boot.h"
#include "lookup_table_solver.h"
#include "lpr_rpm_sync.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "rcecb.h"
#include "sleep.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sleep_freq.h"
#include "sleep_idle_plugin.h"
#include "sleep_latency.h"
#include "sleep_log.h"
#include "sleep_lpr.h"
#include "sleep_os.h"
#include "sleep_target.h"
#include "sleep_wakeup.h"
#include "sleep_test_graph.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace {

using namespace sleep_fw;

constexpr uint64_t kSecond = 19200000;

// The body runs on a kernel thread of priority 10 with the periodic tick,
// "Idle", the NPA graph and the sleep framework's resources up; the sleep
// cycle is Idle's handler and every mode is enabled.
// By start-up: sleep_init instead of the framework's pieces one by one;
// the body gets no hold-off client (the end of the start-up groups
// releases it).
void with_sleep(const std::function<void(npa_client_handle holdoff)> &body, bool by_start_up = false) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_cpu_reset();
    const dsr_test::Records records;
    zv_test::run_in_kernel([&] {
        zvrt_thread_lists_init();
        zvrt_tls_init();
        kernel_boot_irq_entry_install();
        dalsys();
        dal_device_handle intc = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &intc), DAL_SUCCESS);
        ASSERT_EQ(intc_register_isr(intc, ZVRT_TICK_IRQ, zvrt_tick_isr, nullptr, INTC_FLAGS(0, INTC_TRIGGER_HIGH)),
                  DAL_SUCCESS);
        zvrt_tick_start();
        dsr_init();
        ulog_text::forget_all();
        npa_testing_forget_all();
        npa_init();
        npa_client_handle holdoff = nullptr;
        if (by_start_up) {
            rcecb_init();
            sleep_init();
        } else {
            log_init(4);
            holdoff = sleep_test::framework_up(nullptr, true);
            ASSERT_NE(holdoff, nullptr);
            latency_define();
            sleep_target_register_idle();
        }
        kernel_boot_idle_start();
        body(holdoff);
        zvrt_idle_sleep_handler_register(nullptr);
        sleep_os_set_target(nullptr);
        sleep_target_reset();
        dal_device_detach(intc);
        dal_sys_deinit();
    });
}

TEST(SleepIdle, AOneSecondTimerForAMinuteCollapsesTheProcessorBetweenItsWakeUps) {
    with_sleep([](npa_client_handle holdoff) {
        npa_issue_scalar_request_unconditional(holdoff, 0);
        ASSERT_EQ(idle_handler_state(), kIdleSleep);
        zvrt_thread_sleep_ticks(100);   // the first cycle learns the frequency
        const SleepOsCounts before = sleep_os_counts();
        const sim_cpu_low_power_stats down_before = sim_cpu_low_power_get(2);
        const uint32_t tick_irqs = sim_irq_taken(ZVRT_TICK_IRQ);
        const uint32_t ticks = tx_time_get();
        const uint64_t start = sim_cpu_counter_read();
        for (int i = 0; i < 60; ++i) zvrt_thread_sleep_ticks(100);
        const uint64_t spent = sim_cpu_counter_read() - start;
        const SleepOsCounts after = sleep_os_counts();
        EXPECT_EQ(tx_time_get() - ticks, 6000u);
        EXPECT_GE(spent, 60 * kSecond);
        EXPECT_LE(after.collapses - before.collapses, 61u);
        EXPECT_GE(after.collapses - before.collapses, 60u);
        // At least 99 % of the minute collapsed.
        EXPECT_GE((after.collapsed_ticks - before.collapsed_ticks) * 100, spent * 99);
        EXPECT_EQ(after.last_reason, 3u);   // woken by the timer
        // The processor's own count: collapses without retention, and the
        // time it spent in them.
        const sim_cpu_low_power_stats down = sim_cpu_low_power_get(2);
        EXPECT_EQ(down.entries - down_before.entries, after.collapses - before.collapses);
        EXPECT_GE((down.counts - down_before.counts) * 100, spent * 99);
        // The timer's interrupt came at most once a wake-up, not once a
        // tick (a wake-up's catch-up re-arms it before it is taken).
        EXPECT_LE(sim_irq_taken(ZVRT_TICK_IRQ) - tick_irqs, 61u);
    });
}

TEST(SleepIdle, UntilTheStartUpHoldOffIsReleasedNothingSleeps) {
    with_sleep([](npa_client_handle) {
        EXPECT_EQ(idle_handler_state(), kIdleNoSleep);
        zvrt_thread_sleep_ticks(100);
        const SleepOsCounts c = sleep_os_counts();
        EXPECT_EQ(c.cycles + c.swfi + c.collapses, 0u);
    });
}

TEST(SleepIdle, ALatencyRestrictionOf100MicrosecondsLimitsIdleToWaitingForInterrupts) {
    with_sleep([](npa_client_handle holdoff) {
        npa_issue_scalar_request_unconditional(holdoff, 0);
        npa_client_handle usec = npa_create_sync_client("/core/cpu/latency/usec", "Test", NPA_CLIENT_REQUIRED);
        ASSERT_NE(usec, nullptr);
        npa_issue_scalar_request(usec, 100);
        EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
        bool told = false;
        for (const std::string &l : ulog_text::lines("Sleep Requests"))
            told |= l.rfind("Requesting idle plugin (reason: latency restriction changed) (plugin: SWFI only)", 0) == 0;
        EXPECT_TRUE(told);
        for (int i = 0; i < 3; ++i) zvrt_thread_sleep_ticks(100);
        EXPECT_EQ(sleep_os_counts().collapses, 0u);
        EXPECT_GE(sleep_os_counts().swfi, 3u);
        npa_complete_request(usec);
        EXPECT_EQ(idle_handler_state(), kIdleSleep);
    });
}

TEST(SleepIdle, StartUpHoldsSleepOffUntilItsGroupsAreDoneAndThenTheProcessorCollapses) {
    with_sleep(
        [](npa_client_handle) {
            EXPECT_TRUE(ulog_text::has("Sleep Debug", "Sleep solver set (name: Lookup Table)"));
            EXPECT_EQ(idle_handler_state(), kIdleNoSleep);
            zvrt_thread_sleep_ticks(100);
            EXPECT_EQ(sleep_os_counts().cycles + sleep_os_counts().collapses, 0u);
            // The rails registered theirs on their first request, the power
            // processor's handshake through its own client.
            for (const char *name : {"cpu_vdd", "vdd_dig", "rpm"}) EXPECT_TRUE(lpr_find(name)->registered) << name;
            ASSERT_NE(rcecb_signal_by_name("initgroups"), nullptr);
            EXPECT_EQ(idle_handler_state(), kIdleSleep);
            zvrt_thread_sleep_ticks(100);   // the first cycle learns the frequency
            for (int i = 0; i < 10; ++i) zvrt_thread_sleep_ticks(100);
            const SleepOsCounts c = sleep_os_counts();
            EXPECT_GE(c.collapses, 10u);
            EXPECT_EQ(c.last_reason, 3u);
            // With no crystal-oscillator mode registered, the CPU rail's
            // collapse alone is the mode.
            EXPECT_GE(lpr_find("cpu_vdd")->modes[0].enter_count, 10u);
            EXPECT_EQ(lpr_find("rpm")->modes[0].enter_count, 0u);
            // What apps.ctl sleep shows.
            char text[2048];
            const uint32_t len = sleep_report(text, sizeof text);
            const std::string report(text, len);
            EXPECT_NE(report.find("mode cpu_vdd.pc_no_ret entered " +
                                  std::to_string(lpr_find("cpu_vdd")->modes[0].enter_count) + " time "),
                      std::string::npos)
                << report;
            EXPECT_NE(report.find("mode cxo.shutdown entered 0 time 0 (not registered)\n"), std::string::npos) << report;
            EXPECT_NE(report.find("last wake-up Timer at 0x"), std::string::npos) << report;
            EXPECT_NE(report.find("idle plugin 0 (Default)\nclient \""), std::string::npos) << report;
            EXPECT_NE(report.find("client \"SleepOsLatencyClient\" type 0x10 request 3296\n"), std::string::npos)
                << report;
            // Cut to fit, and terminated.
            char small[16];
            EXPECT_EQ(sleep_report(small, sizeof small), 15u);
            EXPECT_EQ(small[15], '\0');
            // Wake-up deadlines: the earliest still ahead is the state.
            npa_client_handle soon = npa_create_sync_client("/core/cpu/wakeup", "Soon", NPA_CLIENT_REQUIRED);
            npa_client_handle later = npa_create_sync_client("/core/cpu/wakeup", "Later", NPA_CLIENT_IMPULSE);
            ASSERT_NE(soon, nullptr);
            ASSERT_NE(later, nullptr);
            npa_query_type q{};
            ASSERT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(q.data.value, 0xFFFFFFFFu);   // none
            npa_issue_scalar_request(later, 5000);
            npa_issue_scalar_request(soon, 10);
            ASSERT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(q.data.value, 10u);
            zvrt_thread_sleep_ticks(1);   // 10 ms: 327 slow clocks, past the first
            ASSERT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(q.data.value, 0u);   // due
            npa_issue_scalar_request(later, 4000);
            ASSERT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(q.data.value, 4000u);   // the passed one dropped
            npa_complete_request(later);
            ASSERT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryDeadline, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(q.data.value, 0xFFFFFFFFu);
            EXPECT_EQ(npa_query_by_name("/core/cpu/wakeup", kWakeupQueryHardDuration, &q), NPA_QUERY_SUCCESS);
            EXPECT_EQ(npa_query_by_name("/core/cpu/wakeup", 4098, &q), NPA_QUERY_UNSUPPORTED_QUERY_ID);
            npa_destroy_client(soon);
            npa_destroy_client(later);
            // A vote keeping the CPU rail up leaves only waits for interrupts.
            npa_client_handle rail = npa_create_sync_client("/core/cpu/vdd", "Test", NPA_CLIENT_REQUIRED);
            ASSERT_NE(rail, nullptr);
            npa_issue_scalar_request(rail, 1);
            EXPECT_EQ(idle_handler_state(), kIdleSwfiOnly);
            npa_complete_request(rail);
            EXPECT_EQ(idle_handler_state(), kIdleSleep);
        },
        true);
}

}  // namespace
