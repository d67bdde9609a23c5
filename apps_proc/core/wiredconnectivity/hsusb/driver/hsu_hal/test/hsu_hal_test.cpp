// The register-access layer on the chip's USB core control block and the PHY
// file behind its viewport.
#include "hsu_hal.h"

#include <gtest/gtest.h>

#include <string>

#include "busywait.h"
#include "dalsys_test_chip.h"
#include "hsu_hal_internal.h"
#include "sim_chip.h"
#include "sim_usb.h"
#include "zvrt.h"

namespace {

using testing::ExitedWithCode;

// Exercises the register layer on a simulated chip, checking both what the slots return and what
// lands in the registers. Each body runs inside `run`, which starts the delay counter, clears the
// layer's state and initialises it, so a body starts with the version 8 table on core 0 and no
// error. The clearing has to come before init, which returns early while its flag is set. Bodies
// that need an older version swap the table in place afterwards. Registers keep their values
// between steps of a body, so most checks first write a known pattern.
template <typename F>
void run(F body) {
    dalsys_test::run([&] {
        ASSERT_NE(busywait(), 0);   // the counter it spins on
        hsu_hal::reset();
        ASSERT_EQ(hsu_hal_init(), 1);
        body();
    });
}

uint32_t reg(uint32_t off) { return hsu_hal_read32(0, off); }

// Successful calls don't reset the error, so a test that expects a fresh one clears the field
// directly.
void clear_error() { hsu_hal::g.core[0].error = HSU_HAL_ERR_NONE; }

TEST(HsuHalInit, BuildsVersionEightForCoreZeroOnlyAndRunsOnce) {
    run([] {
        EXPECT_EQ(hsu_hal_version(0), 8u);
        // Version 0 here means that the core has no table.
        EXPECT_EQ(hsu_hal_version(1), 0u);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NONE);
        EXPECT_EQ(hsu_hal_error(1), HSU_HAL_ERR_NOT_SUPPORTED);   // no base
        EXPECT_EQ(hsu_hal_phy_count(0), 1u);
        ASSERT_NE(hsu_hal_phy_state(0, 0), nullptr);
        EXPECT_EQ(*hsu_hal_phy_state(0, 0), 0u);
        // A second init changes nothing.
        *hsu_hal_phy_state(0, 0) = 3;
        // A rebuild would put the state back to 0, so the 3 surviving shows that init returned
        // early.
        EXPECT_EQ(hsu_hal_init(), 1);
        EXPECT_EQ(*hsu_hal_phy_state(0, 0), 3u);
        // A core without a table only reports.
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_9C_BIT8, 2, 0, 0, 0), 0u);
        EXPECT_EQ(hsu_hal_error(2), HSU_HAL_ERR_NOT_SUPPORTED);
    });
}

TEST(HsuHalSlots, ASlotTheVersionLacksSetsErrorOneAndReturnsItsDefault) {
    struct Row {
        uint32_t version, slot, expected;
    } rows[] = {
        {8, 12, 0}, {8, 13, 0}, {8, 46, 0}, {8, 71, 0}, {8, 113, 0},
        {5, HSU_HAL_GET_1FC_FIELD, 31},   // not there before version 6
        {1, HSU_HAL_GET_9C_BITS_0_3, 1},
        {3, HSU_HAL_GET_9C_BIT5, 0},
        {6, HSU_HAL_GET_250_LOW_BIT, 0},
    };
    run([&] {
        // With all bits set, a handler that really read 0x9C or 0x250 would return something other
        // than the expected default, and a stray clear would show in the checks after the loop.
        hsu_hal_write32(0, 0x9C, 0xFFFFFFFFu);
        hsu_hal_write32(0, 0x250, 0xFFFFFFFFu);
        for (const Row &r : rows) {
            SCOPED_TRACE(testing::Message() << "version " << r.version << " slot " << r.slot);
            hsu_hal::install_version(r.version);
            EXPECT_EQ(hsu_hal_version(0), r.version);
            // The previous row leaves the same error behind, which would hide a handler that
            // failed to set it.
            clear_error();
            // The arguments of 1 are a valid index and a nonzero flag, so a refusal comes from the
            // slot being absent and not from a range check.
            EXPECT_EQ(hsu_hal_op(r.slot, 0, 1, 1, 1), r.expected);
            EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NOT_SUPPORTED);
        }
        EXPECT_EQ(reg(0x9C), 0xFFFFFFFFu);
        EXPECT_EQ(reg(0x250), 0xFFFFFFFFu);
        // A slot number outside the table is refused the same way.
        clear_error();
        // 0 lies just below the first slot and 114 just past the last.
        EXPECT_EQ(hsu_hal_op(0, 0, 0, 0, 0), 0u);
        EXPECT_EQ(hsu_hal_op(114, 0, 0, 0, 0), 0u);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NOT_SUPPORTED);
    });
}

