/*
 * What the stand-in for the orderly reset recorded.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calls of at_reset so far. */
uint32_t blv_reset_pending_resets(void);
void blv_reset_pending_reset(void);

#ifdef __cplusplus
}
#endif
