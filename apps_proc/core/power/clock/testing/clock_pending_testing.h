/*
 * What the stand-in for the clock driver recorded, and the faults a test can
 * give it (until the clock driver exists).
 */
#pragma once

#include <stdint.h>

#include "clock_driver.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct clock_pending_state {
    uint32_t refs;         /* enables not yet undone */
    uint32_t enables;      /* calls */
    uint32_t disables;
    uint32_t frequency;    /* Hz, as last set */
    uint32_t divider;      /* as last set (1 at first) */
    uint32_t in_reset;     /* 1 while reset is asserted */
} clock_pending_state;

/* 0, or -1 for a clock the driver does not know. */
int clock_pending_get(const char *name, clock_pending_state *out);
/* From now on the clock stays off when enabled (stays_off) and its enable
 * answers enable_result (DAL_SUCCESS: enables count as usual). -1 for an
 * unknown clock. */
int clock_pending_refuse(const char *name, int stays_off, dal_result enable_result);
/* Every clock back to off, with no fault and no calls counted. */
void clock_pending_reset(void);

#ifdef __cplusplus
}
#endif
