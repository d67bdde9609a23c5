// The pin block model, driven through its registers as the layout gives
// them and through the board side.
#include "hw_io.h"
#include "sim_chip.h"
#include "sim_tlmm.h"

#include "irq_test_util.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

uint32_t reg(uint32_t pin, uint32_t r) { return SIM_TLMM_PIN(pin) + r; }
// The tests compare the result with 0 and 1, so they rely on the input bit being bit 0.
uint32_t level(uint32_t pin) { return in_dword(reg(pin, SIM_TLMM_IN_OUT)) & SIM_TLMM_IN; }
uint32_t status(uint32_t pin) { return in_dword(reg(pin, SIM_TLMM_INTR_STATUS)); }
// The tests here attach no handler, so a raised line stays visible in the pending register and is
// not taken.
bool line_pending(uint32_t id) { return irqtest::gicd_test(GICD_ISPENDR, id); }

constexpr uint32_t kTargetApps = SIM_TLMM_TARGET_APPS << SIM_TLMM_INTR_TARGET_SHIFT;
// extra replaces the default enable and target bits and is not added to them. A caller that passes
// its own value must include both if the summary line is to rise.
uint32_t intr(uint32_t det, bool pol_high, uint32_t extra = SIM_TLMM_INTR_ENABLE | kTargetApps) {
    return (det << SIM_TLMM_INTR_DET_SHIFT) | (pol_high ? SIM_TLMM_INTR_POL_HIGH : 0) | extra;
}

TEST(PinBlockModel, APinReadsWhatDrivesIt) {
    irqtest::run([] {
        irqtest::setup_chip();
        const uint32_t p = 5;
        EXPECT_EQ(in_dword(reg(p, SIM_TLMM_CFG)), SIM_TLMM_CFG_RESET);
        struct Case {
            const char *what;
            uint32_t cfg, out;
            int board;
            uint32_t level;
        } cases[] = {
            {"floating with pull-down", SIM_TLMM_PULL_DOWN, 0, SIM_TLMM_FLOATING, 0},
            {"floating with pull-up", SIM_TLMM_PULL_UP, 0, SIM_TLMM_FLOATING, 1},
            {"the keeper holds the last level", SIM_TLMM_PULL_KEEPER, 0, SIM_TLMM_FLOATING, 1},
            {"floating without pull", SIM_TLMM_PULL_NONE, 0, SIM_TLMM_FLOATING, 0},
            {"the board drives 1 against a pull-down", SIM_TLMM_PULL_DOWN, 0, 1, 1},
            {"the board drives 0 against a pull-up", SIM_TLMM_PULL_UP, 0, 0, 0},
            {"an output drives 1 whatever the board does", SIM_TLMM_CFG_OE, SIM_TLMM_OUT, 0, 1},
            {"an output drives 0", SIM_TLMM_CFG_OE | SIM_TLMM_PULL_UP, 0, 1, 0},
            {"back to input: the board again", SIM_TLMM_PULL_NONE, SIM_TLMM_OUT, 1, 1},
        };
        // The cases run in order on one pin with no reset between them. The keeper case expects 1
        // only because the pull-up case before it left the pin high, so moving or inserting rows
        // can change the expected levels.
        for (const Case &c : cases) {
            ASSERT_EQ(sim_tlmm_set_input(p, c.board), 0);
            // The output value goes in before the configuration, so a case that enables the output
            // drives the intended level from the start.
            out_dword(reg(p, SIM_TLMM_IN_OUT), c.out);
            out_dword(reg(p, SIM_TLMM_CFG), c.cfg);
            EXPECT_EQ(level(p), c.level) << c.what;
            // The output bit reads back what was written even when the pin is an input, as in the
            // last case, where the board drives the level.
            EXPECT_EQ(in_dword(reg(p, SIM_TLMM_IN_OUT)) & SIM_TLMM_OUT, c.out) << c.what;
        }
        // Function, drive and output enable read back; other bits are not there.
        out_dword(reg(p, SIM_TLMM_CFG), 0xFFFFFFFFu);
        // Only the low ten bits of the configuration are kept.
        EXPECT_EQ(in_dword(reg(p, SIM_TLMM_CFG)), 0x3FFu);
        sim_tlmm_pin st{};
        ASSERT_EQ(sim_tlmm_get_pin(p, &st), 0);
        EXPECT_EQ(st.configured, 1);
        // Pin numbers end at SIM_TLMM_PINS - 1, and a board level of 2 is refused as well.
        EXPECT_EQ(sim_tlmm_set_input(SIM_TLMM_PINS, 1), -1);
        EXPECT_EQ(sim_tlmm_set_input(p, 2), -1);
    });
}

