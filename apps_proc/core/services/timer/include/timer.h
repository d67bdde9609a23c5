/*
 * Timer services: one-shot and periodic timers for every component, all
 * multiplexed onto the match comparator of the 19.2 MHz system counter.
 *
 * A client owns a timer_client record (never moved while defined), defines
 * it once with its group and notification, then arms, reads, pauses and
 * clears it. Expiries are processed by the task "timer"; signal
 * notifications are set from there and callbacks run on the task
 * "tmr_slave1". Groups can be held back as a whole; timers of deferrable
 * groups need not wake the processor from sleep.
 *
 * Units: in timer_set, timer_get and timer_clr unit 0 is 32.768 kHz
 * slow-clock ticks (586 counts each); in the 64-bit calls unit 0 is counts.
 * Units 1..5 are microseconds, milliseconds, seconds, minutes and hours.
 */
#pragma once

#include <stdint.h>

#include "time_svc.h"
#include "timetick.h"   /* the unit codes T_TICK .. T_HOUR */
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results ---------------------------------------------------------- */
typedef int32_t timer_error_type;
enum {
    TE_SUCCESS = 0,
    TE_INVALID_PARAMETERS = 6,
    TE_TIMER_PAUSED = 8,         /* a paused timer cannot be redefined */
    TE_TIMER_NOT_ACTIVE = 14,    /* the timer was not running */
};

/* ---- notifications ---------------------------------------------------- */
typedef uint8_t timer_notify_type;
enum {
    TIMER_NO_NOTIFY_TYPE = 0x00,
    TIMER_NATIVE_OS_SIGNAL_TYPE = 0x01,   /* set mask bits on a zvrt_signal */
    TIMER_UNSUPPORTED_KIND2_TYPE = 0x02,  /* not supported */
    TIMER_FUNC1_CB_TYPE = 0x04,           /* callback(data) */
    TIMER_FUNC2_CB_TYPE = 0x08,           /* callback(elapsed ms, data) */
    TIMER_NATIVE_OS_SIGNAL2_TYPE = 0x10,  /* not supported */
    TIMER_NO_ACTION_TYPE = 0x20,          /* fires and does nothing */
};

/* Callback data is as wide as a pointer so that a callback can find its
 * object; signal masks use the low 32 bits. */
typedef uintptr_t timer_cb_data_type;
typedef void (*timer_t1_cb_type)(timer_cb_data_type data);
typedef void (*timer_t2_cb_type)(uint32_t elapsed_ms, timer_cb_data_type data);

/* ---- client states ---------------------------------------------------- */
#define TIMER_UNDEF_FLAG 0x0FEDCBA8u
#define TIMER_DEF_FLAG 0x0FEDCBA9u
#define TIMER_SET_FLAG 0x0FEDCBAAu
#define TIMER_EXPIRED_FLAG 0x0FEDCBABu
#define TIMER_CLEARED_FLAG 0x0FEDCBACu
#define TIMER_PAUSED_FLAG 0x0FEDCBADu
#define TIMER_RESUMED_FLAG 0x0FEDCBAEu

#define TIMER_KERNEL_OWNER_MARKER 0x0E3E3E30u
#define TIMER_MODULE_OWNER_MARKER 0x0E3E3E31u

struct timer_internal;

/* A group: its own list is used while the group is held back. */
typedef struct timer_group {
    struct timer_internal *first;
    struct timer_internal *last;
    uint8_t held;
    uint8_t deferrable;
    struct timer_group *next;     /* ring of the groups in use */
} timer_group;

extern timer_group timer_default_group;
extern timer_group timer_non_deferrable_group;

typedef struct timer_client {
    timer_group *group;           /* null: the default group */
    zvrt_signal *sigs;            /* signal target */
    uint32_t mask;
    timer_t1_cb_type func1;
    timer_t2_cb_type func2;
    timer_cb_data_type data;
    timer_notify_type notify_type;
    int32_t handle;               /* internal timer + 1; -1 (or 0) none */
    uint64_t last_expiry;
    uint64_t armed_at;
    uint32_t state;               /* TIMER_*_FLAG */
    uint8_t slave_index;          /* callback task: always 0 */
    uint8_t slave_flag;           /* callbacks through a callback task: always 1 */
    void *owner;                  /* null for the kernel; a module's delivery record */
    uint32_t owner_marker;        /* TIMER_*_OWNER_MARKER */
} timer_client;

typedef timer_client *timer_ptr_type;

/* ---- defining, arming, reading and clearing ---------------------------- */
/* For signal kinds the target is the zvrt_signal and data its mask; for
 * callback kinds the target is the callback and data its argument.
 * 0; 6 for a null client, an unknown or unsupported kind (2, 16), or data
 * without a target; 8 for a paused timer (left paused). Redefining a
 * running timer is a fatal error. */
timer_error_type timer_def(timer_ptr_type timer, timer_group *group, timer_notify_type type,
                           void *target, timer_cb_data_type data);
/* 0, or 6 for a unit above 5 (nothing armed). A null client is fatal. */
timer_error_type timer_set_64(timer_ptr_type timer, uint64_t time, uint64_t reload,
                              time_unit unit);
