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

/* The customer module's priority calls (0 GNSS, 1 WWAN). They live beside
 * the items they read so that the GNSS module needs no device information.
 * Set: 0 or 1 is set (0, or -1 when it fails); another value does nothing
 * (-1). Get: the priority and the loaded state into the bytes given (each
 * may be null): 0; -1 with nothing written when either read fails or gives
 * a value outside 0..1 or 0..4. */
int at_gps_set_priority(uint8_t priority);
int at_gps_get_priority(uint8_t *priority, uint8_t *loaded);

#ifdef __cplusplus
}
#endif
