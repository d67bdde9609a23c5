/*
 * The PMIC's battery-backed real-time clock, as the chip models it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Battery-backed real-time clock of the PMIC (slave 0 of the window), the
 * block at 0x6000 with its alarm at 0x6100. It counts whole seconds since
 * 1980-01-06 00:00:00 UTC with the chip's counter while bit 7 of its
 * control register is set. The four count registers hold the count, least
 * significant byte first; writing the four load registers and then the
 * last of them loads the count (the second starts afresh). The adjust
 * register keeps bits 6..0 (the driver's trim, not applied to the count).
 * The alarm: four bytes of seconds and bit 7 of its control register; once
 * the count reaches the alarm while it is enabled, the real-time bit 0 of
 * the alarm peripheral's interrupt block (0x6110..) goes high until the
 * alarm is written or disabled. With a run directory the clock is kept in
 * DIR/rtc and runs on while the image is down (by the host's clock); a new
 * directory starts it at the host's UTC time. */
#define SIM_PMIC_RTC_LOAD0 0x6040u         /* .. 0x6043 */
#define SIM_PMIC_RTC_ADJUST 0x6044u
#define SIM_PMIC_RTC_CTL 0x6046u
#define SIM_PMIC_RTC_CTL_ENABLE 0x80u
#define SIM_PMIC_RTC_COUNT0 0x6048u        /* .. 0x604B, read-only */
#define SIM_PMIC_RTC_ALARM0 0x6140u        /* .. 0x6143 */
#define SIM_PMIC_RTC_ALARM_CTL 0x6146u     /* bit 7 enable */
#define SIM_PMIC_RTC_ALARM_PERIPH 0x61u
/* Seconds from the Unix epoch to 1980-01-06 00:00:00. */
#define SIM_RTC_EPOCH_UNIX 315964800u

/* The clock from outside (apps.ctl, tests): its count and whether it runs;
 * setting it keeps it in DIR/rtc. */
uint32_t sim_rtc_get(int *running);
void sim_rtc_set(uint32_t seconds);
void sim_rtc_set_running(int running);
/* Faults for tests: unsettled, every read of the count's lowest byte finds
 * the count one second on, so that no two reads agree; frozen, the count
 * stands still while the clock reads as running, until a write sets the
 * enable bit (the driver starting it). */
#define SIM_RTC_FAULT_NONE 0
#define SIM_RTC_FAULT_UNSETTLED 1
#define SIM_RTC_FAULT_FROZEN 2
void sim_rtc_set_fault(int fault);

#ifdef __cplusplus
}
#endif