TEST(HsuHalSlots, Slot98TakesFiftyToSixtyFiveAndOrsTheOffsetIntoBits9To12) {
    run([] {
        // Fills bits 0..8, right below the field, and leaves the field itself empty, so damage to
        // the neighbours would show.
        hsu_hal_write32(0, 0x25C, 0x1FFu);
        // The nearest values outside each end of the range.
        for (uint32_t bad : {49u, 66u}) {
            clear_error();
            hsu_hal_op(HSU_HAL_OR_25C_BITS_9_12, 0, bad, 0, 0);
            EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NOT_SUPPORTED) << bad;
            EXPECT_EQ(reg(0x25C), 0x1FFu) << bad;
        }
        clear_error();
        hsu_hal_op(HSU_HAL_OR_25C_BITS_9_12, 0, 55, 0, 0);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NONE);
        // 55 is stored as 5, and 5 << 9 is 0xA00, so the register reads 0xBFF.
        EXPECT_EQ(reg(0x25C), 0x1FFu | 5u << 9);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_25C_BITS_9_12, 0, 0, 0, 0), 55u);
        // Bits already set stay set: 58 after 55 leaves 50 + (5 | 8).
        hsu_hal_op(HSU_HAL_OR_25C_BITS_9_12, 0, 58, 0, 0);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_25C_BITS_9_12, 0, 0, 0, 0), 63u);
    });
}

TEST(HsuHalSlots, VersionSixSlot25SplitsFiveBitsOverBits0To3AndBit14) {
    run([] {
        // The upper half is set and must survive, while bit 14 and the low bits start clear.
        hsu_hal_write32(0, 0x9C, 0xFFFF0000u);
        hsu_hal_op(HSU_HAL_SET_9C_BITS_0_3, 0, 0x13, 0, 0);
        // 0x13 splits into 3 for the low bits and a 1 for bit 14, which is 0x4000.
        EXPECT_EQ(reg(0x9C), 0xFFFF4003u);
        hsu_hal_write32(0, 0x9C, 0x000000FFu);
        hsu_hal_op(HSU_HAL_SET_9C_BITS_0_3, 0, 0x13, 0, 0);
        // Only the low four bits are replaced; bits 4..7 keep their F.
        EXPECT_EQ(reg(0x9C), 0x000040F3u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_9C_BITS_0_3, 0, 0, 0, 0), 0x13u);
        // Before version 6 the field holds value - 1 and 0 changes nothing.
        hsu_hal::install_version(2);
        // Swapping the table leaves the registers alone, so the version 6 pattern is cleared
        // first.
        hsu_hal_write32(0, 0x9C, 0);
        hsu_hal_op(HSU_HAL_SET_9C_BITS_0_3, 0, 5, 0, 0);
        EXPECT_EQ(reg(0x9C), 4u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_9C_BITS_0_3, 0, 0, 0, 0), 5u);
        hsu_hal_op(HSU_HAL_SET_9C_BITS_0_3, 0, 0, 0, 0);
        EXPECT_EQ(reg(0x9C), 4u);
    });
}

