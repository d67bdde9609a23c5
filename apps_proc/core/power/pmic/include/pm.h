/*
 * The PMIC drivers: register access over the SPMI device, discovery of the
 * PMIC models and their peripherals, the device-configuration property sets
 * of the present model, the power-on block (PS_HOLD, reset sources, the
 * PMIC watchdog, the power key), and the battery-backed real-time clock
 * with its alarm, as seconds and as calendar records.
 *
 * Every operation returns a pm_err_flag_type (0 success).
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "time_svc.h"   /* time_julian */

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "pm" (runs once): opens the SPMI device, detects the
 * PMIC models, opens the property sets, scans the peripherals and hands
 * each to its driver, and brings the PMIC client resources up. */
void pm(void);

typedef uint32_t pm_err_flag_type;
#define PM_ERR_FLAG_SUCCESS 0u
#define PM_ERR_FLAG_BUS_ERR 9u                 /* transfer failed, or not ready */
#define PM_ERR_FLAG_INVALID_PARAMETER 15u      /* bad PMIC index or argument */
#define PM_ERR_FLAG_PAR2_OUT_OF_RANGE 16u
#define PM_ERR_FLAG_PAR3_OUT_OF_RANGE 17u
#define PM_ERR_FLAG_PAR4_OUT_OF_RANGE 18u
#define PM_ERR_FLAG_PAR5_OUT_OF_RANGE 19u
#define PM_ERR_FLAG_PAR6_OUT_OF_RANGE 20u
#define PM_ERR_FLAG_FEATURE_NOT_SUPPORTED 23u  /* or not initialised */
#define PM_ERR_FLAG_RTC_BAD_READ 32u
#define PM_ERR_FLAG_RTC_HALTED 34u
#define PM_ERR_FLAG_INVALID_PERIPHERAL 48u     /* no peripheral at that address */
#define PM_ERR_FLAG_NO_MATCH 56u
#define PM_ERR_FLAG_INT_REGISTER 101u          /* interrupt registration failed */
#define PM_ERR_FLAG_PERIPHERAL_NULL 107u
#define PM_ERR_FLAG_NULL_POINTER 115u
#define PM_ERR_FLAG_INVALID_MODEL 120u
#define PM_ERR_FLAG_DSR_CREATE 129u            /* deferred routine not created */
#define PM_ERR_FLAG_INVALID_TRIGGER 132u
#define PM_ERR_FLAG_NO_BATTERY 134u

/* ---- register access ---------------------------------------------------- */
/* A slave id: 2i (primary) or 2i+1 of PMIC i. Addresses 0x0000..0xFFFE;
 * 0xFFFF and above, or any call before pm, give 9 without a transfer.
 * Every caller passes priority 0. */
pm_err_flag_type pm_comm_read_byte(uint32_t slave_id, uint32_t address, uint8_t *data, uint8_t priority);
/* Reads, then keeps only the mask's bits. */
pm_err_flag_type pm_comm_read_byte_mask(uint32_t slave_id, uint32_t address, uint8_t mask, uint8_t *data,
                                        uint8_t priority);
pm_err_flag_type pm_comm_write_byte(uint32_t slave_id, uint32_t address, uint8_t data, uint8_t priority);
/* new = old & ~mask | value & mask (a read, then a write). */
pm_err_flag_type pm_comm_write_byte_mask(uint32_t slave_id, uint32_t address, uint8_t mask, uint8_t value,
                                         uint8_t priority);
pm_err_flag_type pm_comm_write_byte_array(uint32_t slave_id, uint32_t address, uint32_t count, const uint8_t *data,
                                          uint8_t priority);
pm_err_flag_type pm_comm_read_byte_array(uint32_t slave_id, uint32_t address, uint32_t count, uint8_t *data,
                                         uint8_t priority);

/* ---- discovery ------------------------------------------------------------ */
#define PM_MAX_PMICS 7u
#define PM_PMIC_TYPE 0x51u
#define PM_MODEL_UNKNOWN 0x7FFFFFFFu

typedef struct pm_pmic_info {
    uint32_t model;               /* 0 none */
    uint32_t all_layer_revision;
    uint32_t metal_revision;
} pm_pmic_info;

