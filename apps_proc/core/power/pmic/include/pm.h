/*
 * PMIC services the other subsystems call: the reset kind a PS_HOLD drop
 * gives, masked register writes over the PMIC bus, and the battery-backed
 * real-time clock as a calendar record.
 *
 * Only what chip power and the time of day use is declared so far; the PMIC drivers are not
 * built yet (pmic_pending.cpp stands in for them).
 */
#pragma once

#include <stdint.h>

#include "time_svc.h"   /* time_julian */

#ifdef __cplusplus
extern "C" {
#endif

/* The start-up function "pm": brings the PMIC drivers up once, and with
 * them the PMIC client resources drivers vote on ("/pmic/client/usb_hs1",
 * "/pmic/client/sd"). */
void pm(void);

typedef uint32_t pm_err_flag_type;
#define PM_ERR_FLAG_SUCCESS 0u
#define PM_ERR_FLAG_INVALID_PARAMETER 15u
#define PM_ERR_FLAG_PAR2_OUT_OF_RANGE 16u

/* Reset kinds of a PS_HOLD drop (0..8 and 14). */
#define PM_PON_RESET_WARM 0u
#define PM_PON_RESET_SHUTDOWN 1u
#define PM_PON_RESET_HARD 4u

/* The reset kind of a PS_HOLD drop, on PMIC 0 only (15 otherwise; 16 for a
 * kind PS_HOLD does not take). */
pm_err_flag_type pm_pon_ps_hold_cfg(uint32_t pmic_index, uint32_t reset_kind);
/* Writes the masked bits of a register of a PMIC on the bus. */
pm_err_flag_type pm_comm_write_byte_mask(uint32_t slave, uint16_t address, uint8_t mask, uint8_t value);

/* ---- real-time clock --------------------------------------------------- */
/* Display modes: 12-hour records hold hours 1..12, 24-hour ones 0..23. */
#define PM_RTC_12HR_MODE 0u
#define PM_RTC_24HR_MODE 1u
/* Commands of pm_rtc_rw_cmd. */
#define PM_RTC_SET_CMD 0u
#define PM_RTC_GET_CMD 1u

/* 0, or 16 for a mode other than the two above. */
pm_err_flag_type pm_set_rtc_display_mode(uint32_t mode);
/* 0 with the mode in *mode; 15 for null. */
pm_err_flag_type pm_get_rtc_display_mode(uint8_t *mode);
/* Reads (PM_RTC_GET_CMD) or writes (PM_RTC_SET_CMD) the clock as a calendar
 * record in the display mode. 0; 15 for a null record or another command;
 * 16 for a record the clock cannot hold (pm_rtc_julian_check), which is
 * not written. */
pm_err_flag_type pm_rtc_rw_cmd(uint32_t cmd, time_julian *julian);
/* 1 when the record is a time the clock holds in that display mode
 * (1980-01-06 00:00:00 to 2099-12-31 23:59:59, a real date, day of week
 * 0..6), else 0. */
uint32_t pm_rtc_julian_check(uint32_t mode, const time_julian *julian);
/* The clock's calendar record. */
typedef time_julian pm_rtc_time;
/* Calendar record to seconds since 1980-01-06 00:00:00 (24-hour record);
 * 15 for a null argument. */
pm_err_flag_type pm_rtc_julian_to_secs(const pm_rtc_time *julian, uint32_t *secs);
/* Seconds to a calendar record in the clock's display mode; 15 for null. */
pm_err_flag_type pm_rtc_app_rtc_secs_to_julian(uint32_t secs, pm_rtc_time *julian);
/* Starts (1) or stops (0) the clock's counting: 0, or 23 when the clock
 * is not initialised. */
#define PM_ERR_FLAG_FEATURE_NOT_SUPPORTED 23u
pm_err_flag_type pm_rtc_enable(uint32_t enable);

/* ---- power-on triggers -------------------------------------------------- */
#define PM_PON_TRIGGER_USB_CHG 4u
/* Enables (1) or disables (0) a power-on trigger of a PMIC: 0; 15 for a
 * PMIC other than 0, 16 for a trigger above 7. */
pm_err_flag_type pm_pon_trigger_enable(uint32_t pmic_index, uint32_t trigger, uint32_t enable);

#ifdef __cplusplus
}
#endif
