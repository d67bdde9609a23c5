// The battery service over the chip's charger model on I2C instance 2 and
// the ADC: levels from the voltage, the model-36 correction while the cable
// is in, the start-up settings, statuses and states, and a charger that is
// not there.
#include <gtest/gtest.h>

#include <vector>

#include "pmapp_battery.h"
#include "pmapp_vbus.h"
#include "pmic_test_chip.h"
#include "sim_chip.h"
#include "sim_pmic.h"
#include "sim_usb.h"
#include "sim_zvup.h"
#include "timer.h"

namespace {

// The input microvolts of a code, and the code whose VBATT reading is mv.
int64_t uv_for(uint32_t code) { return int64_t(code) * SIM_PMIC_VADC_REFERENCE_UV / SIM_PMIC_VADC_FULL_SCALE; }
void battery_reads(uint32_t mv) {
    for (uint32_t code = 0; code < 0x8000; ++code) {
        const int64_t pin = (int64_t(code) * SIM_PMIC_VADC_REFERENCE_UV * 2 + SIM_PMIC_VADC_FULL_SCALE) /
                            (2 * SIM_PMIC_VADC_FULL_SCALE);
        if (pin * 3 / 1000 == mv) {
            sim_pmic_adc_set(0x83, SIM_PMIC_ADC_UV, uv_for(code));
            return;
        }
    }
    FAIL() << "no code reads " << mv << " mV";
}

void with_battery(const std::function<void()> &body) {
    pmic_test::with_pmic([&] {
        pmapp_battery_forget();
        sim_charger_present(1);
        sim_charger_reg_write(0x39, 0x00);
        sim_charger_reg_write(0x3C, 0x00);
        body();
        sim_charger_present(1);
    });
}

TEST(Battery, LevelsFromTheVoltage) {
    with_battery([] {
        const struct {
            uint32_t mv;
            uint8_t percent;
        } rows[] = {{2000, 0}, {2300, 0}, {3550, 50}, {3700, 56}, {4800, 100}, {5200, 100}};
        for (const auto &row : rows) {
            SCOPED_TRACE(row.mv);
            battery_reads(row.mv);
            uint8_t pct = 0xFF;
            ASSERT_EQ(pmapp_zvapi_get_battery_level(&pct), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(pct, row.percent);
        }
        // The model-36 correction while the charger sees VBUS:
        // 4,000 - (1,500 / 50 + 265) = 3,705 mV, 56 %.
        battery_reads(4000);
        sim_charger_reg_write(0x3C, 0x04);
        uint8_t pct = 0;
        ASSERT_EQ(pmapp_zvapi_get_battery_level(&pct), PM_ERR_FLAG_SUCCESS);
        uint32_t mv = 0, last = 0;
        pmapp_battery_last(&mv, &last);
        EXPECT_EQ(mv, 3705u);
        EXPECT_EQ(pct, 56);
        EXPECT_EQ(pmapp_zvapi_get_battery_level(nullptr), PMAPP_ERR_NULL);
    });
}

TEST(Battery, TheStartSetsTheChargerUpOnce) {
    // The identification resistor decides 0x30 bit 1: 8,622 Ohm (code 2,294)
    // is in 6,375..8,625, 8,626 Ohm (code 2,295) is not.
    for (const auto &[code, bit] : {std::pair{2294u, 0x02}, std::pair{2295u, 0x00}}) {
        SCOPED_TRACE(code);
        with_battery([code = code, bit = bit] {
            sim_pmic_adc_set(0x4D, SIM_PMIC_ADC_UV, uv_for(code));
            uint32_t status = 0;
            ASSERT_EQ(pmapp_zvapi_get_battery_status(&status), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(sim_charger_reg_read(0x30), 0x80 | bit);
            EXPECT_EQ(sim_charger_reg_read(0x06) & 0x03, 0x03);
            EXPECT_EQ(sim_charger_reg_read(0x09) & 0x20, 0x20);
            // Once: a later change of the resistor changes nothing.
            sim_charger_reg_write(0x30, 0);
            ASSERT_EQ(pmapp_zvapi_get_battery_status(&status), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(sim_charger_reg_read(0x30), 0);
        });
    }
}

TEST(Battery, StatusesAndStatesFromTheirRegisters) {
    with_battery([] {
        const struct {
            uint8_t reg, value;
            pm_err_flag_type (*query)(uint32_t *);
            uint32_t expect;
        } rows[] = {
            {0x39, 0x40, pmapp_zvapi_get_battery_status, PMAPP_BATT_OVER_VOLTAGE},
            {0x39, 0x04, pmapp_zvapi_get_battery_status, PMAPP_BATT_LOW_VOLTAGE},
            {0x39, 0x10, pmapp_zvapi_get_battery_status, PMAPP_BATT_MISSING},
            {0x39, 0x14, pmapp_zvapi_get_battery_status, PMAPP_BATT_GOOD},
            {0x39, 0xAB, pmapp_zvapi_get_battery_status, PMAPP_BATT_GOOD},
            {0x38, 0x11, pmapp_zvapi_get_charger_state_a, 0},
            {0x38, 0x44, pmapp_zvapi_get_charger_state_a, 1},
            {0x38, 0x05, pmapp_zvapi_get_charger_state_a, 2},
            {0x3D, 0x04, pmapp_zvapi_get_charger_flag, 1},
            {0x3D, 0xF9, pmapp_zvapi_get_charger_flag, 0},
            {0x00, 0x00, pmapp_zvapi_get_charger_state_b, 0},
        };
        for (const auto &row : rows) {
            SCOPED_TRACE(testing::Message() << "reg 0x" << std::hex << int(row.reg) << " = 0x" << int(row.value));
            sim_charger_reg_write(row.reg, row.value);
            uint32_t out = 0xFFFF;
            ASSERT_EQ(row.query(&out), PM_ERR_FLAG_SUCCESS);
            EXPECT_EQ(out, row.expect);
            sim_charger_reg_write(0x39, 0x00);
        }
        // The running chip's family (99) has no third charger state.
        sim_charger_reg_write(0x3E, 0x01);
        uint32_t out = 0xFFFF;
        EXPECT_EQ(pmapp_zvapi_get_charger_state_c(&out), PMAPP_ERR_NOT_SUPPORTED);
        EXPECT_EQ(out, 0xFFFFu);
    });
}

TEST(Battery, NoBatteryOrNoChargerChip) {
    with_battery([] {
        sim_charger_reg_write(0x39, 0x10);   // no battery at start
        uint8_t pct = 0;
        uint32_t out = 0;
        EXPECT_EQ(pmapp_zvapi_get_battery_level(&pct), PMAPP_ERR_NO_BATTERY);
        EXPECT_EQ(pmapp_zvapi_get_charger_state_b(&out), PMAPP_ERR_NO_BATTERY);
        EXPECT_EQ(pmapp_zvapi_get_battery_status(&out), PMAPP_ERR_NO_BATTERY);
    });
    with_battery([] {
        sim_charger_present(0);
        uint8_t pct = 0;
        uint32_t out = 7;
        EXPECT_EQ(pmapp_zvapi_get_battery_level(&pct), PMAPP_ERR_NOT_SUPPORTED);
        EXPECT_EQ(pmapp_zvapi_get_charger_flag(&out), PMAPP_ERR_NOT_SUPPORTED);
        EXPECT_EQ(pmapp_battery_supported(), 0);
        // The chip coming later changes nothing: it was asked at start.
        sim_charger_present(1);
        EXPECT_EQ(pmapp_zvapi_get_battery_level(&pct), PMAPP_ERR_NOT_SUPPORTED);
    });
}

std::vector<uint32_t> g_levels;
void record_level(uint32_t level) { g_levels.push_back(level); }

uint8_t pmic_reg(uint32_t address) {
    uint8_t v = 0;
    EXPECT_EQ(pm_comm_read_byte(0, address, &v, 0), PM_ERR_FLAG_SUCCESS);
    return v;
}

// The USB stack's VBUS detection: with the charger chip there, the chip is
// set up for the cable and tells the level; without it, the PMIC's pin
// does. Either way both edges are heard. (No message framework runs here:
// the modem's service cannot be watched for, which the answer says, and
// detection runs all the same.)
TEST(Vbus, TheChargerChipIsSetUpAndTellsTheLevel) {
    for (const bool charger : {true, false}) {
        SCOPED_TRACE(charger);
        with_battery([&] {
            g_levels.clear();
            sim_usb::Port &port = sim_chip_usb_port();
            port.set_cable(false);
            sim_charger_present(charger ? 1 : 0);
            EXPECT_EQ(pmapp_usb_vbus_register(nullptr), int(PM_ERR_FLAG_NULL_POINTER));
            EXPECT_EQ(pmapp_usb_vbus_register(record_level), 120);
            EXPECT_EQ(pmapp_usb_vbus_register(record_level), 0);   // once
            if (charger) {
                EXPECT_EQ(sim_charger_reg_read(0x30) & 0x80, 0x80);
                EXPECT_EQ(sim_charger_reg_read(0x09), 0x01);
                EXPECT_EQ(sim_charger_reg_read(0x04) & 0x03, 0x02);
                EXPECT_EQ(sim_charger_reg_read(0x06) & 0x30, 0x20);
            }
            EXPECT_EQ(pmic_reg(0xC042), charger ? 5 : 0);   // the charger's pull setting
            port.set_cable(true);
            timer_sleep(50, T_MSEC, 1);
            port.set_cable(false);
            timer_sleep(50, T_MSEC, 1);
            EXPECT_EQ(g_levels, (std::vector<uint32_t>{0, 1, 0}));
            uint32_t connected = 9, sent = 9, failed = 9;
            pmapp_usb_service_counts(&connected, &sent, &failed);
            EXPECT_EQ(connected + sent + failed, 0u);
            pmapp_usb_vbus_unregister();
            // Gone: nothing more is told.
            port.set_cable(true);
            timer_sleep(50, T_MSEC, 1);
            EXPECT_EQ(g_levels.size(), 3u);
            port.set_cable(false);
        });
    }
}

}  // namespace
