// The PMIC drivers over the chip's PMIC model: access, discovery, the SPMI
// device's clients and interrupt slots, the power-on block and the power
// key.
#include <gtest/gtest.h>

#include <functional>

#include "dsr.h"
#include "npa_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "spmi_device.h"
#include "timer.h"
#include "timer_test_util.h"
#include "pmic_test_chip.h"
#include "ulog_text.h"

namespace {

using pmic_test::with_pmic;

// Runs the PMIC drivers through their public calls and compares the results with the simulated
// chip's registers, read and written by address. Each test hands its body to with_pmic, which
// clears what earlier tests left in the drivers, starts the timers and deferred services, and runs
// pm unless passed false. The two tests that pass false need the state before start-up: one to see
// accesses refused, one to change the identification registers before discovery reads them. Later
// steps in a body often rely on registers or slots left by earlier ones, so their order matters.
TEST(Pmic, NothingReachesTheBusBeforeStartUpOrAtTheLastAddress) {
    with_pmic(
        [] {
            uint8_t b = 0;
            // The error code alone cannot show where a call was stopped, because an address
            // without a channel gives PM_ERR_FLAG_BUS_ERR as well. The access count can: it stays
            // the same when the driver refuses before using the bus.
            const uint64_t before = sim_pmic_arb_accesses();
            EXPECT_EQ(pm_comm_read_byte(0, 0x0104, &b, 0), PM_ERR_FLAG_BUS_ERR);
            EXPECT_EQ(pm_comm_write_byte(0, 0x0850, 1, 0), PM_ERR_FLAG_BUS_ERR);
            EXPECT_EQ(sim_pmic_arb_accesses(), before);
            pm();
            ASSERT_EQ(pm_comm_read_byte(0, 0x0104, &b, 0), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(b, SIM_PMIC_TYPE);
            // A new baseline, since the successful read above has moved the count. The two-byte
            // read from 0xFFFE belongs with the refused calls because its second byte would be
            // 0xFFFF.
            const uint64_t after = sim_pmic_arb_accesses();
            EXPECT_EQ(pm_comm_read_byte(0, 0xFFFF, &b, 0), PM_ERR_FLAG_BUS_ERR);
            EXPECT_EQ(pm_comm_write_byte_mask(0, 0xFFFF, 1, 1, 0), PM_ERR_FLAG_BUS_ERR);
            uint8_t two[2] = {};
            EXPECT_EQ(pm_comm_read_byte_array(0, 0xFFFE, 2, two, 0), PM_ERR_FLAG_BUS_ERR);
            EXPECT_EQ(sim_pmic_arb_accesses(), after);
            // 0xFFFE is a register like any other (no channel here: the bus's answer).
            EXPECT_EQ(pm_comm_read_byte(0, 0xFFFE, &b, 0), PM_ERR_FLAG_BUS_ERR);
        },
        false);
}

TEST(Pmic, StartUpFindsModel36AndItsPeripherals) {
    with_pmic([] {
        // Three distinct answers: the model found, 0 for index 1, where no PMIC was found, and
        // PM_MODEL_UNKNOWN for index 7.
        EXPECT_EQ(pm_get_pmic_model(0), 36u);
        EXPECT_EQ(pm_get_pmic_model(1), 0u);
        EXPECT_EQ(pm_get_pmic_model(7), PM_MODEL_UNKNOWN);
        pm_pmic_info info{};
        ASSERT_EQ(pm_get_pmic_info(0, &info), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(info.all_layer_revision, 2u);
        EXPECT_EQ(pm_get_pmic_info(1, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        // Both start at 9, which no call below should give, so the 0 and 1 expected later must
        // have been written by the driver.
        uint32_t index = 9, id = 9;
        EXPECT_EQ(pm_get_pmic_index(36, &index), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(index, 0u);
        // Index 1 reads as model 0, yet a search for model 0 must not match it: 0 is refused as a
        // model, while 5 is a valid model that no PMIC here has.
        EXPECT_EQ(pm_get_pmic_index(0, &index), PM_ERR_FLAG_INVALID_MODEL);
        EXPECT_EQ(pm_get_pmic_index(5, &index), PM_ERR_FLAG_NO_MATCH);
        ASSERT_EQ(pm_get_slave_id(0, 1, &id), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(id, 1u);
        EXPECT_EQ(pm_get_slave_id(0, 2, &id), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_get_slave_id(1, 0, &id), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        // The model's set: four pins, the key's long press.
        EXPECT_EQ(pm_target_information_get_periph_count_info(PM_PROP_GPIO_COUNT, 0), 4u);
        // Counts have no error code: an index without a PMIC, or one out of range, simply has 0 of
        // everything.
        EXPECT_EQ(pm_target_information_get_periph_count_info(PM_PROP_GPIO_COUNT, 1), 0u);
        EXPECT_EQ(pm_target_information_get_periph_count_info(PM_PROP_LDO_COUNT, 7), 0u);
        const uint32_t *press = pm_target_information_get_specific_info(PM_PROP_PWRKEY_PRESS_MS);
        ASSERT_NE(press, nullptr);
        EXPECT_EQ(*press, 1000u);
        const uint32_t *rtc = pm_target_information_get_common_info(PM_PROP_RTC_BASE);
        ASSERT_NE(rtc, nullptr);
        EXPECT_EQ(*rtc, 0x6000u);
        EXPECT_EQ(pm_target_information_get_specific_info(9999), nullptr);
        // The scan: 4 pins on slave 0, 2 + 7 regulators on slave 1.
        uint32_t counts[32] = {};
        uint32_t slave, base, type, subtype;
        // pm_testing_found returns -1 past the last peripheral, which ends the loop. The check on
        // type keeps the index inside counts, so a type of 32 or more is passed over.
        for (uint32_t n = 0; pm_testing_found(n, &slave, &base, &type, &subtype) == 0; ++n)
            if (type < 32) ++counts[type];
        EXPECT_EQ(counts[16], 4u);
        EXPECT_EQ(counts[3], 2u);
        EXPECT_EQ(counts[4], 7u);
        EXPECT_EQ(counts[7], 2u);
    });
}

TEST(Pmic, TheTypeByteAndTheRevisionFixUp) {
    // Each row holds the raw register values and what discovery should make of them. Type 0x51 is
    // accepted; 0x52 and 0x00 leave model 0. For models 1 and 3 a low raw revision is raised by
    // one: model 1 turns 0 into 1 and 1 into 2, but keeps 2 as 2. Model 36 keeps its raw 4.
    struct Case {
        uint8_t type, model, revision;
        uint32_t want_model, want_revision;
    } cases[] = {
        {0x51, 1, 0, 1, 1}, {0x51, 1, 1, 1, 2}, {0x51, 1, 2, 1, 2}, {0x51, 3, 0, 3, 1},
        {0x51, 36, 4, 36, 4}, {0x52, 36, 2, 0, 0}, {0x00, 36, 2, 0, 0},
    };
    for (const Case &c : cases) {
        // The casts to int make the bytes print as numbers; a uint8_t would be streamed as a
        // character.
        SCOPED_TRACE(testing::Message() << "type " << int(c.type) << " model " << int(c.model) << " rev "
                                        << int(c.revision));
        with_pmic(
            [&] {
                // The identification bytes must be in place before pm_version_detect reads them.
                // Only the access layer is opened first, because full start-up also needs a
                // configuration set for the model, and rows such as model 3 may have none.
                sim_pmic_reg_write(0, 0x0103, c.revision);
                sim_pmic_reg_write(0, 0x0104, c.type);
                sim_pmic_reg_write(0, 0x0105, c.model);
                pm_testing_open_access();
                pm_version_detect();
                EXPECT_EQ(pm_get_pmic_model(0), c.want_model);
                pm_pmic_info info{};
                uint32_t id = 0;
                if (c.want_model == 0) {
                    EXPECT_EQ(pm_get_pmic_info(0, &info), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
                    EXPECT_EQ(pm_get_slave_id(0, 0, &id), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
                } else {
                    ASSERT_EQ(pm_get_pmic_info(0, &info), PM_ERR_FLAG_SUCCESS);
                    EXPECT_EQ(info.all_layer_revision, c.want_revision);
                }
            },
            false);
    }
}

TEST(Pmic, APeripheralIsPresentByItsIdentificationBytes) {
    with_pmic([] {
        pm_peripheral_info info{};
        // base_address is the caller's input; the call fills in the type and subtype it reads
        // there.
        info.base_address = 0xC300;
        ASSERT_EQ(pm_get_peripheral_info(0, &info), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(info.type, 16u);
        EXPECT_EQ(info.subtype, 0x11u);
        // The subtype equal to the byte after it: absent, whatever the type.
        sim_pmic_reg_write(0, 0xC306, 0x11);
        // A refusal clears the type but keeps the base address, so the same structure can be
        // passed again, as the next steps do.
        EXPECT_EQ(pm_get_peripheral_info(0, &info), PM_ERR_FLAG_INVALID_PERIPHERAL);
        EXPECT_EQ(info.type, 0u);
        EXPECT_EQ(info.base_address, 0xC300u);
        // The byte after the subtype goes back to 0 first, so that the zero type is the only
        // reason left for the peripheral to be absent.
        sim_pmic_reg_write(0, 0xC306, 0x00);
        sim_pmic_reg_write(0, 0xC304, 0x00);
        EXPECT_EQ(pm_get_peripheral_info(0, &info), PM_ERR_FLAG_INVALID_PERIPHERAL);
        EXPECT_EQ(pm_get_peripheral_info(0, nullptr), PM_ERR_FLAG_PERIPHERAL_NULL);
        // A failed bus access is reported as such and is not mistaken for an absent peripheral.
        info.base_address = 0x7700;   // no channel
        EXPECT_EQ(pm_get_peripheral_info(0, &info), PM_ERR_FLAG_BUS_ERR);
    });
}

// Never expected to run: the next test checks which registrations are accepted, not the delivery
// of interrupts.
void no_isr(void *, uint32_t) {}

TEST(Pmic, TheSpmiDeviceKeepsEightSlotsPerClientAndSixteenClients) {
    with_pmic([] {
        dal_device_handle h = nullptr;
        ASSERT_EQ(dal_string_device_attach(SPMI_DEVICE_NAME, &h), DAL_SUCCESS);
        uint8_t b = 0;
        // Attaching gives a handle but no access yet; the same kind of read succeeds once
        // dal_device_open has run.
        EXPECT_EQ(Spmi_ReadLong(h, 0, 0, 0x0104, &b, 1, nullptr), -1);   // not opened
        EXPECT_EQ(Spmi_ReadLong(nullptr, 0, 0, 0x0104, &b, 1, nullptr), -1);
        ASSERT_EQ(dal_device_open(h, 0), DAL_SUCCESS);
        ASSERT_EQ(Spmi_ReadLong(h, 0, 0, 0x0105, &b, 1, nullptr), 0);
        EXPECT_EQ(b, 36);
        const uint32_t pin = 0xC0;   // slave 0
        // The mask has one bit for each of a peripheral's eight interrupts, so 0x100 names none of
        // them.
        EXPECT_EQ(Spmi_RegisterIsr(h, pin, 0x100, no_isr, nullptr), -1);
        // 0x03 takes bits 0 and 1. 0x06 is then refused whole for bit 1, though bit 2 is free,
        // while 0x04 overlaps nothing and is accepted for the same peripheral.
        ASSERT_EQ(Spmi_RegisterIsr(h, pin, 0x03, no_isr, nullptr), 0);
        EXPECT_EQ(Spmi_RegisterIsr(h, pin, 0x06, no_isr, nullptr), -1);   // shares bit 1
        ASSERT_EQ(Spmi_RegisterIsr(h, pin, 0x04, no_isr, nullptr), 0);    // a second slot
        // Slots are counted per registration, not per peripheral: 0xC0 already holds two, these
        // three make five, and the next three fill all eight.
        for (uint32_t p = 0xC1; p <= 0xC3; ++p) ASSERT_EQ(Spmi_RegisterIsr(h, p, 0x01, no_isr, nullptr), 0);
        ASSERT_EQ(Spmi_RegisterIsr(h, 0x08, 0x02, no_isr, nullptr), 0);
        ASSERT_EQ(Spmi_RegisterIsr(h, 0x61, 0x01, no_isr, nullptr), 0);
        ASSERT_EQ(Spmi_RegisterIsr(h, 0x31, 0x01, no_isr, nullptr), 0);   // the eighth
        EXPECT_EQ(Spmi_RegisterIsr(h, 0x50, 0x01, no_isr, nullptr), -1);   // no ninth
        EXPECT_EQ(Spmi_UnregisterIsr(h, 0x50, 0x01), -1);
        // One mask may cover several registrations: 0x07 spans both 0x03 and 0x04. The room it
        // frees lets 0x50, refused just before, register now.
        ASSERT_EQ(Spmi_UnregisterIsr(h, pin, 0x07), 0);
        ASSERT_EQ(Spmi_RegisterIsr(h, 0x50, 0x01, no_isr, nullptr), 0);
        // Sixteen places: one more attach is refused and counts nothing.
        std::vector<dal_device_handle> more;
        // Filling up to the limit, rather than attaching a fixed number, keeps the test
        // independent of how many clients the drivers hold after pm.
        while (spmi_device_client_count() < SPMI_DEVICE_CLIENTS) {
            dal_device_handle x = nullptr;
            ASSERT_EQ(dal_string_device_attach(SPMI_DEVICE_NAME, &x), DAL_SUCCESS);
            more.push_back(x);
        }
        dal_device_handle extra = nullptr;
        EXPECT_NE(dal_string_device_attach(SPMI_DEVICE_NAME, &extra), DAL_SUCCESS);
        EXPECT_EQ(extra, nullptr);
        EXPECT_EQ(spmi_device_client_count(), SPMI_DEVICE_CLIENTS);
        for (dal_device_handle x : more) dal_device_detach(x);
        dal_device_detach(h);
        // What remains is the count from before this test attached anything. If the drivers held 2
        // places, h made 3 and the loop added 13, so 16 - 1 - 13 = 2.
        EXPECT_EQ(spmi_device_client_count(), SPMI_DEVICE_CLIENTS - 1 - more.size());
    });
}

TEST(Pmic, ResetSourcesPsHoldAndTheWatchdogTakeTheirTables) {
    with_pmic([] {
        // The first-stage time rounds up to an entry of the driver's table, and the entry's index
        // goes into the register: 100 and 128 ms both give index 4. 10,256 ms is the largest,
        // index 15, and one more is refused.
        struct Source {
            uint32_t s1_ms;
            pm_err_flag_type result;
            uint32_t index;
        } sources[] = {{0, 0, 0}, {1, 0, 1}, {100, 0, 4}, {128, 0, 4}, {10256, 0, 15}, {10257, 17, 0}};
        for (const Source &s : sources) {
            SCOPED_TRACE(s.s1_ms);
            // Cleared for every row, so that an index left by the row before cannot pass for a new
            // one: 100 and 128 expect the same value.
            sim_pmic_reg_write(0, 0x840, 0);
            EXPECT_EQ(pm_pon_reset_source_cfg(0, 0, s.s1_ms, 500, 7), s.result);
            if (s.result == 0) {
                EXPECT_EQ(sim_pmic_reg_read(0, 0x840) & 0x0F, s.index);
                // The other two arguments are translated too: 500 ms is stored as index 5, and
                // reset kind 7 as the value 9.
                EXPECT_EQ(sim_pmic_reg_read(0, 0x841) & 0x07, 5u);
                EXPECT_EQ(sim_pmic_reg_read(0, 0x842) & 0x0F, 9u);
                EXPECT_EQ(sim_pmic_reg_read(0, 0x880) & 0x80, 0x80u);
            }
        }
        // The error names the position of the bad argument, with the PMIC index as the first: 2001
        // is the fourth, kind 6 the fifth and source 3 the second. A wrong PMIC index has the
        // general error instead.
        EXPECT_EQ(pm_pon_reset_source_cfg(0, 0, 100, 2001, 7), PM_ERR_FLAG_PAR4_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_reset_source_cfg(0, 0, 100, 10, 6), PM_ERR_FLAG_PAR5_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_reset_source_cfg(0, 3, 100, 10, 1), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_reset_source_cfg(1, 0, 100, 10, 1), PM_ERR_FLAG_INVALID_PARAMETER);
        // An enabled source is enabled again afterwards.
        sim_pmic_reg_write(0, 0x847, 0x80);
        // Source 1 has its own registers four above those of source 0, with the enable bit in
        // 0x847. The 56 ms asked for gives index 2.
        ASSERT_EQ(pm_pon_reset_source_cfg(0, 1, 56, 0, 1), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x844), 2u);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x847), 0x80u);

        EXPECT_EQ(pm_pon_ps_hold_cfg(0, 9), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_pon_ps_hold_cfg(1, 0), PM_ERR_FLAG_INVALID_PARAMETER);
        // Two kinds share one register value, so the register is cleared between them to show that
        // each call writes the 8 itself.
        for (uint32_t kind : {5u, 6u}) {
            sim_pmic_reg_write(0, 0x85A, 0);
            ASSERT_EQ(pm_pon_ps_hold_cfg(0, kind), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(sim_pmic_reg_read(0, 0x85A), 8u);
            EXPECT_EQ(sim_pmic_reg_read(0, 0x85B), 0x80u);
        }
        ASSERT_EQ(pm_pon_ps_hold_cfg(0, 14), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x85A), 15u);

        EXPECT_EQ(pm_pon_wdog_cfg(0, 128, 1, 1), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_wdog_cfg(0, 1, 128, 1), PM_ERR_FLAG_PAR4_OUT_OF_RANGE);
        // Each call has its own set of reset kinds: the watchdog refuses 6, which
        // pm_pon_ps_hold_cfg accepted above.
        EXPECT_EQ(pm_pon_wdog_cfg(0, 1, 1, 6), PM_ERR_FLAG_PAR5_OUT_OF_RANGE);
        ASSERT_EQ(pm_pon_wdog_cfg(0, 127, 3, 4), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S1), 127u);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_S2), 3u);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_KIND), 7u);
        // Configuring leaves the watchdog off; it takes pm_pon_wdog_enable to set the enable bit.
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_ENABLE), 0u);
        ASSERT_EQ(pm_pon_wdog_enable(0, 1), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, SIM_PMIC_WDOG_ENABLE), 0x80u);
        EXPECT_EQ(pm_pon_wdog_pet(0), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_pon_wdog_enable(0, 0), PM_ERR_FLAG_SUCCESS);
    });
}