TEST(PinBlockModel, DetectionFollowsPolarityAndKind) {
    // In these rows det 0 is a level, 1 a rising edge, 2 a falling edge and 3 both edges. Low
    // polarity inverts the signal first, so det 1 with pol_high false expects a status on the
    // change from 1 to 0, while det 3 catches either change.
    struct Case {
        const char *what;
        uint32_t det;
        bool pol_high;
        int from, to;
        uint32_t status;
    } cases[] = {
        {"rising edge on a rise", 1, true, 0, 1, 1},
        {"rising edge not on a fall", 1, true, 1, 0, 0},
        {"falling edge on a fall", 2, true, 1, 0, 1},
        {"falling edge not on a rise", 2, true, 0, 1, 0},
        {"inverted rising edge is a fall", 1, false, 1, 0, 1},
        {"both edges on a rise", 3, true, 0, 1, 1},
        {"both edges on a fall", 3, false, 1, 0, 1},
        {"level high while high", 0, true, 0, 1, 1},
        {"level low while low", 0, false, 1, 0, 1},
    };
    for (const Case &c : cases) {
        irqtest::run([&] {
            // Each case starts from a fresh chip, so no status or pending line carries over from
            // the row before.
            irqtest::setup_chip();
            const uint32_t p = 9;
            sim_tlmm_set_input(p, c.from);
            out_dword(reg(p, SIM_TLMM_INTR_CFG), intr(c.det, c.pol_high));
            // Clears whatever the set-up may have latched, so that only the step from c.from to
            // c.to can set the status.
            out_dword(reg(p, SIM_TLMM_INTR_STATUS), 0);
            sim_tlmm_set_input(p, c.to);
            EXPECT_EQ(status(p), c.status) << c.what;
            // intr() adds the enable and this processor's target by default, so here the summary
            // line must agree with the status.
            EXPECT_EQ(line_pending(SIM_TLMM_SUMMARY_IRQ), c.status == 1) << c.what;
        });
    }
}

TEST(PinBlockModel, StatusLatchesUntilClearedExceptAnActiveLevel) {
    irqtest::run([] {
        irqtest::setup_chip();
        const uint32_t edge = 3, lvl = 4;
        sim_tlmm_set_input(edge, 0);
        sim_tlmm_set_input(lvl, 0);
        out_dword(reg(edge, SIM_TLMM_INTR_CFG), intr(1, true));
        out_dword(reg(lvl, SIM_TLMM_INTR_CFG), intr(0, true));
        sim_tlmm_set_input(edge, 1);
        // The pin is back at 0 before the status is read, so a 1 can only come from the latch.
        sim_tlmm_set_input(edge, 0);
        EXPECT_EQ(status(edge), 1u);   // the edge is remembered after the pin went back
        out_dword(reg(edge, SIM_TLMM_INTR_STATUS), 0);
        EXPECT_EQ(status(edge), 0u);

        sim_tlmm_set_input(lvl, 1);
        out_dword(reg(lvl, SIM_TLMM_INTR_STATUS), 0);
        EXPECT_EQ(status(lvl), 1u);    // still high: pending again at once
        sim_tlmm_set_input(lvl, 0);
        // The same write that had no lasting effect while the pin was high holds now that it is
        // low.
        out_dword(reg(lvl, SIM_TLMM_INTR_STATUS), 0);
        EXPECT_EQ(status(lvl), 0u);
        EXPECT_FALSE(line_pending(SIM_TLMM_SUMMARY_IRQ));

        // Writing 1 raises the interrupt as if it had been detected.
        out_dword(reg(edge, SIM_TLMM_INTR_STATUS), 1);
        EXPECT_TRUE(line_pending(SIM_TLMM_SUMMARY_IRQ));
    });
}

TEST(PinBlockModel, SummaryLineOnlyForEnabledPinsOfThisProcessor) {
    // The status needs either the enable or the raw status bit. The summary line needs the enable,
    // this processor as target and no direct connection. With 2 in the target field, for example,
    // the status latches but the line stays low.
    struct Case {
        const char *what;
        uint32_t extra;
        bool status, line;
    } cases[] = {
        {"enabled, this processor", SIM_TLMM_INTR_ENABLE | kTargetApps, true, true},
        {"another processor", SIM_TLMM_INTR_ENABLE | (2u << SIM_TLMM_INTR_TARGET_SHIFT), true, false},
        {"raw status only", SIM_TLMM_INTR_RAW_STATUS | kTargetApps, true, false},
        {"neither enable", kTargetApps, false, false},
        {"on a direct-connect line",
         SIM_TLMM_INTR_ENABLE | kTargetApps | SIM_TLMM_INTR_DIR_CONN, true, false},
    };
    for (const Case &c : cases) {
        irqtest::run([&] {
            irqtest::setup_chip();
            sim_tlmm_set_input(20, 0);
            out_dword(reg(20, SIM_TLMM_INTR_CFG), intr(1, true, c.extra));
            sim_tlmm_set_input(20, 1);
            EXPECT_EQ(status(20) != 0, c.status) << c.what;
            EXPECT_EQ(line_pending(SIM_TLMM_SUMMARY_IRQ), c.line) << c.what;
        });
    }
}

