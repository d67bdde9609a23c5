/*
 * CoreMutex: a lock object with a table of operations, shared by the power
 * framework and the few drivers that sit beside it (ULog among them).
 *
 * Kinds:
 *   0  recursive, priority-inheriting OS mutex;
 *   1  the shared do-nothing object (every caller gets the same one);
 *   2  interrupt lock: masks interrupts while held, usable where a kind-0
 *      mutex is not (interrupt context, interrupts masked); nests.
 *
 * While the system-wide lock-free flag is on, lock and unlock do nothing and
 * try-lock answers 0 (taken) at once. Argument errors are fatal.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    CORE_MUTEX_KIND_OS = 0,
    CORE_MUTEX_KIND_STUB = 1,
    CORE_MUTEX_KIND_INTLOCK = 2,
};

/* Attribute bit that is not supported: asking for it is fatal. */
#define CORE_MUTEX_ATTR_UNSUPPORTED 0x2u

struct CoreMutex;

/* The four operations, in this order. */
typedef struct CoreMutexVtable {
    int32_t (*lock)(struct CoreMutex *mutex);
    int32_t (*try_lock)(struct CoreMutex *mutex);
    int32_t (*unlock)(struct CoreMutex *mutex);
    void (*destroy)(struct CoreMutex *mutex);
} CoreMutexVtable;

typedef struct CoreMutex {
    void *impl;                 /* what stands behind it (kind dependent) */
    const CoreMutexVtable *ops;
    uint8_t attributes;
} CoreMutex;

/* Never null: running out of memory, an unknown kind and attribute 0x2 are
 * fatal. Kind 1 answers the shared object. */
CoreMutex *core_mutex_create(uint32_t kind, uint32_t attributes);
/* Deletes what kind 0 and 2 made; ignores null and the shared kind-1 object. */
void core_mutex_destroy(CoreMutex *mutex);

/* Waits for ever. Skipped in lock-free mode. */
void core_mutex_lock(CoreMutex *mutex);
void core_mutex_unlock(CoreMutex *mutex);
/* 0 when taken (always in lock-free mode), nonzero when held elsewhere. */
int32_t core_mutex_try_lock(CoreMutex *mutex);

/* Only the driver of "/core/mutex/lockless_mode" switches these; whoever
 * turns the flag on must be the only thing running until it is off again. */
void core_mutex_lockless_on(void);
void core_mutex_lockless_off(void);

/* The power framework's event switch for that flag: a non-zero status turns
 * the core mutexes off, 0 turns them on; each switch is logged. */
void coremutex_lockless_mode_toggle(uint32_t status);

#ifdef __cplusplus
}
#endif
