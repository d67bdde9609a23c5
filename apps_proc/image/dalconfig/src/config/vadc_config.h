// The board's analog inputs: the voltage ADC's channels, its averaged
// channel and GPIO map ("VADC_BSP"), and the ADC device's list of
// voltage-ADC devices ("ADC_BSP").
#pragma once

#include "adc.h"
#include "vadc.h"
#include "vadc_tables.h"

namespace dalconfig {

// The length is taken from the table itself, so a point added to k_vadc_pa_points needs no change
// here. PA_THERM, BLV_TEMP_BATT and BLV_TEMP_PA all point at this one map.
inline constexpr VAdcMapType k_vadc_pa_map = {k_vadc_pa_points, sizeof k_vadc_pa_points / sizeof k_vadc_pa_points[0]};
// One curve serves the four XO_THERM channels, which differ in input, settle time, averaging and
// pull-up.
inline constexpr VAdcMapType k_vadc_xo_map = {k_vadc_xo_points, sizeof k_vadc_xo_points / sizeof k_vadc_xo_points[0]};

// name, input, settle, averaging, decimation, clock, ratio, scaling, pull-up, table
inline constexpr VAdcChannelConfigType k_vadc_channels[] = {
    {"VPH_PWR", 0x83, 0, 0, 2, 2, 3, 1, VADC_SCALE_MILLIVOLTS, 0, nullptr},
    {"VBATT", 0x83, 0, 0, 2, 2, 3, 1, VADC_SCALE_MILLIVOLTS, 0, nullptr},
    {"PMIC_THERM", 0x06, 0, 0, 2, 2, 1, 1, VADC_SCALE_DIE_TEMP, 0, nullptr},
    {"BATT_ID", 0x4D, 1, 0, 2, 1, 1, 1, VADC_SCALE_RESISTANCE, 100000, nullptr},
    {"XO_THERM", 0x4C, 10, 0, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 100000, &k_vadc_xo_map},
    {"XO_THERM_GPS_LOW", 0x6C, 12, 2, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 400000, &k_vadc_xo_map},
    {"XO_THERM_GPS_MED", 0x4C, 10, 2, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 100000, &k_vadc_xo_map},
    {"XO_THERM_GPS_HIGH", 0x2C, 3, 2, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 30000, &k_vadc_xo_map},
    {"PA_THERM", 0x55, 1, 0, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 100000, &k_vadc_pa_map},
    {"BLV_VOLT_EXTERNAL", 0x0D, 0, 0, 2, 2, 429, 39, VADC_SCALE_MILLIVOLTS, 0, nullptr},
    {"BLV_VOLT_BATT", 0x13, 0, 0, 2, 2, 429, 39, VADC_SCALE_MILLIVOLTS, 0, nullptr},
    {"BLV_TEMP_BATT", 0x4E, 1, 0, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 100000, &k_vadc_pa_map},
    {"BLV_TEMP_PA", 0x55, 1, 0, 2, 1, 1, 1, VADC_SCALE_THERMISTOR, 100000, &k_vadc_pa_map},
};

// The three names repeat entries of k_vadc_channels, with pull-ups of 400000, 100000 and 30000 in
// that order, so a channel renamed there must be renamed here.
inline constexpr VAdcAveragedChannelConfigType k_vadc_averaged[] = {
    {"XO_THERM_GPS", "XO_THERM_GPS_LOW", "XO_THERM_GPS_MED", "XO_THERM_GPS_HIGH", {5120, 15360, 32768, 43008}},
};

// The codes for one pin step by 0x20. The XO_THERM inputs step alike, 0x2C, 0x4C and 0x6C going
// with pull-ups of 30000, 100000 and 400000.
inline constexpr uint8_t k_vadc_gpio0[] = {0x12, 0x32, 0x52, 0x72};
inline constexpr uint8_t k_vadc_gpio1[] = {0x13, 0x33, 0x53, 0x73};
inline constexpr uint8_t k_vadc_gpio2[] = {0x14, 0x34, 0x54, 0x74, 0x94};
inline constexpr uint8_t k_vadc_gpio3[] = {0x15, 0x35, 0x55, 0x75, 0x95};
// The list lengths are written by hand and must follow the arrays: four codes for pins 0 and 1,
// five for pins 2 and 3.
inline constexpr VAdcGpioChannelMappingType k_vadc_gpio_map[] = {
    {0, k_vadc_gpio0, 4}, {1, k_vadc_gpio1, 4}, {2, k_vadc_gpio2, 5}, {3, k_vadc_gpio3, 5}};

// The channel count is computed, but the 1 and the 4 are typed in and must change with
// k_vadc_averaged and k_vadc_gpio_map.
inline constexpr VAdcBspType k_vadc_bsp = {
    k_vadc_channels, sizeof k_vadc_channels / sizeof k_vadc_channels[0],
    k_vadc_averaged, 1,
    k_vadc_gpio_map, 4,
    28900,     // full-scale code
    1875000,   // reference, microvolts
    500000,    // longest wait for a conversion, microseconds
    17,        // extra wait
    0, 0x31, 0, 0,
    0,         // end of conversion polled
};

// The same macro names the device's section in k_devices, so the two names cannot drift apart.
inline constexpr const char *k_adc_device_names[] = {VADC_DEVICE_NAME};
inline constexpr AdcBspType k_adc_bsp = {k_adc_device_names, 1};

}  // namespace dalconfig
