/*
 * The device application's control of the PMIC's reset: its watchdog and
 * the kind of the next reset. The download-mode path disarms the watchdog
 * and selects a warm reset before it hands over to the processor's
 * watchdog.
 *
 * A time-out above 120 s is kept by a pet timer that pets the PMIC
 * watchdog (set to 20 s) every 10 s until the time-out has run out since
 * the last kick:
 *
 *   pmic_wdog_arm(3600);    // the chip resets about an hour after
 *   pmic_wdog_kick();       // the last kick
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reset types of blv_zv_reset_config_set. */
#define BLV_RESET_WARM 0u
#define BLV_RESET_HARD 1u
#define BLV_RESET_XVDD 2u
#define BLV_RESET_WARM_ALT 3u

/* Pets the PMIC watchdog. */
void pmic_wdog_kick(void);
/* Arms the PMIC watchdog to bite after seconds unless kicked. */
void pmic_wdog_arm(uint32_t seconds);
/* Kicks, then arms with 3600 s (start-up). */
void pmic_wdog_init(void);
/* Selects the reset type the firmware environment's "reset_type" names:
 * "dl" or "warm" 0, "hard" 1, "xvdd" 2, anything else 1. */
void config_reset_type(void);
/* Stops the PMIC watchdog's pet timer and disables the PMIC watchdog. */
void pmic_wdog_disarm(void);
/* Selects the PMIC reset type of the next reset and whether a fatal error
 * stops the chip in download mode (type 0 only): 0, or -1 for an unknown
 * type (nothing changed) or a PMIC failure (printed). */
int blv_zv_reset_config_set(uint32_t reset_type);
/* The secure-call client gives, at its start, the setter of the crash
 * download preference that a reset type carries; until then the type sets
 * the PMIC alone. */
void blv_reset_dload_pref_use(void (*set)(uint32_t value));
/* The type set last (1 at start). */
uint32_t blv_zv_reset_config_get(void);
/* The hardware watchdog resets the chip at once. */
void blv_watchdog_force_bite(void);
/* Never returns, so that the watchdogs fire. */
void blv_hang(void);

#ifdef __cplusplus
}
#endif