// The power-on triggers and the block's other settings (its subtype 1: the
// early timer table, the second reset control and the lock-out).
TEST(Pmic, PowerOnTriggersAndTheBlocksSettings) {
    with_pmic([] {
        // The power key's bit is set beforehand to show that switching another trigger on and off
        // changes that trigger's bit alone.
        sim_pmic_reg_write(0, 0x880, 0x80);
        ASSERT_EQ(pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 1), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x880), 0xA0u);   // bit 5; the power key's bit 7 stays
        EXPECT_EQ(pm_testing_pon_trigger(PM_PON_TRIGGER_USB_CHG), 1);
        ASSERT_EQ(pm_pon_trigger_enable(0, PM_PON_TRIGGER_USB_CHG, 0), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x880), 0x80u);
        EXPECT_EQ(pm_pon_trigger_enable(0, 7, 1), PM_ERR_FLAG_INVALID_TRIGGER);
        EXPECT_EQ(pm_pon_trigger_enable(1, 0, 1), PM_ERR_FLAG_INVALID_PARAMETER);

        ASSERT_EQ(pm_pon_alt_reset_cfg(0, 6), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x866) & 0x0F, 8u);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x867) & 0x80, 0x80u);
        // Kind 5 is refused here, although pm_pon_ps_hold_cfg takes it and treats it like 6.
        EXPECT_EQ(pm_pon_alt_reset_cfg(0, 5), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);

        // Debounce: 5 ms rounds up to 8 (index 3); above 128 is refused.
        ASSERT_EQ(pm_pon_debounce_cfg(0, 2, 5), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x874) & 0x03, 2u);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x875) & 0x07, 3u);
        EXPECT_EQ(pm_pon_debounce_cfg(0, 4, 5), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_debounce_cfg(0, 0, 129), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);

        // Lock-out: 3,000 mV is (3,000 - 1,650) / 50 = 27 in bits 7..3; a
        // hysteresis of 300 mV is 2 in bits 2..1.
        ASSERT_EQ(pm_pon_uvlo_cfg(0, 3000, 300), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x8F2), (27u << 3) | 2u);
        // The range is checked apart from the field width: (2,874 - 1,650) / 50 is about 24, which
        // would fit the five bits, but is still refused.
        EXPECT_EQ(pm_pon_uvlo_cfg(0, 2874, 300), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_uvlo_cfg(0, 3000, 426), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);

        // The early timer table: 100 rounds up to 120 (index 1); a setting
        // past the 3-bit field, or above the table's largest, is refused.
        ASSERT_EQ(pm_pon_timer_cfg(0, 100), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x871) & 0x07, 1u);
        ASSERT_EQ(pm_pon_timer_cfg(0, 7800), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x871) & 0x07, 7u);
        // 7,800 is the last entry that fits, at index 7, so 7,801 would round up to an entry the
        // field cannot hold. Neither refused call may touch the register, which the last check
        // confirms.
        EXPECT_EQ(pm_pon_timer_cfg(0, 7801), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_timer_cfg(0, 25001), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        EXPECT_EQ(sim_pmic_reg_read(0, 0x871) & 0x07, 7u);
    });
}

