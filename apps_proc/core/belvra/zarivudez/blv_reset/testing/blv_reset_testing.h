/*
 * The PMIC watchdog service as tests see it.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of pmic_wdog_disarm so far. */
uint32_t blv_reset_testing_disarms(void);
/* The reset type asked for last (set or not); 0xFFFFFFFF before any. */
uint32_t blv_reset_testing_requested(void);
/* Pets the pet timer still gives before it stops. */
uint32_t blv_reset_testing_pets_left(void);
/* Back to the state of a start: nothing armed, reset type 1, the pet timer
 * not defined (a test's fresh chip has a fresh timer service). */
void blv_reset_testing_forget(void);

#ifdef __cplusplus
}
#endif
