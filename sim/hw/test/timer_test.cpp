/*
 * Drives the timer model through its registers in virtual time and checks the counter, the
 * compares, the status bits and the interrupt lines. In the interrupt tests a handler stores the
 * clock in g_fired, switches its compare off and puts g_timer_sem, which wakes the waiting test
 * thread. Those tests clear g_fired before they start, since it is shared. The register test
 * attaches no handler and looks at the controller's pending bit instead.
 */
#include "hw_io.h"
#include "sim_chip.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t T = SIM_SYSTIMER_BASE;

uint64_t counter(uint32_t base) {
    // Widening the high word before the shift keeps its bits: high 1 and low 5 give 0x100000005.
    uint32_t lo = in_dword(base + SIM_TIMER_CNTPCT_LO);
    uint32_t hi = in_dword(base + SIM_TIMER_CNTPCT_HI);
    return uint64_t(hi) << 32 | lo;
}

// The kernel tick's way: compare high word first, then low, then enable.
void arm(uint64_t at) {
    // On a re-arm on_tick has already switched the compare off, so a half-written value is not
    // live before the enable.
    out_dword(T + SIM_TIMER_CNTP_CVAL_HI, uint32_t(at >> 32));
    out_dword(T + SIM_TIMER_CNTP_CVAL_LO, uint32_t(at));
    out_dword(T + SIM_TIMER_CNTP_CTL, SIM_TIMER_CTL_ENABLE);
}

std::vector<uint64_t> g_fired;
TX_SEMAPHORE g_timer_sem;

void on_tick(uint32_t) {
    g_fired.push_back(sim_clock_now());
    // The id is attached as a level, so the line must be low before irqtest::entry() unmasks it,
    // or the interrupt would be taken again.
    out_dword(T + SIM_TIMER_CNTP_CTL, 0);  // disable the compare: the line drops
    tx_semaphore_put(&g_timer_sem);
}

TEST(SystemTimer, CompareTenMillisecondsAheadInterruptsAfterTenMilliseconds) {
    g_fired.clear();
    irqtest::run([] {
        irqtest::setup_chip();
        irqtest::attach(SIM_SYSTIMER_IRQ, on_tick);
        tx_semaphore_create(&g_timer_sem, "tick", 0);
        uint64_t start = counter(T);
        // 192,000 counts in 10 ms means a counter of 19.2 MHz.
        arm(start + 192000);
        // The wait is bounded, so a missing interrupt fails the test and does not hang it.
        ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_timer_sem, 100));
        ASSERT_EQ(1u, g_fired.size());
        EXPECT_EQ(start + 192000, g_fired[0]);
        // Re-armed from the last compare, ticks stay exactly 10 ms apart.
        for (int i = 2; i <= 4; ++i) {
            // Each compare is a multiple counted from start, not from the time of waking, so
            // delays cannot add up: i = 2 gives start + 384000.
            arm(start + 192000ull * i);
            ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_timer_sem, 100));
        }
        EXPECT_EQ((std::vector<uint64_t>{start + 192000, start + 384000, start + 576000,
                                         start + 768000}),
                  g_fired);
        tx_semaphore_delete(&g_timer_sem);
    });
}

