#include "hw_io.h"
#include "sim_chip.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using irqtest::gicd_bit;
using irqtest::gicd_test;

uint32_t iar() { return in_dword(SIM_GICC_BASE + GICC_IAR); }
void eoi(uint32_t v) { out_dword(SIM_GICC_BASE + GICC_EOIR, v); }
uint32_t hppir() { return in_dword(SIM_GICC_BASE + GICC_HPPIR); }
uint32_t rpr() { return in_dword(SIM_GICC_BASE + GICC_RPR); }

// Register-level behaviour, driven from the test thread as the firmware's
// driver would, without taking interrupts.
class Gic : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0, sim_chip_init(nullptr));
        out_dword(SIM_GICD_BASE + GICD_CTLR, 1);
        out_dword(SIM_GICC_BASE + GICC_CTLR, 1);
        out_dword(SIM_GICC_BASE + GICC_PMR, 0xFF);
    }
    // Configures an id as the driver's register step does.
    void setup(uint32_t id, uint8_t priority, bool edge) {
        out_byte(SIM_GICD_BASE + GICD_IPRIORITYR + id, priority);
        out_byte(SIM_GICD_BASE + GICD_ITARGETSR + id, 1);
        uint32_t cfg = SIM_GICD_BASE + GICD_ICFGR + 4 * (id / 16);
        uint32_t bit = 2u << (2 * (id % 16));
        out_dword(cfg, edge ? in_dword(cfg) | bit : in_dword(cfg) & ~bit);
        gicd_bit(GICD_ISENABLER, id);
    }
};

TEST_F(Gic, AcknowledgesByPriorityThenLowestId) {
    struct { uint32_t id; uint8_t prio; } ints[] = {{100, 0xA0}, {33, 0xA0}, {250, 0x80}, {16, 0xC0}};
    for (auto i : ints) {
        setup(i.id, i.prio, true);
        gicd_bit(GICD_ISPENDR, i.id);
    }
    EXPECT_EQ(250u, hppir());
    for (uint32_t want : {250u, 33u, 100u, 16u}) {
        uint32_t v = iar();
        EXPECT_EQ(want, v);
        EXPECT_TRUE(gicd_test(GICD_ISACTIVER, want));
        EXPECT_FALSE(gicd_test(GICD_ISPENDR, want));
        eoi(v);
        EXPECT_FALSE(gicd_test(GICD_ISACTIVER, want));
    }
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());
    EXPECT_EQ(GIC_SPURIOUS_ID, hppir());
}

TEST_F(Gic, PriorityMaskAndRunningPriorityHoldBackLessUrgentIds) {
    setup(40, 0xA0, true);
    setup(41, 0x80, true);
    setup(42, 0x40, true);
    out_dword(SIM_GICC_BASE + GICC_PMR, 0xA0);
    gicd_bit(GICD_ISPENDR, 40);
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());   // not below the mask
    EXPECT_EQ(40u, hppir());             // yet it is the highest pending
    out_dword(SIM_GICC_BASE + GICC_PMR, 0xF0);
    EXPECT_EQ(0xFFu, rpr());
    uint32_t a = iar();
    ASSERT_EQ(40u, a);
    EXPECT_EQ(0xA0u, rpr());
    gicd_bit(GICD_ISPENDR, 41);
    uint32_t b = iar();                  // more urgent: nests
    ASSERT_EQ(41u, b);
    EXPECT_EQ(0x80u, rpr());
    gicd_bit(GICD_ISPENDR, 40);          // same id again while active: held
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());
    eoi(b);
    EXPECT_EQ(0xA0u, rpr());
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());   // 40 pends behind its own active self
    eoi(a);
    EXPECT_EQ(40u, iar());
    eoi(40);
}

