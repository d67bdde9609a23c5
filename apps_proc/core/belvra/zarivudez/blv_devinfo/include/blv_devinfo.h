/*
 * The loaded application's state and priority through the platform's
 * device-information interface (items 51 priority written, 52 priority
 * read, 53 loaded state), over one handle opened at start-up.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opens the handle (up to 60 tries 100 ms apart): 0, or -1 (printed). */
int init_device_info2(void);
/* The handle opened by init_device_info2 into *handle: 0, or -1 when none
 * is open. */
int blv_devinfo_get_handle(uint32_t *handle);
/* The loaded state 0..4, or -1. */
int blv_get_app_loaded(void);
/* The priority 0 or 1, or -1. */
int blv_get_app_priority(void);
/* Sets the priority (0 or 1; anything else -1 without a call): 0, or -1. */
int blv_set_app_priority(int priority);

#ifdef __cplusplus
}
#endif