/* Fills the table of PMIC models once (pm does it). */
void pm_version_detect(void);
/* The model of PMIC index; 0x7FFFFFFF before detection or for an index
 * out of range, 0 for an absent PMIC. */
uint32_t pm_get_pmic_model(uint32_t index);
/* 0, or 23 when absent or not detected; 115 for null. */
pm_err_flag_type pm_get_pmic_info(uint32_t index, pm_pmic_info *info);
/* The first index of that model: 0; 120 for model 0 or 0x7FFFFFFF or a
 * null pointer; 56 when none matches. */
pm_err_flag_type pm_get_pmic_index(uint32_t model, uint32_t *index);
/* Slave 0 or 1 of PMIC index: 0; 23 when slave > 1, index > 6, the PMIC is
 * absent or detection has not run. */
pm_err_flag_type pm_get_slave_id(uint32_t index, uint32_t slave, uint32_t *slave_id);

typedef struct pm_peripheral_info {
    uint16_t base_address;   /* set by the caller: peripheral number x 256 */
    uint8_t type, subtype;
    uint8_t analog_major, analog_minor;
    uint8_t digital_major, digital_minor;
} pm_peripheral_info;

/* Reads the identification bytes of the peripheral at info->base_address:
 * 0 when present; 48 (record zeroed but for the base) when the type byte is
 * 0 or the subtype byte equals the byte after it; 107 for null; 9 for a
 * failed read. */
pm_err_flag_type pm_get_peripheral_info(uint32_t slave_id, pm_peripheral_info *info);

/* ---- property sets ------------------------------------------------------- */
/* Properties of "/apps/pmic/common" and of the model's own set, by id. */
#define PM_PROP_RTC_BASE 20u             /* common: the RTC block's base */
#define PM_PROP_GPIO_BASE 18u            /* common: GPIO 1's base; stride 0x100 */
#define PM_PROP_PWRKEY_PRESS_MS 23u      /* model: the power key's long press */
#define PM_PROP_SMPS_COUNT 102u          /* model: per PMIC index */
#define PM_PROP_LDO_COUNT 104u
#define PM_PROP_GPIO_COUNT 107u
#define PM_PROP_MPP_COUNT 108u
#define PM_PROP_RTC_MODEL 110u
#define PM_PROP_VBUS_COUNT 126u

/* Chooses and opens the model's set (pm does it); stops the system when the
 * model has none. */
void pm_target_information_init(void);
/* The value of a property (a number, or the first word of an array) in the
 * common or the model's set; null when missing. */
const uint32_t *pm_target_information_get_common_info(uint32_t prop_id);
const uint32_t *pm_target_information_get_specific_info(uint32_t prop_id);
/* Element [index] of a model property array; 0 when the property is
 * missing, index > 6 or that PMIC is absent. */
uint32_t pm_target_information_get_periph_count_info(uint32_t prop_id, uint32_t index);

/* Zeroed memory for the drivers' records; out of memory stops the system. */
void pm_malloc(uint32_t size, void **out);

/* ---- power-on block (PMIC index 0 only; 15 for another) ------------------- */
/* Reset kinds 0..14. */
#define PM_PON_RESET_WARM 0u
#define PM_PON_RESET_SHUTDOWN 1u
#define PM_PON_RESET_HARD 4u
/* Reset sources: 0 power key, 1 reset input, 2 both, 4, 5. */
#define PM_PON_RESET_SOURCE_KPDPWR 0u

/* PS_HOLD drop: kinds 0..8 and 14 (23 for another). */
pm_err_flag_type pm_pon_ps_hold_cfg(uint32_t pmic_index, uint32_t reset_kind);
/* A key combination's reset: stage-1 ms (<= 10256, 17 above), stage-2 ms
 * (<= 2000, 18 above), kind 0..5, 7, 14 (19 for another; 16 for a bad
 * source). */
pm_err_flag_type pm_pon_reset_source_cfg(uint32_t pmic_index, uint32_t source, uint32_t s1_ms, uint32_t s2_ms,
                                         uint32_t reset_kind);
