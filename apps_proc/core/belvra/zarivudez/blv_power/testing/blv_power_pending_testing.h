/*
 * The stand-in for the device application's shutdown coordination as tests
 * see and drive it (until the device application exists).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of each entry so far. */
uint32_t blv_power_pending_inits(void);
uint32_t blv_power_pending_notifies(void);
/* What ready_get answers (0 until set). */
void blv_power_pending_set_ready(uint32_t ready);
/* 0: a notification powers the chip off (default); 1: it is only
 * recorded. */
void blv_power_pending_keep_power(uint32_t keep);
void blv_power_pending_reset(void);

#ifdef __cplusplus
}
#endif