TEST(HsuHalSlots, BitSlotsSetClearAndReadTheirRegisterBit) {
    struct Row {
        // Set and get registers are separate columns because one pair uses two different
        // registers.
        uint32_t set_slot, get_slot, set_reg, get_reg, bit;
    } rows[] = {
        {HSU_HAL_SET_140_BIT28, HSU_HAL_GET_140_BIT28, 0x140, 0x140, 28},
        {HSU_HAL_SET_140_BIT27, HSU_HAL_GET_140_BIT27, 0x140, 0x140, 27},
        {HSU_HAL_SET_98_BIT0, HSU_HAL_GET_98_BIT0, 0x98, 0x98, 0},
        {HSU_HAL_SET_98_BIT1, HSU_HAL_GET_94_BIT1, 0x98, 0x94, 1},   // set here, read there
        {HSU_HAL_SET_98_BIT31, HSU_HAL_GET_98_BIT31, 0x98, 0x98, 31},
        {HSU_HAL_SET_9C_BIT13, HSU_HAL_GET_9C_BIT13, 0x9C, 0x9C, 13},
        {HSU_HAL_SET_254_BIT11, HSU_HAL_GET_254_BIT11, 0x254, 0x254, 11},
        {HSU_HAL_SET_254_BIT4, HSU_HAL_GET_254_BIT4, 0x254, 0x254, 4},
        {HSU_HAL_SET_25C_BIT8, HSU_HAL_GET_25C_BIT8, 0x25C, 0x25C, 8},
        {HSU_HAL_SET_25C_BIT0, HSU_HAL_GET_25C_BIT0, 0x25C, 0x25C, 0},
        {HSU_HAL_SET_260_BIT4, HSU_HAL_GET_260_BIT4, 0x260, 0x260, 4},
    };
    run([&] {
        for (const Row &r : rows) {
            SCOPED_TRACE(r.set_slot);
            // Starting from 0 lets the next check prove that exactly one bit changed.
            hsu_hal_write32(0, r.set_reg, 0);
            hsu_hal_op(r.set_slot, 0, 1, 0, 0);
            EXPECT_EQ(reg(r.set_reg), 1u << r.bit);
            // The bit is written directly, so the getter is checked without relying on the setter;
            // for the 0x98 and 0x94 pair this is also the only way the bit gets there.
            hsu_hal_write32(0, r.get_reg, 1u << r.bit);
            EXPECT_EQ(hsu_hal_op(r.get_slot, 0, 0, 0, 0), 1u);
            // Where both columns name one register this clears the bit just written; for the split
            // pair it clears the one the setter left.
            hsu_hal_op(r.set_slot, 0, 0, 0, 0);
            EXPECT_EQ(reg(r.set_reg), 0u);
        }
        // The read-only gets of 0x25C bits 7, 6, 5, 3, 2, 1, 0.
        hsu_hal_write32(0, 0x25C, 1u << 5);
        // Bit 5 reads 1 and its neighbour 0, which would catch a position off by one.
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_25C_BIT5, 0, 0, 0, 0), 1u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_25C_BIT6, 0, 0, 0, 0), 0u);
        // No error was cleared in this test, so this covers every slot call above.
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NONE);
    });
}

