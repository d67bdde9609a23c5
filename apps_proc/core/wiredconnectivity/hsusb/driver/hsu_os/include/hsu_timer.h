/*
 * The USB stack's timers. A timer is found again by its key, callback and
 * data: creating one that exists shares it. Its callback runs in the timer
 * service's context, or as a command of the adaptation-layer task, under the
 * giant lock (flag 4) or without it (flag 8).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HSU_TIMER_ENTRIES 72u   /* entry 0 is never used */

/* Flags. */
#define HSU_TIMER_FLAG_UNSUPPORTED 0x1u      /* fatal */
#define HSU_TIMER_FLAG_NO_RESTART 0x2u       /* a start while running is fatal */
#define HSU_TIMER_FLAG_AL_TASK 0x4u          /* callback in hsu_al_task, giant lock held */
#define HSU_TIMER_FLAG_AL_TASK_UNLOCKED 0x8u /* callback in hsu_al_task, no lock */

/* Keys of the stack's timers. */
enum {
    HSU_TIMER_KEY_ECM_TX = 3,
    HSU_TIMER_KEY_LOG_WATCHDOG_1 = 7,
    HSU_TIMER_KEY_LOG_WATCHDOG_2 = 8,
    HSU_TIMER_KEY_WAKEUP_GPIO = 9,
    HSU_TIMER_KEY_RM_WAKEUP = 10,
    HSU_TIMER_KEY_LPM_ENTRY = 11,
    HSU_TIMER_KEY_LPM_DISCONNECT = 12,
    HSU_TIMER_KEY_SPARE = 13,
    HSU_TIMER_KEY_SYNC = 14,
    HSU_TIMER_KEY_VBUS = 24,
};

/* Units as the timer service's: 0 slow-clock ticks, 1 µs, 2 ms, 3 s, 4 min,
 * 5 h. */
#define HSU_TIMER_UNIT_MS 2u

typedef void (*hsu_timer_cb)(void *data);
typedef uint32_t hsu_timer_handle;   /* 1..71; 0 is no timer */

/* A full table or flag 1 is fatal. */
hsu_timer_handle hsu_timer_create(uint8_t key, uint32_t flags, hsu_timer_cb cb, void *data);
void hsu_timer_start(hsu_timer_handle h, uint32_t time, uint32_t unit);
/* An unset handle is only logged. */
void hsu_timer_cancel(hsu_timer_handle h);
/* Time left in the unit; 0 when not running. */
uint32_t hsu_timer_get(hsu_timer_handle h, uint32_t unit);
int hsu_timer_is_running(hsu_timer_handle h);

#ifdef __cplusplus
}
#endif
