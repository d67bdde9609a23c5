// The PMIC's general-purpose pins over the chip's PMIC model, and VBUS
// detection on GPIO 1, which follows the USB cable: each
// operation's register field, the low/medium-voltage layout of the model's
// pins, argument checks that change nothing, the interrupt, and the
// composite set-ups read back.
#include <gtest/gtest.h>

#include <vector>

#include "pm.h"
#include "pmic.h"
#include "pmic_test_chip.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_usb.h"
#include "timer.h"

namespace {

using pmic_test::with_pmic;

// Pin n's registers start at 0xC000 + n * 0x100 with n counted from 0: pin argument 1 is 0xC1xx,
// while the GPIO 1 of the VBUS tests is argument 0 at 0xC0xx. A failed read marks the test failed
// but lets it go on with the 0 set here.
uint8_t reg(uint32_t address) {
    uint8_t v = 0;
    EXPECT_EQ(pm_comm_read_byte(0, address, &v, 0), PM_ERR_FLAG_SUCCESS);
    return v;
}

// The model's pins are subtype 0x11: the low/medium-voltage layout.
TEST(PmicGpio, EachOperationSetsItsFieldOnly) {
    with_pmic([] {
        struct Case {
            const char *what;
            pm_err_flag_type (*op)(uint32_t, uint32_t, uint32_t);
            uint32_t value;
            uint32_t address;
            // The mask picks the operation's own field, since two operations can share a register:
            // 0xC145 holds the drive strength in bits 0-1 and the buffer in bits 4-5, so buffer 2
            // is expected as 0x20.
            uint8_t mask, expect;
        };
        const Case cases[] = {
            {"enable", pm_gpio_enable, 1, 0xC146, 0x80, 0x80},
            {"source 3", pm_gpio_set_output_source, 3, 0xC144, 0x0F, 3},
            {"source 7 (two lower)", pm_gpio_set_output_source, 7, 0xC144, 0x0F, 5},
            {"drive", pm_gpio_set_out_drv_strength, 2, 0xC145, 0x03, 2},
            {"buffer", pm_gpio_set_out_buffer, 2, 0xC145, 0x30, 0x20},
            {"invert", pm_gpio_set_inversion, 1, 0xC144, 0x80, 0x80},
            {"voltage source", pm_gpio_set_voltage_source, 1, 0xC141, 0x07, 1},
            {"mode", pm_gpio_set_mode, 2, 0xC140, 0x03, 2},
            {"pull", pm_gpio_set_pull, 5, 0xC142, 0x07, 5},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            ASSERT_EQ(c.op(0, 1, c.value), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(reg(c.address) & c.mask, c.expect);
        }
        // Bad values: 17, nothing written.
        const struct {
            pm_err_flag_type (*op)(uint32_t, uint32_t, uint32_t);
            // The limit is not the field's width: voltage source 2 and pull 6 would both fit the
            // three bits of mask 0x07 and are still refused. Output sources 4 and 5 are a gap in
            // the caller's numbers, as source 7 is the one stored as 5.
            uint32_t value, address;
        } bad[] = {{pm_gpio_set_output_source, 4, 0xC144}, {pm_gpio_set_output_source, 5, 0xC144},
                   {pm_gpio_set_output_source, 10, 0xC144}, {pm_gpio_set_out_drv_strength, 4, 0xC145},
                   {pm_gpio_set_out_buffer, 3, 0xC145},    {pm_gpio_set_voltage_source, 2, 0xC141},
                   {pm_gpio_set_mode, 4, 0xC140},          {pm_gpio_set_pull, 6, 0xC142},
                   {pm_gpio_set_inversion, 2, 0xC144}};
        for (const auto &b : bad) {
            SCOPED_TRACE(b.value);
            const uint8_t before = reg(b.address);
            EXPECT_EQ(b.op(0, 1, b.value), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
            EXPECT_EQ(reg(b.address), before);
        }
        EXPECT_EQ(pm_gpio_enable(0, 4, 1), PM_ERR_FLAG_PAR2_OUT_OF_RANGE);   // four pins
        // Pin 0 exists, so it is the PMIC index that is refused here, with another error than a
        // bad pin gets.
        EXPECT_EQ(pm_gpio_enable(1, 0, 1), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
        EXPECT_EQ(pm_gpio_enable(7, 0, 1), PM_ERR_FLAG_FEATURE_NOT_SUPPORTED);
    });
}

TEST(PmicGpio, TriggersStatusAndTheSetUpsReadBack) {
    with_pmic([] {
        // Columns are the registers at 0x11, 0x12 and 0x13: edge (1) or level (0), then high or
        // rise, then low or fall. Trigger 2 is {1, 1, 0}, the rising edge; trigger 4 is {1, 1, 1},
        // both edges, which is what the VBUS registration writes to its own pin.
        const uint8_t kTrig[5][3] = {{0, 0, 1}, {0, 1, 0}, {1, 1, 0}, {1, 0, 1}, {1, 1, 1}};
        for (uint32_t t = 0; t < 5; ++t) {
            SCOPED_TRACE(t);
            ASSERT_EQ(pm_gpio_irq_set_trigger(0, 2, t), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(reg(0xC211) & 1, kTrig[t][0]);
            EXPECT_EQ(reg(0xC212) & 1, kTrig[t][1]);
            EXPECT_EQ(reg(0xC213) & 1, kTrig[t][2]);
        }
        EXPECT_EQ(pm_gpio_irq_set_trigger(0, 2, 5), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        // 9 is neither answer, so a call that succeeded without writing the result would show.
        // Selector 3 of the status follows the interrupt enable, and is the highest one taken.
        uint8_t st = 9;
        ASSERT_EQ(pm_gpio_irq_enable(0, 2, 1), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_gpio_irq_status(0, 2, 3, &st), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(st, 1);
        ASSERT_EQ(pm_gpio_irq_enable(0, 2, 0), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_gpio_irq_status(0, 2, 3, &st), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(st, 0);
        EXPECT_EQ(pm_gpio_irq_status(0, 2, 4, &st), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        EXPECT_EQ(pm_gpio_irq_status(0, 2, 0, nullptr), PM_ERR_FLAG_PAR4_OUT_OF_RANGE);
        EXPECT_EQ(pm_gpio_irq_clear(0, 2), PM_ERR_FLAG_SUCCESS);

        pm_gpio_status s{};
        ASSERT_EQ(pm_gpio_config_digital_output(0, 3, 1, 1, 6, 2, 1), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_gpio_status_get(0, 3, &s), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(s.mode, 1u);
        EXPECT_EQ(s.out_buffer, 1u);
        EXPECT_EQ(s.voltage_source, 1u);
        // The status gives the caller's number back, not the stored one: sources from 6 up lie
        // past the gap at 4 and 5.
        EXPECT_EQ(s.output_source, 6u);
        EXPECT_EQ(s.drive_strength, 2u);
        EXPECT_EQ(s.invert, 1u);
        EXPECT_EQ(s.enabled, 1u);
        ASSERT_EQ(pm_gpio_config_digital_input(0, 0, 5, 0, 1, 7), PM_ERR_FLAG_SUCCESS);
        // The record still holds pin 3's values, so mode 0 and invert 0 below also prove that the
        // getter overwrites what was there.
        ASSERT_EQ(pm_gpio_status_get(0, 0, &s), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(s.mode, 0u);
        EXPECT_EQ(s.pull, 5u);
        EXPECT_EQ(s.dtest, 7u);
        EXPECT_EQ(reg(0xC043), 0x81);
        EXPECT_EQ(s.invert, 0u);
        EXPECT_EQ(s.enabled, 1u);
        // A set-up with a bad argument stops before writing.
        EXPECT_EQ(pm_gpio_config_digital_input(0, 0, 5, 0, 1, 5), PM_ERR_FLAG_PAR6_OUT_OF_RANGE);
        // The error names the place of the bad argument, counting the PMIC index as the first: the
        // 4 is the third, the 5 refused above is the sixth.
        EXPECT_EQ(pm_gpio_config_bidirectional(0, 1, 4, 0, 0, 0, 0), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        ASSERT_EQ(pm_gpio_config_default_output(0, 2, 1), PM_ERR_FLAG_SUCCESS);
        ASSERT_EQ(pm_gpio_status_get(0, 2, &s), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(s.mode, 1u);
        EXPECT_EQ(s.invert, 1u);
        // The caller passed no drive strength; 3 is the set-up's own choice.
        EXPECT_EQ(s.drive_strength, 3u);
        EXPECT_EQ(s.output_source, 0u);
        EXPECT_EQ(pm_gpio_status_get(0, 2, nullptr), PM_ERR_FLAG_PAR3_OUT_OF_RANGE);
        uint8_t level = 9;
        ASSERT_EQ(pm_gpio_input_level(0, 0, &level), PM_ERR_FLAG_SUCCESS);
        // Pin 0 follows the USB cable, which this test never sets, so just the range can be
        // checked.
        EXPECT_LE(level, 1);
    });
}

}  // namespace

namespace {

// The callback gets no context pointer, so the levels heard go into a global that each VBUS test
// clears first.
std::vector<uint32_t> g_levels;
void record_level(uint32_t level) { g_levels.push_back(level); }
// 99 can be no level: if a second registration replaced the first callback, it would show up in
// the list.
void other_level(uint32_t) { g_levels.push_back(99); }

TEST(PmicVbus, GpioOneFollowsTheCableAndTheCallbackHearsEachChange) {
    with_pmic([] {
        g_levels.clear();
        sim_usb::Port &port = sim_chip_usb_port();
        port.set_cable(false);
        EXPECT_EQ(pm_vbus_register(nullptr, nullptr), int(PM_ERR_FLAG_NULL_POINTER));
        // Registering runs the report routine directly. No level is known yet, so it reports even
        // without a latched edge, which puts the first 0 in the list.
        ASSERT_EQ(pm_vbus_register(record_level, nullptr), 0);
        EXPECT_EQ(g_levels, std::vector<uint32_t>{0});   // the level at registration
        // Both edges, a digital input, enabled.
        EXPECT_EQ(reg(0xC011), 1);
        EXPECT_EQ(reg(0xC012), 1);
        EXPECT_EQ(reg(0xC013), 1);
        EXPECT_EQ(reg(0xC046), 0x80);
        EXPECT_EQ(reg(0xC042), 0);   // no pull setting without a charger chip
        EXPECT_EQ(pm_vbus_register(other_level, nullptr), 0);   // the first stays
        port.set_cable(true);
        // Gives the deferred routine time to run between the two edges. Were both latched before
        // one run, it would find the level unchanged and report 1 then 0 through its bounce
        // branch, and the list would look the same.
        timer_sleep(50, T_MSEC, 1);
        port.set_cable(false);
        timer_sleep(50, T_MSEC, 1);
        EXPECT_EQ(g_levels, (std::vector<uint32_t>{0, 1, 0}));
        uint8_t level = 9;
        ASSERT_EQ(pm_gpio_input_level(0, 0, &level), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(level, 0);
        EXPECT_EQ(pm_vbus_state(), 0u);
        pm_vbus_unregister();
        port.set_cable(true);
        timer_sleep(50, T_MSEC, 1);
        EXPECT_EQ(g_levels.size(), 3u);
        // Unregistering turns the interrupt off but leaves the pin an input: the level still
        // follows the cable though nobody is told.
        ASSERT_EQ(pm_gpio_input_level(0, 0, &level), PM_ERR_FLAG_SUCCESS);
        EXPECT_EQ(level, 1);
        port.set_cable(false);
    });
}

// A level source in place of the pin: the pin still interrupts on both
// edges, the level is the source's, and a source that cannot tell leaves
// the last state unreported.
int g_source = 0;
int source_level() { return g_source; }

TEST(PmicVbus, ALevelSourceTellsTheLevelAtThePinsEdges) {
    with_pmic([] {
        g_levels.clear();
        sim_usb::Port &port = sim_chip_usb_port();
        port.set_cable(false);
        // Set before registering, because the registration's own report already asks the source.
        g_source = 0;
        ASSERT_EQ(pm_vbus_register(record_level, source_level), 0);
        EXPECT_EQ(reg(0xC042), 5);   // the charger's pull setting
        EXPECT_EQ(reg(0xC013), 1);   // the fall interrupts too
        g_source = 1;
        port.set_cable(true);
        timer_sleep(50, T_MSEC, 1);
        EXPECT_EQ(pm_vbus_state(), 1u);
        // The routine clears the latch and returns before it touches the state, so the last level
        // stays 1 and no callback comes.
        g_source = -1;
        port.set_cable(false);
        timer_sleep(50, T_MSEC, 1);
        // The cable goes in while the source says 0, so the 0 reported shows that the source
        // outranks the pin. Had the -1 been kept as a 0, this edge would count as a bounce and the
        // list would end 0, 1, 0, 1, 0.
        g_source = 0;
        port.set_cable(true);
        timer_sleep(50, T_MSEC, 1);
        EXPECT_EQ(g_levels, (std::vector<uint32_t>{0, 1, 0}));
        pm_vbus_unregister();
        port.set_cable(false);
    });
}

}  // namespace