TEST(PinBlockModel, DirectConnectLinesCarryTheirPinAtTheirPolarity) {
    irqtest::run([] {
        irqtest::setup_chip();
        // Line 2 (id 246) takes pin 30, active high; line 5 (id 243) pin 31, active low.
        out_dword(SIM_TLMM_DIR_CONN_BASE + 4 * 2, 30 | SIM_TLMM_DIR_CONN_POL_HIGH);
        // Without the polarity flag the line is active while its pin is low. Both ids used here
        // equal 248 less the line number.
        out_dword(SIM_TLMM_DIR_CONN_BASE + 4 * 5, 31);
        EXPECT_EQ(in_dword(SIM_TLMM_DIR_CONN_BASE + 4 * 2), 30 | SIM_TLMM_DIR_CONN_POL_HIGH);
        sim_tlmm_set_input(30, 1);
        sim_tlmm_set_input(31, 1);
        EXPECT_FALSE(line_pending(SIM_TLMM_DIR_CONN_IRQ(2)));   // not enabled on the pin yet
        out_dword(reg(30, SIM_TLMM_INTR_CFG), SIM_TLMM_INTR_DIR_CONN);
        out_dword(reg(31, SIM_TLMM_INTR_CFG), SIM_TLMM_INTR_DIR_CONN);
        EXPECT_TRUE(line_pending(246));
        EXPECT_FALSE(line_pending(243));
        sim_tlmm_set_input(31, 0);
        EXPECT_TRUE(line_pending(243));
        sim_tlmm_set_input(30, 0);
        // A direct line follows its pin: the pending state goes with the level and needs no status
        // clear.
        EXPECT_FALSE(line_pending(246));
        EXPECT_FALSE(line_pending(SIM_TLMM_SUMMARY_IRQ));
    });
}

TEST(PinBlockModel, WritesAreJournalledInOrder) {
    irqtest::run([] {
        irqtest::setup_chip();
        out_dword(reg(7, SIM_TLMM_IN_OUT), SIM_TLMM_OUT);
        out_dword(reg(7, SIM_TLMM_CFG), SIM_TLMM_CFG_OE);
        sim_tlmm_write w[4];
        // The array has room for four, so a result of 2 is the true number of writes, and the
        // set-up left none in the journal.
        ASSERT_EQ(sim_tlmm_take_writes(w, 4), 2u);
        EXPECT_EQ(w[0].addr, reg(7, SIM_TLMM_IN_OUT));
        EXPECT_EQ(w[0].value, SIM_TLMM_OUT);
        EXPECT_EQ(w[1].addr, reg(7, SIM_TLMM_CFG));
        // Taking the writes removes them, so a second call finds nothing.
        EXPECT_EQ(sim_tlmm_take_writes(w, 4), 0u);
        for (uint32_t i = 0; i < 100; ++i) out_dword(reg(1, SIM_TLMM_IN_OUT), i & 2);
        std::vector<sim_tlmm_write> all(100);
        // The buffer holds all 100, so the limit of 64 is the journal's own and the first 36
        // writes are gone.
        EXPECT_EQ(sim_tlmm_take_writes(all.data(), all.size()), 64u);   // the last 64
    });
}

TEST(PinBlockModel, AWireLetsAnOutputDriveAnotherPin) {
    irqtest::run([] {
        irqtest::setup_chip();
        constexpr uint32_t kFrom = 60, kTo = 61;
        // A wire from a pin to itself and one to a pin past the end are both refused.
        EXPECT_EQ(sim_tlmm_wire(kFrom, kFrom), -1);
        EXPECT_EQ(sim_tlmm_wire(kFrom, SIM_TLMM_PINS), -1);
        ASSERT_EQ(sim_tlmm_wire(kFrom, kTo), 0);
        out_dword(reg(kTo, SIM_TLMM_CFG), SIM_TLMM_PULL_UP);
        EXPECT_EQ(level(kTo), 1u) << "the wire's start is an input: the end floats";
        // Raw status alone latches the edge without raising an interrupt, and det 3 catches it in
        // either direction.
        out_dword(reg(kTo, SIM_TLMM_INTR_CFG), intr(3, true, SIM_TLMM_INTR_RAW_STATUS));
        out_dword(reg(kFrom, SIM_TLMM_IN_OUT), 0);
        // Enabling the output makes the wire drive 0 against the pull-up of kTo, and this fall
        // from 1 to 0 is the edge checked below.
        out_dword(reg(kFrom, SIM_TLMM_CFG), SIM_TLMM_CFG_OE);
        EXPECT_EQ(level(kTo), 0u);
        EXPECT_NE(status(kTo), 0u) << "the end's edge is detected";
        out_dword(reg(kFrom, SIM_TLMM_IN_OUT), SIM_TLMM_OUT);
        EXPECT_EQ(level(kTo), 1u);
        out_dword(reg(kFrom, SIM_TLMM_IN_OUT), 0);
        EXPECT_EQ(level(kTo), 0u);
        // With its output off the start no longer drives the wire, so kTo goes back to 1 although
        // the last value written to kFrom was 0.
        out_dword(reg(kFrom, SIM_TLMM_CFG), SIM_TLMM_PULL_NONE);
        EXPECT_EQ(level(kTo), 1u) << "an input again: the end's pull";
    });
}

}  // namespace
