/*
 * Deep sleep of the device application: the customer module powers down
 * the peripherals the application owns (those whose deep-sleep suspend
 * flag is set: the I2C master, UART 1, the CAN-bridge line), stops the
 * heartbeat and GPIO polling, drives GPIO 24 low and waits until the sleep
 * time runs out or a wake-up comes (a rising edge on GPIO 21, the board
 * controller announcing data, at_MonDeepSleepSuspend); then everything is
 * restored in reverse order.
 *
 *   at_configDeepSleepTime(30);
 *   at_MonDeepSleepResume();   // returns after waking
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_DS_WAKE_GPIO 21u
#define BLV_DS_CONTROL_GPIO 24u

/* Creates the deep-sleep event: 0, or -1. */
int blv_MonDeepSleep_init(void);
/* The sleep time in seconds (5 at start). */
void at_configDeepSleepTime(uint16_t seconds);
/* Ends a deep sleep in progress early; outside one nothing changes: 0. */
int at_MonDeepSleepSuspend(void);
/* Runs one deep-sleep cycle in the caller's thread: 1 when UART 1 was
 * powered down and up again (or kept alive), 0 otherwise. */
int at_MonDeepSleepResume(void);
/* An interrupt on the GPIO (rising edge) that counts into *counter and
 * ends the sleep: 0, or -1. */
int blv_ds_irq_register(uint32_t gpio, uint32_t *counter);
int blv_ds_irq_deregister(uint32_t gpio);

#ifdef __cplusplus
}
#endif
