/*
 * USB OS abstraction: what the USB stack uses of the OS, in its own shape.
 *
 * The whole stack runs under one recursive lock, the giant lock: every entry
 * from other subsystems takes it, the USB thread runs with it, and waiting
 * primitives (sync waits, release-and-sleep, the mutex slots) release it
 * completely while blocked and restore its depth afterwards. Interrupt
 * handlers take no lock; they queue deferred routines.
 *
 * Results follow the error-number style: 0, or -11 (timed out), -12 (no
 * resource), -22 (bad argument), -95 (not supported), -1000 (failure).
 * Misuse (a call from interrupt context where a thread is needed, a bad slot
 * index, a double free, a full table) is a fatal error.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_OS_ETIMEDOUT (-11)
#define HSU_OS_ENOMEM (-12)
#define HSU_OS_EINVAL (-22)
#define HSU_OS_ENOTSUP (-95)
#define HSU_OS_EFAIL (-1000)

/* ---- giant lock ----------------------------------------------------------- */
/* Takes it (one level deeper), recording where at depth 1. */
void hsu_os_giant_lock(const char *file, uint32_t line);
void hsu_os_giant_unlock(void);
int hsu_os_giant_is_held_by_me(void);
/* The depth the calling thread holds (0 when it does not hold it). */
uint32_t hsu_os_giant_depth(void);
/* Releases the lock completely, sleeps, and takes it back to the same depth. */
void hsu_os_giant_release_and_sleep(uint32_t ms);
void hsu_os_get_giant_mutex(zvrt_mutex **out);
/* Fatal from interrupt context. */
void hsu_os_assert_not_in_isr(void);

#define HSU_GIANT_LOCK() hsu_os_giant_lock(__FILE_NAME__, __LINE__)
#define HSU_GIANT_UNLOCK() hsu_os_giant_unlock()

/* ---- the USB thread -------------------------------------------------------- */
/* "HS_USB_0", with the priority and stack of the start-up record of that
 * name. One at a time: the entry runs under the giant lock and then frees the
 * slot. 0; -12 (fatal) when the slot is taken; -1000 when the OS refuses. */
typedef void (*hsu_os_thread_entry)(void *arg);
int hsu_os_thread_create(hsu_os_thread_entry entry, void *arg, zvrt_thread *out);
#define HSU_OS_THREAD_NAME "HS_USB_0"

/* ---- sync objects: counting wake-ups with time-out ------------------------- */
#define HSU_OS_SYNC_OBJECTS 2u
#define HSU_OS_SYNC_WAITERS 4u
/* 0 with *index set; -12 when both are taken. */
int hsu_os_sync_alloc(uint32_t *index);
/* Fatal while waiters or a wake-up are outstanding. */
void hsu_os_sync_free(uint32_t index);
/* Wakes the first waiter, or leaves one pending wake-up (never more). */
void hsu_os_sync_wake(uint32_t index);
/* 0 woken; -11 timed out; -1000 failure. timeout_ms 0 waits for a wake-up
 * however long it takes. Releases the giant lock while blocked. */
int hsu_os_sync_wait(uint32_t index, uint32_t timeout_ms);

/* ---- mutex slots (polled, giant-lock friendly) ------------------------------ */
#define HSU_OS_MUTEX_SLOTS 10u
int hsu_os_mutex_alloc(uint32_t *index);   /* 0; -12 (fatal) when all are taken */
void hsu_os_mutex_free(uint32_t index);    /* fatal when free or locked */
/* Waits in 3 ms naps with the giant lock released. */
void hsu_os_mutex_lock(uint32_t index);
void hsu_os_mutex_unlock(uint32_t index);

/* ---- interrupt lock (nests; restores the posture it found) ----------------- */
void hsu_os_interrupt_lock(void);
void hsu_os_interrupt_unlock(void);

/* 0 for request 129, -95 for any other. */
int hsu_os_bus_request_supported(uint32_t request);

/* ---- time -------------------------------------------------------------------- */
typedef struct hsu_os_time {
    uint32_t sec;
    uint32_t usec;
} hsu_os_time;
/* Since start-up, from the millisecond counter extended to 64 bits. */
void hsu_os_get_time(hsu_os_time *out);
void hsu_os_sleep(uint32_t ms);
void hsu_os_delay_us(uint32_t us);   /* busy wait */
/* Units: 0 32.768 kHz ticks, 1 µs, 2 ms, 3 s, 4 min, 5 h; another unit
 * returns the value unchanged. */
uint64_t hsu_time_to_us(uint64_t value, uint32_t unit);

/* ---- start and stop ----------------------------------------------------------- */
/* Once: the lock (left taken by the caller), sync objects and mutex slots,
 * then the bus (hsu_os_bus.h). 0; -1 when already done; on a failure what
 * was done is undone. */
int hsu_os_abstract_init(void);
/* Both sync objects must be free (fatal otherwise). */
void hsu_os_abstract_uninit(void);

#ifdef __cplusplus
}

// Holds the giant lock for a scope (C++ callers).
class HsuGiantGuard {
public:
    HsuGiantGuard(const char *file, uint32_t line) { hsu_os_giant_lock(file, line); }
    ~HsuGiantGuard() { hsu_os_giant_unlock(); }
    HsuGiantGuard(const HsuGiantGuard &) = delete;
    HsuGiantGuard &operator=(const HsuGiantGuard &) = delete;
};
#endif
