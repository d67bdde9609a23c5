/*
 * Spinlocks across processors: the chip's hardware mutexes, held with a
 * nesting count and, while any is held, the holder's thread at the highest
 * priority so that nothing else of this processor runs in between.
 * Spinlock 3 serialises shared-memory allocation and look-up, spinlock 2
 * the shared-memory event log.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SPINLOCK_COUNT 8u
#define SPINLOCK_SMEM_ALLOC 3u
#define SPINLOCK_SMEM_LOG 2u

/* n at or above SPINLOCK_COUNT is fatal, and so is releasing a lock this
 * processor does not hold. */
void spin_lock(uint32_t n);
void spin_unlock(uint32_t n);

#ifdef __cplusplus
}
#endif
