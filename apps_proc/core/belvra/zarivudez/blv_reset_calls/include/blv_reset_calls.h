/*
 * The customer module's reset, power-off and application watchdog calls.
 * Every reset and power-off first shuts the device application's services
 * down: the boot-loader copies are brought in line and every service
 * registered with the shutdown coordination stops and acknowledges.
 *
 * The application watchdog rides on the PMIC watchdog:
 *
 *   at_WatchdogStart(60);         // the chip resets 60 s from now
 *   left = at_WatchdogKick();     // unless kicked; left: seconds it had
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Shuts the services down and asks for a system reset; returns, after
 * printing "AT_RESET(SW): FAILED !", only when the chip did not reset
 * within 3 s. */
void at_reset(void);
/* Shuts the services down and lets the PMIC watchdog reset the chip in
 * 1 s; when that did not happen within 3 s, falls back to at_reset. */
void at_reset_WD(void);
/* Shuts the services down, asks the system monitor for a power-off and
 * waits until the system is ready for it. */
void at_shutdown(void);
/* Arms the application watchdog: the chip resets seconds from now unless
 * kicked. */
void at_WatchdogStart(uint16_t seconds);
/* Pets the watchdog: the seconds that were left (at most the time-out; 0
 * without a running watchdog); the next deadline is a time-out from now. */
uint16_t at_WatchdogKick(void);
/* Stops the application watchdog and disarms the PMIC watchdog. */
void at_WatchdogKill(void);

#ifdef __cplusplus
}
#endif