TEST_F(Gic, LevelLinesPendWhileHighEdgeLinesLatch) {
    setup(40, 0xA0, false);
    setup(60, 0xA0, true);

    sim_irq_raise(40);
    EXPECT_TRUE(gicd_test(GICD_ISPENDR, 40));
    sim_irq_lower(40);
    EXPECT_FALSE(gicd_test(GICD_ISPENDR, 40));      // a level that goes away is gone
    sim_irq_raise(40);
    ASSERT_EQ(40u, iar());
    EXPECT_TRUE(gicd_test(GICD_ISPENDR, 40));       // active and still pending
    gicd_bit(GICD_ICPENDR, 40);
    EXPECT_TRUE(gicd_test(GICD_ISPENDR, 40));       // clearing cannot beat the line
    eoi(40);
    EXPECT_EQ(40u, iar());                          // taken again while high
    sim_irq_lower(40);
    eoi(40);
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());

    sim_irq_pulse(60);
    EXPECT_TRUE(gicd_test(GICD_ISPENDR, 60));       // the edge is remembered
    gicd_bit(GICD_ICPENDR, 60);
    EXPECT_FALSE(gicd_test(GICD_ISPENDR, 60));
    sim_irq_pulse(60);
    sim_irq_raise(60);                              // a held edge line rises once
    ASSERT_EQ(60u, iar());
    eoi(60);
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());
    sim_irq_lower(60);
}

// Two sources pulse one edge line from their own threads (the modem's far
// sides ring the image from the image's thread and from their own): a pulse
// that comes while the other's holds the level high is still an edge, or
// the image would not look at what the second one wrote.
TEST_F(Gic, APulseWhileAnotherSourceHoldsAnEdgeLineHighStillLatches) {
    setup(60, 0xA0, true);
    sim_irq_raise(60);                              // the other's pulse, half done
    ASSERT_EQ(60u, iar());
    eoi(60);                                        // its edge served
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());
    sim_irq_pulse(60);
    EXPECT_TRUE(gicd_test(GICD_ISPENDR, 60));
    ASSERT_EQ(60u, iar());
    eoi(60);
    sim_irq_lower(60);                              // the other's fall
    EXPECT_EQ(GIC_SPURIOUS_ID, iar());
}

TEST_F(Gic, ForwardingNeedsEnableGroupTargetAndBothInterfaces) {
    struct Case {
        const char *what;
        void (*block)();
        void (*unblock)();
    } cases[] = {
        {"disabled", [] { gicd_bit(GICD_ICENABLER, 50); }, [] { gicd_bit(GICD_ISENABLER, 50); }},
        {"distributor off", [] { out_dword(SIM_GICD_BASE + GICD_CTLR, 0); },
         [] { out_dword(SIM_GICD_BASE + GICD_CTLR, 1); }},
        {"CPU interface off", [] { out_dword(SIM_GICC_BASE + GICC_CTLR, 0); },
         [] { out_dword(SIM_GICC_BASE + GICC_CTLR, 1); }},
        {"not targeted here", [] { out_byte(SIM_GICD_BASE + GICD_ITARGETSR + 50, 2); },
         [] { out_byte(SIM_GICD_BASE + GICD_ITARGETSR + 50, 1); }},
        {"group 1 not enabled", [] { gicd_bit(GICD_IGROUPR, 50); },
         [] {
             out_dword(SIM_GICD_BASE + GICD_CTLR, 3);
             out_dword(SIM_GICC_BASE + GICC_CTLR, 3);
         }},
    };
    setup(50, 0xA0, true);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        c.block();
        gicd_bit(GICD_ISPENDR, 50);
        EXPECT_EQ(GIC_SPURIOUS_ID, iar());
        EXPECT_TRUE(gicd_test(GICD_ISPENDR, 50));   // kept, not lost
        c.unblock();
        uint32_t v = iar();
        EXPECT_EQ(50u, v);
        eoi(v);
    }
}

TEST_F(Gic, SoftwareGeneratedInterruptsReachOnlyThisProcessor) {
    setup(5, 0x80, false);  // the configuration of SGIs cannot change: always edge
    EXPECT_EQ(0xAAAAAAAAu, in_dword(SIM_GICD_BASE + GICD_ICFGR));
    EXPECT_EQ(0x01010101u, in_dword(SIM_GICD_BASE + GICD_ITARGETSR + 4));
    struct { uint32_t sgir; bool delivered; } cases[] = {
        {2u << 24 | 5, true},             // this processor only
        {0u << 24 | 0x01u << 16 | 5, true},  // a list naming it
        {0u << 24 | 0x02u << 16 | 5, false},
        {1u << 24 | 5, false},            // all the others
    };
    for (auto c : cases) {
        out_dword(SIM_GICD_BASE + GICD_SGIR, c.sgir);
        uint32_t v = iar();
        EXPECT_EQ(c.delivered ? 5u : GIC_SPURIOUS_ID, v) << std::hex << c.sgir;
        if (v != GIC_SPURIOUS_ID) eoi(v);
    }
}

