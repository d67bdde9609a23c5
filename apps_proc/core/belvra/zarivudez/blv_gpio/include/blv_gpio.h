/*
 * The GPIO monitor of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "blv_gpio_monitor": 0, or -1. */
int blv_gpio_monitor_init(void);
/* A monitored GPIO's mode (3: not monitored); its level becomes unknown.
 * GPIOs outside the monitor's table are ignored. */
void blv_gpio_monitor_mode_set(uint32_t gpio, uint32_t mode);
/* The mode, 4 for a GPIO outside the table. */
uint32_t blv_gpio_monitor_mode_get(uint32_t gpio);

#ifdef __cplusplus
}
#endif
