// Tickless idle, power collapse and the interrupt entry, on the chip's
// system timer and interrupt controller.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "boot_internal.h"
#include "dalsys.h"
#include "hw_io.h"
#include "intc.h"
#include "kernel_boot.h"
#include "sim_chip.h"
#include "sim_cpu.h"
#include "sim_kernel.h"
#include "zv_kernel_test.h"

namespace {

using kernel_boot::g_boot;
using testing::ExitedWithCode;

constexpr uint32_t kTimer = 0x0B025000;
constexpr uint32_t kTick = 192000;

// The body runs on a kernel thread of priority 10 with the OS layer, the
// interrupt entry, the driver framework, the periodic tick and "Idle" up.
void with_tick(std::function<void()> body) {
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_cpu_reset();
    zv_test::run_in_kernel([&] {
        zvrt_thread_lists_init();
        zvrt_tls_init();
        kernel_boot_irq_entry_install();
        dalsys();
        // The tick on the interrupt controller, as the image's start-up
        // record does it.
        dal_device_handle intc = nullptr;
        ASSERT_EQ(dal_device_attach(DAL_DEVICE_ID_INTERRUPT_CONTROLLER, &intc), DAL_SUCCESS);
        ASSERT_EQ(intc_register_isr(intc, ZVRT_TICK_IRQ, zvrt_tick_isr, nullptr,
                                    INTC_FLAGS(0, INTC_TRIGGER_HIGH)),
                  DAL_SUCCESS);
        zvrt_tick_start();
        zvrt_thread_attr attr;
        zvrt_thread_attr_init(&attr);
        zvrt_thread_attr_set_name(&attr, "Idle");
        zvrt_thread_attr_set_priority(&attr, 255);
        zvrt_thread_attr_set_stack_size(&attr, 2048);
        zvrt_thread_create(&g_boot.idle, &attr, kernel_boot::zvrt_idle_main, nullptr);
        body();
        zvrt_idle_sleep_handler_register(nullptr);
        dal_device_detach(intc);
        dal_sys_deinit();
    });
}

struct Sleep {
    uint32_t counts;      // time the core sleeps
    uint32_t budget;      // what the handler was given
    uint32_t advanced;    // kernel ticks credited on waking
    uint32_t carried;     // remainder kept
    uint32_t compare_lo;  // the tick compare after waking, relative to the wake-up
    uint32_t compare_on;
    uint32_t compare_on_entry;
};
std::vector<Sleep> g_sleeps;
size_t g_next;

// Sleeps as scripted, from a tick boundary, then wakes as the sleep code
// would; once the script is done, sleeps until the next interrupt.
uint32_t scripted_sleep(uint32_t budget, uint32_t) {
    if (g_next >= g_sleeps.size()) {
        sim_cpu_wfi();
        zvrt_idle_wakeup_update();
        return 0;
    }
    Sleep &s = g_sleeps[g_next++];
    s.budget = budget;
    s.compare_on_entry = in_dword(kTimer + 0x2C) & 1u;
    g_boot.carried = 0;
    const uint32_t before = tx_time_get();
    sim_clock_consume(s.counts);
    const uint64_t wake = kernel_boot::counter_read();
    zvrt_idle_wakeup_update();
    s.advanced = tx_time_get() - before;
    s.carried = g_boot.carried;
    s.compare_lo = in_dword(kTimer + 0x20) - uint32_t(wake);
    s.compare_on = in_dword(kTimer + 0x2C) & 1u;
    return 0;
}

TEST(IdleTest, TicklessSleepCreditsWholeTicksAndCarriesTheRest) {
    g_sleeps = {{480000}, {100000}, {3 * kTick}};
    g_next = 0;
    with_tick([] {
        zvrt_idle_sleep_handler_register(scripted_sleep);
        zvrt_thread_sleep_ticks(50);   // the next expiry Idle sees
    });
    ASSERT_EQ(g_next, 3u);
    // 2.5 ticks: two ticks credited, half a tick kept for the next sleep.
    EXPECT_EQ(g_sleeps[0].budget, 50 * kTick);
    EXPECT_EQ(g_sleeps[0].advanced, 2u);
    EXPECT_EQ(g_sleeps[0].carried, 96000u);
    // Under a tick: nothing credited, all of it kept, the tick re-armed.
    EXPECT_EQ(g_sleeps[1].budget, 48 * kTick);
    EXPECT_EQ(g_sleeps[1].advanced, 0u);
    EXPECT_EQ(g_sleeps[1].carried, 100000u);
    // Exactly three ticks: three credited, nothing kept.
    EXPECT_EQ(g_sleeps[2].advanced, 3u);
    EXPECT_EQ(g_sleeps[2].carried, 0u);
    for (const Sleep &s : g_sleeps) {
        EXPECT_EQ(s.compare_on_entry, 1u);
        EXPECT_EQ(s.compare_lo, kTick);
        EXPECT_EQ(s.compare_on, 1u);
    }
}

zvrt_signal g_wake;
uint32_t g_budget_seen;
uint32_t g_compare_seen;

TEST(IdleTest, WithNoTimerDueTheBudgetIsAllOnesAndTheTickStops) {
    g_budget_seen = 0;
    with_tick([] {
        zvrt_signal_init_default(&g_wake);
        zvrt_idle_sleep_handler_register([](uint32_t budget, uint32_t) -> uint32_t {
            g_budget_seen = budget;
            g_compare_seen = in_dword(kTimer + 0x2C) & 1u;
            zvrt_idle_wakeup_update();
            zvrt_signal_set(&g_wake, 1);   // what an interrupt would do
            return 0;
        });
        zvrt_signal_wait(&g_wake, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
    });
    EXPECT_EQ(g_budget_seen, 0xFFFFFFFFu);
    EXPECT_EQ(g_compare_seen, 0u);
}

TEST(IdleTest, WithoutASleepHandlerIdleWaitsForTheTick) {
    uint32_t slept = 0;
    with_tick([&] {
        const uint32_t before = tx_time_get();
        zvrt_thread_sleep_ticks(7);
        slept = tx_time_get() - before;
    });
    EXPECT_EQ(slept, 7u);
}

TEST(IdleDeathTest, WakeUpUpdateOffIdleIsFatal) {
    EXPECT_EXIT(with_tick([] { zvrt_idle_wakeup_update(); }), ExitedWithCode(SIM_EXIT_RESET),
                "zvrt_system:205:Error Fatal");
}

std::vector<uint32_t> g_smc;

TEST(IdleTest, PowerCollapseAndWarmBoot) {
    g_smc.clear();
    with_tick([] {
        sim_cpu_set_smc_handler([](uint32_t regs[6]) {
            g_smc.insert(g_smc.end(), regs, regs + 3);
            regs[0] = 0;
        });
        const uint32_t warm = g_boot.warm_boot_count;
        EXPECT_EQ(zvrt_power_collapse(3, 0), ZVRT_EINVALID);
        EXPECT_EQ(g_boot.warm_boot_count, warm);
        EXPECT_TRUE(g_smc.empty());

        sim_cpu_records_clear();
        EXPECT_EQ(zvrt_power_collapse(0, 0), 0);   // the next tick ends the wait
        sim_cpu_record rec{};
        ASSERT_EQ(sim_cpu_record_count(), 2u);
        sim_cpu_record_get(1, &rec);
        EXPECT_EQ(rec.kind, uint32_t(SIM_REC_WFI));

        EXPECT_EQ(zvrt_power_collapse(1, 0), 0);
        EXPECT_EQ(zvrt_power_collapse(2, 1), 0);
        EXPECT_EQ(g_boot.warm_boot_count, warm + 2);
        EXPECT_EQ(g_boot.warm_boot_pending, 0u);
        EXPECT_EQ(g_boot.collapse_retains_l2, 0u);
        // The warm path turns the MMU on again.
        EXPECT_EQ(sim_cpu_read_sysreg(SIM_SYSREG_SCTLR) & 1u, 1u);
        EXPECT_EQ(sim_cpu_read_sysreg(SIM_SYSREG_DACR), 0x55555555u);
        sim_cpu_set_smc_handler(nullptr);
    });
    const uint32_t resume = ZVRT_MEM_CODE_BASE + 0x20;
    const std::vector<uint32_t> expected = {
        0x84000001, 0x40000004, resume, 0x4001000, 0xDEADBEEF, 0,   // mode 1
        0x84000001, 0x40000008, resume, 0x4001000, 0xDEADBEEF, 0,   // mode 2, deeper
    };
    EXPECT_EQ(g_smc, expected);
}

std::vector<uint32_t> g_dispatched;
uint32_t g_enabled_inside;
uint32_t g_answer;

TEST(IdleTest, TheInterruptEntryMasksTheLineWhileItsHandlerRuns) {
    g_dispatched.clear();
    ASSERT_EQ(sim_chip_init(nullptr), 0);
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL,
        [](void *) {
            kernel_boot_irq_entry_install();
            out_dword(SIM_GICD_BASE + GICD_CTLR, 1);
            out_dword(SIM_GICC_BASE + GICC_CTLR, 1);
            out_dword(SIM_GICC_BASE + GICC_PMR, 0xFF);
            const uint32_t id = 100, bit = 1u << (id % 32), en = SIM_GICD_BASE + GICD_ISENABLER + 4 * (id / 32);
            out_byte(SIM_GICD_BASE + GICD_ITARGETSR + id, 1);
            out_byte(SIM_GICD_BASE + GICD_IPRIORITYR + id, 0xA0);
            out_dword(SIM_GICD_BASE + GICD_ICFGR + 4 * (id / 16), 2u << (2 * (id % 16)));   // edge
            out_dword(en, bit);

            g_answer = 0;
            zvrt_irq_dispatcher_register([](uint32_t irq) -> uint32_t {
                g_dispatched.push_back(irq);
                g_enabled_inside = in_dword(SIM_GICD_BASE + GICD_ISENABLER + 4 * (irq / 32));
                return g_answer;
            });
            sim_irq_pulse(id);
            tx_thread_relinquish();
            EXPECT_EQ(g_dispatched, std::vector<uint32_t>{id});
            EXPECT_EQ(g_enabled_inside & bit, 0u);
            EXPECT_EQ(in_dword(en) & bit, bit);
            EXPECT_EQ(in_dword(SIM_GICC_BASE + GICC_RPR), 0xFFu);   // ended

            // A dispatcher that serves nothing keeps the line disabled: it is
            // ended, and not enabled again.
            g_answer = 1;
            sim_irq_pulse(id);
            tx_thread_relinquish();
            EXPECT_EQ(g_dispatched.size(), 2u);
            EXPECT_EQ(in_dword(SIM_GICC_BASE + GICC_RPR), 0xFFu);
            EXPECT_EQ(in_dword(en) & bit, 0u);
            out_dword(en, bit);

            // With no dispatcher it is acknowledged and dropped.
            zvrt_irq_dispatcher_register(nullptr);
            sim_irq_pulse(id);
            tx_thread_relinquish();
            EXPECT_EQ(g_dispatched.size(), 2u);
            EXPECT_EQ(in_dword(SIM_GICC_BASE + GICC_RPR), 0xFFu);
            EXPECT_EQ(in_dword(en) & bit, bit);
        },
        nullptr, 10);
}

}  // namespace
