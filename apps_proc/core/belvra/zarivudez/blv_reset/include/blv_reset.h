/*
 * The device application's control of the PMIC's reset: its watchdog and
 * the kind of the next reset. The download-mode path disarms the watchdog
 * and selects a warm reset before it hands over to the processor's
 * watchdog.
 *
 * The device application is not built yet (blv_reset_pending.cpp stands in
 * for it).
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
/* Selects the reset type the firmware environment names. */
void config_reset_type(void);
/* Stops the watchdog service of the customer application. */
void at_WatchdogKill(void);
/* Stops the PMIC watchdog's pet timer and disables the PMIC watchdog. */
void pmic_wdog_disarm(void);
/* Selects the PMIC reset type of the next reset: 0, or -1 (logged) for an
 * unknown type. */
int blv_zv_reset_config_set(uint32_t reset_type);
/* The orderly reset of the device: shuts the device application's services
 * down and asks for a system reset; returns only when the reset did not
 * happen. */
void at_reset(void);

#ifdef __cplusplus
}
#endif