TEST(HsuHalSlots, FieldAndIndexedSlotsWorkOnTheirBits) {
    run([] {
        // 0x1FC + 4n: bits 0..4, or 16..20 with the flag; n outside 1..15 is
        // refused and reads 31.
        hsu_hal_op(HSU_HAL_SET_1FC_FIELD, 0, 3, 0, 0x1F);
        hsu_hal_op(HSU_HAL_SET_1FC_FIELD, 0, 3, 1, 0x05);
        // 3 * 4 is 12, so the register is 0x208: 5 << 16 in the upper field and 0x1F in the lower.
        EXPECT_EQ(reg(0x1FC + 12), 0x0005001Fu);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_1FC_FIELD, 0, 3, 1, 0), 5u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_1FC_FIELD, 0, 16, 0, 0), 31u);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NOT_SUPPORTED);
        clear_error();
        // 0x250: bit 16 + n and bit n.
        hsu_hal_write32(0, 0x250, 0);
        hsu_hal_op(HSU_HAL_SET_250_HIGH_BIT, 0, 15, 1, 0);
        hsu_hal_op(HSU_HAL_SET_250_LOW_BIT, 0, 2, 1, 0);
        // 16 + 15 gives bit 31, and n = 2 gives bit 2 in the low half.
        EXPECT_EQ(reg(0x250), 0x80000004u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_250_HIGH_BIT, 0, 15, 0, 0), 1u);
        // The first index out of range, which would need bit 32.
        hsu_hal_op(HSU_HAL_SET_250_HIGH_BIT, 0, 16, 1, 0);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_NOT_SUPPORTED);
        EXPECT_EQ(reg(0x250), 0x80000004u);
        // 0x258 halves and its clear.
        hsu_hal_write32(0, 0x258, 0x12345678u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_258_HIGH, 0, 0, 0, 0), 0x1234u);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_258_LOW, 0, 0, 0, 0), 0x5678u);
        hsu_hal_op(HSU_HAL_CLEAR_258, 0, 0, 0, 0);
        EXPECT_EQ(reg(0x258), 0u);
        // The OR fields keep what was set; the plain field replaces.
        hsu_hal_write32(0, 0x260, 0x1u);
        hsu_hal_op(HSU_HAL_OR_260_BITS_0_3, 0, 0x6, 0, 0);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_260_BITS_0_3, 0, 0, 0, 0), 0x7u);
        hsu_hal_write32(0, 0x90, 0xF8u);
        hsu_hal_op(HSU_HAL_SET_90_BITS_0_2, 0, 0xD, 0, 0);
        // 0xD cut to three bits is 5, and the upper bits 0xF8 stay.
        EXPECT_EQ(reg(0x90), 0xFDu);
        EXPECT_EQ(hsu_hal_op(HSU_HAL_GET_90_BITS_0_2, 0, 0, 0, 0), 5u);
    });
}

TEST(HsuHalPhy, ViewportReadsBackTheByteAndRefusesBadPhysAndABusyViewport) {
    run([] {
        EXPECT_EQ(hsu_hal_phy_write(0, 0, 0x81, 0x6C), HSU_HAL_ERR_NONE);
        // Looks into the simulated PHY directly, so the write path is proved before the read path
        // is used.
        EXPECT_EQ(sim_chip_usb_phy().phy_reg(0x81), 0x6C);
        uint8_t v = 0;
        EXPECT_EQ(hsu_hal_phy_read(0, 0, 0x81, &v), HSU_HAL_ERR_NONE);
        EXPECT_EQ(v, 0x6C);
        // PHY 1 does not exist on this core.
        EXPECT_EQ(hsu_hal_phy_read(0, 1, 0x81, &v), HSU_HAL_ERR_PHY_INDEX);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_PHY_INDEX);
        EXPECT_EQ(hsu_hal_phy_state(0, 1), nullptr);
        // A PHY in a state other than 0 or 3 is not used.
        *hsu_hal_phy_state(0, 0) = 2;
        // Storing through the returned pointer takes effect at once, since the check reads the
        // same entry.
        EXPECT_EQ(hsu_hal_phy_write(0, 0, 0x81, 1), HSU_HAL_ERR_PHY_STATE);
        *hsu_hal_phy_state(0, 0) = 3;
        EXPECT_EQ(hsu_hal_phy_write(0, 0, 0x81, 1), HSU_HAL_ERR_NONE);
        // A viewport that stays busy: 10,000 polls a microsecond apart.
        sim_chip_usb_phy().hold_viewport(true);
        const uint64_t t0 = sim_clock_now();
        EXPECT_EQ(hsu_hal_phy_read(0, 0, 0x81, &v), HSU_HAL_ERR_PHY_TIMEOUT);
        // 10,000 µs at 19.2 counts is 192,000 counts, and dividing by 19 gives about 10,105, which
        // the bounds allow for.
        const uint64_t us = (sim_clock_now() - t0) / 19;   // 19.2 counts per µs
        EXPECT_GE(us, 9900u);
        EXPECT_LE(us, 10700u);
        EXPECT_EQ(hsu_hal_error(0), HSU_HAL_ERR_PHY_TIMEOUT);
        // Writes wait on the same busy bit and time out in the same way.
        EXPECT_EQ(hsu_hal_phy_write(0, 0, 0x81, 1), HSU_HAL_ERR_PHY_TIMEOUT);
        sim_chip_usb_phy().hold_viewport(false);
    });
}

