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

#ifdef __cplusplus
}
#endif
