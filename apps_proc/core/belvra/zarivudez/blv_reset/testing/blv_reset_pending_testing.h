/*
 * What the stand-in for the device application's PMIC reset controls
 * recorded (until the device application exists).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of pmic_wdog_disarm so far. */
uint32_t blv_reset_pending_disarms(void);
/* The reset type selected last; 0xFFFFFFFF before any accepted selection. */
uint32_t blv_reset_pending_type(void);
/* Calls of at_reset so far. */
uint32_t blv_reset_pending_resets(void);
void blv_reset_pending_reset(void);

#ifdef __cplusplus
}
#endif
