/*
 * The memory monitor and the wakelocks of the device application.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Starts "blv_memory_monitor": 0, or -1. */
int blv_memory_monitor_start(void);
/* Keeps the processor awake for duration_ms: 0, or -1. */
int blv_wakelock_start(void *lock, uint64_t duration_ms);

#ifdef __cplusplus
}
#endif