pm_err_flag_type pm_pon_reset_source_enable(uint32_t pmic_index, uint32_t source, uint32_t enable);
/* The PMIC watchdog: stage-1 and stage-2 seconds (<= 127; 17, 18 above),
 * kind 0..5, 7..14 (19 for 6). */
pm_err_flag_type pm_pon_wdog_cfg(uint32_t pmic_index, uint32_t s1_sec, uint32_t s2_sec, uint32_t reset_kind);
pm_err_flag_type pm_pon_wdog_enable(uint32_t pmic_index, uint32_t enable);
pm_err_flag_type pm_pon_wdog_pet(uint32_t pmic_index);
/* The interrupt bits of the power-on block (bit 0 the power key). */
pm_err_flag_type pm_pon_irq_enable(uint32_t pmic_index, uint32_t bit, uint32_t enable);
pm_err_flag_type pm_pon_irq_clear(uint32_t pmic_index, uint32_t bit);
/* Triggers: 0 level low, 1 level high, 2 rising, 3 falling, 4 both. */
pm_err_flag_type pm_pon_irq_set_trigger(uint32_t pmic_index, uint32_t bit, uint32_t trigger);
/* Status: 0 real-time, 1 latched, 2 pending. */
pm_err_flag_type pm_pon_irq_status(uint32_t pmic_index, uint32_t bit, uint32_t type, uint8_t *status);

/* Runs fn once at the release of a power-key press held at least the
 * model's press duration (a shorter press does nothing). The system
 * monitor's power-off registers here: it is the registration with the
 * PMIC's interrupts over SPMI that its callers know as
 * spmi_pmic_irq_register_cb. 0; 115 without the
 * duration property; 129 when the deferred routine cannot be made; 101
 * when the interrupt cannot be registered. Registers once (a second call
 * returns 0 and keeps the first function). */
typedef void (*pm_pwrkey_cb)(void);
pm_err_flag_type pm_pwrkey_long_press_register(pm_pwrkey_cb fn);

/* ---- real-time clock --------------------------------------------------- */
/* The clock counts seconds since 1980-01-06 00:00:00 (calendar records in
 * the 24-hour form unless the display mode is 12-hour: there 12 is
 * midnight, 1..11 the morning, 32 noon and 21..31 the afternoon's 1..11). */
#define PM_ERR_FLAG_RTC_INVALID_ARG 14u
#define PM_ERR_FLAG_RTC_DISPLAY_NOT_SET 31u
/* Display modes (2, not set, until one is). */
#define PM_RTC_12HR_MODE 0u
#define PM_RTC_24HR_MODE 1u
/* Commands of pm_rtc_rw_cmd and pm_rtc_alarm_rw_cmd. */
#define PM_RTC_SET_CMD 0u
#define PM_RTC_GET_CMD 1u
/* The one alarm of pm_rtc_alarm_rw_cmd. */
#define PM_RTC_ALARM_ID 1u

/* The driver, by PMIC index (23 when that PMIC has no clock; 9 for a
 * failed transfer). */
/* Loads the count and starts it. */
pm_err_flag_type pm_rtc_start(uint32_t pmic, uint32_t secs);
pm_err_flag_type pm_rtc_stop(uint32_t pmic);
/* 34 while stopped; 32 (and 0 seconds) when no two reads in a row agree
 * within 11 reads; 14 for null. */
pm_err_flag_type pm_dev_hal_rtc_get_time(uint32_t pmic, uint32_t *secs);
/* The trim, 0..127 (14 above or for null). */
pm_err_flag_type pm_rtc_set_time_adjust(uint32_t pmic, uint32_t value);
pm_err_flag_type pm_rtc_get_time_adjust(uint32_t pmic, uint8_t *value);
/* Alarm 0 only (15 for another; 16 for null): set (and enable), read,
 * disable. The alarm interrupts on bit 0 of its peripheral (the clock's
 * block + 0x100) once the count reaches it. */
pm_err_flag_type pm_dev_hal_rtc_alarm_set_time(uint32_t pmic, uint32_t alarm, uint32_t secs);
pm_err_flag_type pm_dev_hal_rtc_alarm_get_time(uint32_t pmic, uint32_t alarm, uint32_t *secs);
pm_err_flag_type pm_dev_hal_rtc_alarm_disable(uint32_t pmic, uint32_t alarm);