TEST_F(Gic, NarrowWritesAndIdentification) {
    EXPECT_EQ(8u, in_dword(SIM_GICD_BASE + GICD_TYPER) & 0x1Fu);  // (8 + 1) x 32 ids
    for (uint32_t id : {32u, 47u, 48u}) {
        setup(id, 0xA0, true);
        gicd_bit(GICD_ISPENDR, id);
    }
    // The driver's start-up clear: 0xFFFF as a 16-bit store, ids 32..47 only.
    out_word(SIM_GICD_BASE + GICD_ICPENDR + 4, 0xFFFF);
    EXPECT_EQ(1u << 16, in_dword(SIM_GICD_BASE + GICD_ISPENDR + 4));
    // Enables are not rewritten by a narrow set or clear.
    out_byte(SIM_GICD_BASE + GICD_ICENABLER + 5, 0x80);  // id 47
    EXPECT_EQ((1u << 0) | (1u << 16), in_dword(SIM_GICD_BASE + GICD_ISENABLER + 4));
    // Priorities are bytes.
    out_byte(SIM_GICD_BASE + GICD_IPRIORITYR + 49, 0x98);
    EXPECT_EQ(0x000098A0u, in_dword(SIM_GICD_BASE + GICD_IPRIORITYR + 48));
}

TEST(GicLines, OutOfRangeLineIsIgnored) {
    ASSERT_EQ(0, sim_chip_init(nullptr));
    sim_irq_raise(SIM_GIC_LINES);
    sim_irq_pulse(0xFFFFFFFF);
    EXPECT_EQ(GIC_SPURIOUS_ID, hppir());
}

// ---- through the CPU: the acceptance path -------------------------------

std::atomic<int> g_taken{0};
std::atomic<bool> g_in_isr{false};
TX_SEMAPHORE g_sem;

void on_line_40(uint32_t id) {
    g_in_isr = irqtest::in_interrupt_context();
    g_taken++;
    sim_irq_lower(id);  // the model's cause is served
    tx_semaphore_put(&g_sem);
}

void raise_40(sim_alarm *, void *) { sim_irq_raise(40); }

TEST(GicInterrupts, ModelLineReachesHandlerInInterruptContext) {
    g_taken = 0;
    g_in_isr = false;
    irqtest::run([] {
        irqtest::setup_chip();
        irqtest::attach(40, on_line_40);
        tx_semaphore_create(&g_sem, "irq", 0);
        // A model raising its line from a host thread, as hardware does.
        sim_alarm alarm = {};
        alarm.fire = raise_40;
        sim_alarm_arm(&alarm, sim_clock_now() + 1000);
        EXPECT_EQ(uint32_t(TX_SUCCESS), tx_semaphore_get(&g_sem, 100));
        EXPECT_EQ(1, g_taken.load());
        EXPECT_TRUE(g_in_isr.load());
        EXPECT_FALSE(irqtest::in_interrupt_context());

        // Raised by the running thread: taken at its next register access.
        sim_irq_raise(40);
        (void)in_dword(SIM_GICC_BASE + GICC_RPR);
        EXPECT_EQ(2, g_taken.load());
        // Masked: held until unmasked.
        uint32_t old = tx_interrupt_control(TX_INT_DISABLE);
        sim_irq_raise(40);
        (void)in_dword(SIM_GICC_BASE + GICC_RPR);
        EXPECT_EQ(2, g_taken.load());
        tx_interrupt_control(old);
        (void)in_dword(SIM_GICC_BASE + GICC_RPR);
        EXPECT_EQ(3, g_taken.load());
        tx_semaphore_delete(&g_sem);
    });
}

}  // namespace