TEST(SystemTimer, RegistersReportCounterStatusAndCountDown) {
    irqtest::run([] {
        irqtest::setup_chip();
        EXPECT_EQ(SIM_TIMER_FREQ, in_dword(T + SIM_TIMER_CNTFRQ));
        uint64_t now = counter(T);
        // The two are equal because reading the counter registers takes no virtual time.
        EXPECT_EQ(now, sim_clock_now());
        out_dword(T + SIM_TIMER_CNTP_TVAL, 5000);  // compare = now + 5000
        EXPECT_EQ(now + 5000, uint64_t(in_dword(T + SIM_TIMER_CNTP_CVAL_HI)) << 32 |
                                  in_dword(T + SIM_TIMER_CNTP_CVAL_LO));
        out_dword(T + SIM_TIMER_CNTP_CTL, SIM_TIMER_CTL_ENABLE | SIM_TIMER_CTL_IMASK);
        EXPECT_EQ(SIM_TIMER_CTL_ENABLE | SIM_TIMER_CTL_IMASK, in_dword(T + SIM_TIMER_CNTP_CTL));
        sim_clock_consume(3000);
        // 5000 counts ahead less 3000 consumed leaves 2000. The next 3000 pass the compare by
        // 1000, and the register then reads as a negative number in 32 bits.
        EXPECT_EQ(2000u, in_dword(T + SIM_TIMER_CNTP_TVAL));
        sim_clock_consume(3000);
        // Reached: the status shows it, the mask keeps the line low.
        EXPECT_EQ(SIM_TIMER_CTL_ENABLE | SIM_TIMER_CTL_IMASK | SIM_TIMER_CTL_ISTATUS,
                  in_dword(T + SIM_TIMER_CNTP_CTL));
        EXPECT_EQ(uint32_t(-1000), in_dword(T + SIM_TIMER_CNTP_TVAL));
        EXPECT_FALSE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        // Unmasking a reached compare raises the line at once; disabling drops it.
        out_dword(T + SIM_TIMER_CNTP_CTL, SIM_TIMER_CTL_ENABLE);
        EXPECT_TRUE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        out_dword(T + SIM_TIMER_CNTP_CTL, 0);
        EXPECT_FALSE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        EXPECT_EQ(0u, in_dword(T + SIM_TIMER_CNTP_CTL));
        // Moving an armed compare later drops a raised line until then.
        out_dword(T + SIM_TIMER_CNTP_CTL, SIM_TIMER_CTL_ENABLE);
        // The compare still lies 1000 counts in the past, so enabling it is enough to raise the
        // line.
        EXPECT_TRUE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        // The value counts from the current time, so this puts the compare 1000 counts ahead
        // again.
        out_dword(T + SIM_TIMER_CNTP_TVAL, 1000);
        EXPECT_FALSE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        sim_clock_consume(1000);
        EXPECT_TRUE(irqtest::gicd_test(GICD_ISPENDR, SIM_SYSTIMER_IRQ));
        out_dword(T + SIM_TIMER_CNTP_CTL, 0);
    });
}

void on_timetick(uint32_t) {
    g_fired.push_back(sim_clock_now());
    out_dword(SIM_TIMETICK_BASE + SIM_TIMER_CNTV_CTL, 0);
    tx_semaphore_put(&g_timer_sem);
}

TEST(SystemTimer, TimeTickFrameUsesItsVirtualCompare) {
    g_fired.clear();
    irqtest::run([] {
        irqtest::setup_chip();
        irqtest::attach(SIM_TIMETICK_IRQ, on_timetick);
        tx_semaphore_create(&g_timer_sem, "tick", 0);
        EXPECT_EQ(SIM_TIMER_FREQ, in_dword(SIM_TIMETICK_CTL_BASE));
        out_dword(SIM_TIMETICK_CTL_BASE + 0x40, 63);
        EXPECT_EQ(63u, in_dword(SIM_TIMETICK_CTL_BASE + 0x40));
        const uint32_t F = SIM_TIMETICK_BASE;
        uint64_t now = uint64_t(in_dword(F + SIM_TIMER_CNTVCT_HI)) << 32 | in_dword(F + SIM_TIMER_CNTVCT_LO);
        // The halves go in the opposite order to arm(), which is fine because the virtual compare
        // is enabled only further down.
        out_dword(F + SIM_TIMER_CNTV_CVAL_LO, uint32_t(now + 19200));
        out_dword(F + SIM_TIMER_CNTV_CVAL_HI, uint32_t((now + 19200) >> 32));
        // The physical compare of this frame has no line: arming it does nothing.
        out_dword(F + SIM_TIMER_CNTP_TVAL, 1);
        // This compare is due after 1 count and the virtual one after 19,200 (1 ms), so if it
        // shared the line, g_fired would hold an earlier time.
        out_dword(F + SIM_TIMER_CNTP_CTL, SIM_TIMER_CTL_ENABLE);
        out_dword(F + SIM_TIMER_CNTV_CTL, SIM_TIMER_CTL_ENABLE);
        ASSERT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_timer_sem, 100));
        EXPECT_EQ((std::vector<uint64_t>{now + 19200}), g_fired);
        tx_semaphore_delete(&g_timer_sem);
    });
}

}  // namespace