timer_error_type timer_set(timer_ptr_type timer, uint32_t time, uint32_t reload, time_unit unit);
/* One-shot at an absolute count; a count already past expires at once. */
timer_error_type timer_set_absolute(timer_ptr_type timer, uint64_t expiry);
/* Time left (a paused timer: what it will run for once resumed); 0 when
 * not running; a running timer never reports 0. */
uint64_t timer_get_64(timer_ptr_type timer, time_unit unit);
uint32_t timer_get(timer_ptr_type timer, time_unit unit);
/* The first duration it was last set for, in the unit; 0 without a timer. */
uint64_t timer_get_duration(timer_ptr_type timer, time_unit unit);
uint64_t timer_get_expiry(timer_ptr_type timer);   /* counts; 0 without a timer */
uint64_t timer_get_start(timer_ptr_type timer);    /* armed-at count */
/* Stops the timer. 0 when it was running or paused, 14 otherwise; *left
 * (may be null) gets the time that was left in the unit (a paused timer
 * always 1). */
timer_error_type timer_clr_status(timer_ptr_type timer, time_unit unit, uint64_t *left);
uint64_t timer_clr_64(timer_ptr_type timer, time_unit unit);
uint32_t timer_clr(timer_ptr_type timer, time_unit unit);
/* Clears, then resets every field to the undefined state; 6 for null. */
timer_error_type timer_undef(timer_ptr_type timer);
void timer_pause(timer_ptr_type timer);
void timer_resume(timer_ptr_type timer);
/* 1 while on the active list or a held group's list. */
int timer_is_active(timer_ptr_type timer);
/* Blocks the caller for the duration; non_deferrable 1 wakes from sleep. */
void timer_sleep(uint64_t duration, time_unit unit, uint8_t non_deferrable);

/* ---- notification changes --------------------------------------------- */
#define TIMER_UPDATE_NOTIFICATION_KEY 190u

typedef struct timer_notify_update_type {
    zvrt_signal *sigs;
    uint32_t mask;
    timer_t1_cb_type func1;
    timer_t2_cb_type func2;
    timer_cb_data_type data;
    timer_notify_type notify_type;  /* bits to add; 0 clears the fields */
} timer_notify_update_type;

/* Adds notification kinds to a defined timer (a running one included):
 * bit 32 copies signal and mask, bit 4 the first callback and the data, bit
 * 8 the second callback and the data; no bits clears signal, mask,
 * callbacks and data and keeps the kind. 6 for null arguments, bits other
 * than 4, 8 and 32, or a key other than 190; otherwise 0. */
timer_error_type timer_update_notification(timer_ptr_type timer, uint32_t key,
                                           const timer_notify_update_type *update);
/* Copies target, mask, callbacks, data, kind and state; 6 for nulls. */
timer_error_type timer_copy_definition(timer_ptr_type timer, timer_client *out);
/* Stops and frees every running timer the thread armed. */
void timer_clr_thread_timers(TX_THREAD *thread);

/* ---- groups ----------------------------------------------------------- */
void timer_group_set_deferrable(timer_group *group, uint8_t deferrable);
void timer_group_suspend(timer_group *group);
void timer_group_restore(timer_group *group);

/* ---- sleep support ---------------------------------------------------- */
#define TIMER_NEVER 0x00FFFFFF00000000ull

uint64_t timer_get_first_non_deferrable_expiry(void);  /* TIMER_NEVER when none */
uint64_t timer_time_to_first_non_deferrable(void);     /* counts; 0 when past */
/* Programs the comparator for the first non-deferrable expiry and holds it
 * there; the counts until it (0 when it is not in the future). */
uint64_t timer_hold_match_for_sleep(void);
void timer_release_match_after_sleep(void);
/* The idle thread's forms, which never wait for the service's lock: 0 done
 * (the counts until the first non-deferrable expiry, or the match held as
 * above, to be released with timer_release_match_after_sleep); 1 the lock
 * is busy, nothing done; 2 the service has not started. */
int timer_idle_first_non_deferrable(uint64_t *counts);
int timer_idle_hold_match_for_sleep(void);
uint64_t timer_get_time_till_match(void);              /* counts; 0 when past */
void timer_set_next_match(uint64_t counts);
/* Kinds 1, 2, 16 or 32: the signal gets the mask whenever the first
 * non-deferrable timer changes. 0; 1 when all 4 are taken; 6 otherwise. */
timer_error_type timer_register_first_expiry_notify(timer_notify_type type, zvrt_signal *target,
                                                    uint32_t mask);

/* ---- counters --------------------------------------------------------- */
uint32_t timer_count_active(void);
uint32_t timer_count_paused(void);
uint32_t timer_count_free(void);    /* internal timers not in use */

/* ---- user-module relay ------------------------------------------------ */
/* Expiries of module-owned timers go here (from the task "timer"), with a
 * copy of the client's notification, owner and marker. */
typedef void (*timer_module_relay_type)(const timer_client *notification);
void timer_module_relay_set(timer_module_relay_type relay);

/* ---- start-up --------------------------------------------------------- */
void timer_init(void);        /* group 0, before the tasks */
/* Group 0 init functions: spawn "tmr_slave1" and "timer" from their
 * start-up records and return once the task has hand-shaken. */
void timer_slave1(void);
void timer_task(void);
void timer_post_init(void);   /* group 2 */

#ifdef __cplusplus
}
#endif
