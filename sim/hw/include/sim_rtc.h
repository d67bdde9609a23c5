/*
 * The PMIC's battery-backed real-time clock, as the chip models it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Battery-backed real-time clock of the PMIC (slave 0 of the window). It
 * counts whole seconds since 1980-01-06 00:00:00 UTC with the chip's
 * counter while bit 7 of its control register is set. The four count
 * registers hold the count, least significant byte first; writing the four
 * load registers and then the last of them loads the count (the second
 * starts afresh). The display register is plain storage for the driver's
 * 12/24-hour setting. With a run directory the clock is kept in DIR/rtc and
 * runs on while the image is down (by the host's clock); a new directory
 * starts it at the host's UTC time. */
#define SIM_PMIC_RTC_CTL 0x6100u
#define SIM_PMIC_RTC_CTL_ENABLE 0x80u
#define SIM_PMIC_RTC_DISPLAY 0x6101u
#define SIM_PMIC_RTC_LOAD0 0x6110u         /* .. 0x6113 */
#define SIM_PMIC_RTC_COUNT0 0x6120u        /* .. 0x6123, read-only */
/* Seconds from the Unix epoch to 1980-01-06 00:00:00. */
#define SIM_RTC_EPOCH_UNIX 315964800u

/* The clock from outside (apps.ctl, tests): its count and whether it runs;
 * setting it keeps it in DIR/rtc. */
uint32_t sim_rtc_get(int *running);
void sim_rtc_set(uint32_t seconds);
void sim_rtc_set_running(int running);

#ifdef __cplusplus
}
#endif