/* The calendar layer on PMIC 0: 23 until pm has set it up. */
/* 0 or 1; 15 for another mode. */
pm_err_flag_type pm_set_rtc_display_mode(uint32_t mode);
/* 15 for null, 31 while not set. */
pm_err_flag_type pm_get_rtc_display_mode(uint8_t *mode);
/* Reads (PM_RTC_GET_CMD) or writes (PM_RTC_SET_CMD) the clock as a record
 * in the display mode: 15 for another command, 16 for a null record or, on
 * write, one pm_rtc_julian_check refuses (nothing written); 31 while the
 * display mode is not set. */
pm_err_flag_type pm_rtc_rw_cmd(uint32_t cmd, time_julian *julian);
/* The same on the alarm (writing enables it): alarm_id PM_RTC_ALARM_ID (16
 * for another), 17 for a null or refused record. */
pm_err_flag_type pm_rtc_alarm_rw_cmd(uint32_t cmd, uint32_t alarm_id, time_julian *julian);
/* 1 disables the alarm, but on model 36, which keeps it; 0 does nothing;
 * 15 for another value. */
pm_err_flag_type pm_rtc_alarm_disable(uint32_t disable);
/* Whether the clock was found stopped when pm set the layer up. */
pm_err_flag_type pm_rtc_stopped_at_start(uint8_t *stopped);
/* Disables the alarm as pm_rtc_alarm_disable(1) and marks the clock as
 * found stopped; returns 1. */
uint32_t pm_rtc_power_down_prepare(void);
/* The alarm's status on PMIC 0 (0; 115 for null). */
pm_err_flag_type pm_rtc_alarm_status(uint8_t *status);
/* 1 when the record is a time the clock holds in that display mode
 * (1980-01-06 00:00:00 to 2099-12-31 23:59:59, a real date, day of week
 * 0..6, the hour in the mode's form), else 0. */
uint32_t pm_rtc_julian_check(uint32_t mode, const time_julian *julian);
/* The clock's calendar record. */
typedef time_julian pm_rtc_time;
/* A 24-hour record to seconds: 15 for null, a month outside 1..12 or a
 * time outside the clock's count. */
pm_err_flag_type pm_rtc_julian_to_secs(const pm_rtc_time *julian, uint32_t *secs);
/* Seconds to a 24-hour record (day of week 0); 15 for null. */
pm_err_flag_type pm_rtc_app_rtc_secs_to_julian(uint32_t secs, pm_rtc_time *julian);
/* Starts (1) or stops (0) the clock's counting: 0, or 23 when the clock
 * is not set up. */
pm_err_flag_type pm_rtc_enable(uint32_t enable);
/* The trim as a signed-looking value 0..127 (15 above; for null). */
pm_err_flag_type pmapp_rtc_set_time_adjust(uint32_t value);
pm_err_flag_type pmapp_rtc_get_time_adjust(uint8_t *value);

/* ---- general-purpose pins ------------------------------------------------ */
/* By PMIC index and pin (0 the first, at 0xC000; 16 past the model's
 * count); 23 when that PMIC has no pins; a bad value gives 17 (the third
 * argument) and changes nothing. The low/medium-voltage pins (subtype above
 * 15) lay their mode, source and inversion out otherwise. */