TEST(Pmic, ThePowerOnBlocksInterruptTriggersAndStatus) {
    with_pmic([] {
        // {edge 0x811, high 0x812, low 0x813} of each trigger, on bit 3.
        const struct {
            // A trigger is built from three registers with a bit per interrupt: edge chooses edge
            // or level, high and low choose the direction. Trigger 2 is edge with high, a rising
            // edge; 4 is edge with both, either edge; 0 is low alone, a low level.
            uint32_t trigger;
            uint32_t edge, high, low;
        } cases[] = {{0, 0, 0, 1}, {1, 0, 1, 0}, {2, 1, 1, 0}, {3, 1, 0, 1}, {4, 1, 1, 1}};
        for (const auto &c : cases) {
            SCOPED_TRACE(c.trigger);
            ASSERT_EQ(pm_pon_irq_set_trigger(0, 3, c.trigger), PM_ERR_FLAG_SUCCESS);
            // Whole registers are compared, so this also requires the bits of the other interrupts
            // to be clear. Interrupt 0 is therefore given its trigger only after this loop.
            EXPECT_EQ(sim_pmic_reg_read(0, 0x811), c.edge << 3);
            EXPECT_EQ(sim_pmic_reg_read(0, 0x812), c.high << 3);
            EXPECT_EQ(sim_pmic_reg_read(0, 0x813), c.low << 3);
        }
        EXPECT_EQ(pm_pon_irq_set_trigger(0, 3, 5), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        EXPECT_EQ(pm_pon_irq_set_trigger(0, 8, 0), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);
        uint8_t st = 9;
        EXPECT_EQ(pm_pon_irq_status(0, 0, 0, nullptr), PM_ERR_FLAG_NULL_POINTER);
        EXPECT_EQ(pm_pon_irq_status(0, 0, 3, &st), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        // The key on a rising edge: real-time, latched, and pending once enabled.
        ASSERT_EQ(pm_pon_irq_set_trigger(0, 0, 2), PM_ERR_FLAG_SUCCESS);
        // The key goes down after the trigger is set, so that the block sees the rising edge and
        // latches it.
        sim_pmic_powerkey(1);
        const uint32_t types[3] = {0, 1, 2};
        // Indexed by status type. The latch fills without the interrupt being enabled; only the
        // pending status depends on the enable.
        const uint8_t want_off[3] = {1, 1, 0}, want_on[3] = {1, 1, 1};
        for (uint32_t t : types) {
            ASSERT_EQ(pm_pon_irq_status(0, 0, t, &st), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(st, want_off[t]) << t;
        }
        // No second press is needed: enabling turns the edge already latched into a pending
        // interrupt.
        ASSERT_EQ(pm_pon_irq_enable(0, 0, 1), PM_ERR_FLAG_SUCCESS);
        for (uint32_t t : types) {
            ASSERT_EQ(pm_pon_irq_status(0, 0, t, &st), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(st, want_on[t]) << t;
        }
        // The key is still down here. The latch stays clear all the same, because the trigger is
        // an edge and not a level.
        ASSERT_EQ(pm_pon_irq_clear(0, 0), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_pon_irq_status(0, 0, 1, &st), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(st, 0);
        sim_pmic_powerkey(0);
        ASSERT_EQ(pm_pon_irq_enable(0, 0, 0), PM_ERR_FLAG_SUCCESS);
    });
}

int g_long_presses = 0;
void long_press() { ++g_long_presses; }

void sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

TEST(Pmic, APowerKeyHeldPastItsDurationRunsTheFunctionOnceAtRelease) {
    with_pmic([] {
        // The registered function takes no argument, so it counts in a global, which a fresh chip
        // does not reset.
        g_long_presses = 0;
        ASSERT_EQ(pm_pwrkey_long_press_register(long_press), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_pwrkey_long_press_register(nullptr), PM_ERR_FLAG_SUCCESS);   // the first stays
        // Released before 1,000 ms: nothing.
        sim_pmic_powerkey(1);
        // The threshold is the 1,000 ms that the model's set gives. The wait after release brings
        // the time since the press to 1,200 ms, so a measurement still running after the release
        // would show.
        sleep_ms(900);
        sim_pmic_powerkey(0);
        sleep_ms(300);
        EXPECT_EQ(g_long_presses, 0);
        // Held past it: nothing while held, once at the release.
        sim_pmic_powerkey(1);
        sleep_ms(1500);
        EXPECT_EQ(g_long_presses, 0);
        sim_pmic_powerkey(0);
        // Leaves time for the release to be handled; the longer wait after it shows that the
        // function is not run again.
        sleep_ms(100);
        EXPECT_EQ(g_long_presses, 1);
        sleep_ms(1000);
        EXPECT_EQ(g_long_presses, 1);
        // A short press again does nothing.
        sim_pmic_powerkey(1);
        sleep_ms(200);
        sim_pmic_powerkey(0);
        sleep_ms(1500);
        EXPECT_EQ(g_long_presses, 1);
    });
}

}  // namespace