TEST(HsuHalAccess, ReadModifyWritesKeepTheInterruptPostureAndTheValueIsNotMasked) {
    run([] {
        hsu_hal_write32(0, 0x98, 0xF0F0F0F0u);
        hsu_hal_set_bits(0, 0x98, 0x0000000Fu);
        hsu_hal_clear_bits(0, 0x98, 0xF0000000u);
        // Setting the low four bits gives 0xF0F0F0FF, and clearing the top four leaves this.
        EXPECT_EQ(reg(0x98), 0x00F0F0FFu);
        hsu_hal_write_field(0, 0x98, 0x000000FFu, 0x00000100u);
        // The mask clears the low byte, then bit 8, which lies outside the mask, is still ORed in.
        EXPECT_EQ(reg(0x98), 0x00F0F100u);
        EXPECT_EQ(hsu_hal_read_masked(0, 0x98, 0xF00u), 0x100u);
        EXPECT_EQ(zvrt_interrupts_disabled(), 0);
        const uint32_t saved = zvrt_intlock_save();
        // Called with interrupts already off: the update has to leave them off and not switch them
        // on when it finishes.
        hsu_hal_set_bits(0, 0x98, 1u);
        EXPECT_EQ(zvrt_interrupts_disabled(), 1);
        zvrt_intlock_restore(saved);
        hsu_hal_write16(0, 0x94, 0xBEEF);
        // Byte 0x97 shares a 32-bit register with the halfword at 0x94 but does not overlap it, so
        // both must read back intact.
        hsu_hal_write8(0, 0x97, 0x12);
        EXPECT_EQ(hsu_hal_read16(0, 0x94), 0xBEEFu);
        EXPECT_EQ(hsu_hal_read8(0, 0x97), 0x12u);
    });
}

TEST(HsuHalStop, StopAllStartsEveryCoreAgainAndTheNextInitRebuilds) {
    run([] {
        // A nonzero marker that only a reset of the block would wipe.
        hsu_hal_write32(0, 0x9C, 0x55u);
        hsu_hal_stop_all();
        // The start slot writes 2 to 0x140: the block's reset.
        EXPECT_EQ(reg(0x9C), 0u);
        *hsu_hal_phy_state(0, 0) = 3;
        EXPECT_EQ(hsu_hal_init(), 1);
        // After a stop, init rebuilds the records, so the 3 stored above is gone, unlike after a
        // plain second init.
        EXPECT_EQ(*hsu_hal_phy_state(0, 0), 0u);
    });
}

TEST(HsuHalDeathTest, ACoreIndexAboveTwoIsFatal) {
    // 3 is the first index past the table. The pattern also requires the message to name the
    // source file that raised the error.
    EXPECT_EXIT(run([] { hsu_hal_read32(3, 0x9C); }), ExitedWithCode(SIM_EXIT_RESET),
                "fatal error: hsu_hal.cpp:");
}

}  // namespace