pm_err_flag_type pm_gpio_enable(uint32_t pmic, uint32_t gpio, uint32_t enable);
/* 0..9; 4 and 5 not on low/medium-voltage pins. */
pm_err_flag_type pm_gpio_set_output_source(uint32_t pmic, uint32_t gpio, uint32_t source);
pm_err_flag_type pm_gpio_set_out_drv_strength(uint32_t pmic, uint32_t gpio, uint32_t strength);   /* 0..3 */
pm_err_flag_type pm_gpio_set_inversion(uint32_t pmic, uint32_t gpio, uint32_t invert);            /* 0..1 */
pm_err_flag_type pm_gpio_set_out_buffer(uint32_t pmic, uint32_t gpio, uint32_t buffer);           /* 0..2 */
/* 0..7; 0..1 on low/medium-voltage pins. */
pm_err_flag_type pm_gpio_set_voltage_source(uint32_t pmic, uint32_t gpio, uint32_t source);
/* 0 input, 1 output, 2 bidirectional, 3 analog. */
pm_err_flag_type pm_gpio_set_mode(uint32_t pmic, uint32_t gpio, uint32_t mode);
pm_err_flag_type pm_gpio_set_pull(uint32_t pmic, uint32_t gpio, uint32_t pull);                   /* 0..5 */
pm_err_flag_type pm_gpio_irq_enable(uint32_t pmic, uint32_t gpio, uint32_t enable);
pm_err_flag_type pm_gpio_irq_clear(uint32_t pmic, uint32_t gpio);
/* 0 level low, 1 level high, 2 rising, 3 falling, 4 both edges. */
pm_err_flag_type pm_gpio_irq_set_trigger(uint32_t pmic, uint32_t gpio, uint32_t trigger);
/* 0 real-time, 1 latched, 2 pending, 3 enabled; 18 for a null status. */
pm_err_flag_type pm_gpio_irq_status(uint32_t pmic, uint32_t gpio, uint32_t type, uint8_t *status);
pm_err_flag_type pm_gpio_input_level(uint32_t pmic, uint32_t gpio, uint8_t *level);
/* Set-ups of several of the above, stopping at the first error; a bad
 * argument gives 17.. by its place. DTEST lines 6..9, or 0 for none. */
pm_err_flag_type pm_gpio_config_default_output(uint32_t pmic, uint32_t gpio, uint32_t voltage_source);
pm_err_flag_type pm_gpio_config_digital_input(uint32_t pmic, uint32_t gpio, uint32_t pull, uint32_t voltage_source,
                                              uint32_t strength, uint32_t dtest);
pm_err_flag_type pm_gpio_config_digital_output(uint32_t pmic, uint32_t gpio, uint32_t buffer, uint32_t voltage_source,
                                               uint32_t source, uint32_t strength, uint32_t invert);
pm_err_flag_type pm_gpio_config_bidirectional(uint32_t pmic, uint32_t gpio, uint32_t source, uint32_t pull,
                                              uint32_t voltage_source, uint32_t buffer, uint32_t strength);
typedef struct pm_gpio_status {
    uint32_t mode, voltage_source, pull, drive_strength, out_buffer, invert, output_source, dtest, enabled;
} pm_gpio_status;
/* The pin's settings read back. */
pm_err_flag_type pm_gpio_status_get(uint32_t pmic, uint32_t gpio, pm_gpio_status *status);

/* ---- power-on triggers and settings ------------------------------------- */
#define PM_PON_TRIGGER_USB_CHG 4u
/* Enables (1) or disables (0) a power-on trigger 0..6 (bit trigger + 1 of
 * 0x880): 0; 15 for a PMIC other than 0, 132 for a trigger above 6. */
pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable);
/* The second reset control (a block of type 1 subtype 1 only, else 23):
 * reset kinds 1..4, 6..8, 14 (16 otherwise). */
pm_err_flag_type pm_pon_alt_reset_cfg(uint32_t pmic_index, uint32_t reset_kind);
/* The key debounce: mode 0..3 (16), time in ms up to 128 rounded up to
 * {0, 2, 4, 8, 16, 32, 64, 128} (17 above). */
pm_err_flag_type pm_pon_debounce_cfg(uint32_t pmic_index, uint32_t mode, uint32_t time);
/* Under-voltage lock-out (subtype 1 only, else 23): threshold 2,875..3,225
 * mV (16), hysteresis 175..425 mV (17). */
pm_err_flag_type pm_pon_uvlo_cfg(uint32_t pmic_index, uint32_t threshold_mv, uint32_t hysteresis_mv);
/* The power-on timer, rounded up in the block's table; 16 for a value
 * above the table's largest or past its 3-bit field. */
pm_err_flag_type pm_pon_timer_cfg(uint32_t pmic_index, uint32_t time);

#ifdef __cplusplus
}
#endif
