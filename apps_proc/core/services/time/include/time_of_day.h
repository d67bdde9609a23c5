/*
 * Time of day: 13 time bases kept as offsets from the uptime, the time the
 * rest of the system reads, and the uptime itself.
 *
 * Only what the fatal path and the device application's prints use is
 * declared so far; the time bases are not built yet
 * (time_of_day_pending.cpp stands in for them).
 */
#pragma once

#include <stdint.h>

#include "time_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The time of day as a time stamp; 0. */
int32_t time_get(time_timestamp *ts);
/* Milliseconds since start-up. */
void time_get_uptime_ms(uint64_t *ms);

#ifdef __cplusplus
}
#endif
