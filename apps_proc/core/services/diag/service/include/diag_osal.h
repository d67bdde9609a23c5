/*
 * The diagnostic service's thin OS abstraction: critical sections, the
 * signals of its threads, timers that set a signal or call a function, and
 * its threads. Every operation answers OSAL_SUCCESS, or OSAL_NULL_PTR for a
 * null object unless stated.
 */
#pragma once

#include <stdint.h>

#include "timer.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OSAL_SUCCESS 0
#define OSAL_FAILURE 1
#define OSAL_NULL_PTR 2

#define OSAL_MAX_THREADS 30u
#define OSAL_THREAD_STARTED_SIG 0x8000u   /* set on every thread created here */

/* ---- critical sections ------------------------------------------------- */
typedef struct osal_crit_sect_t {
    zvrt_mutex mutex;
    const char *name;
} osal_crit_sect_t;

int osal_init_crit_sect(osal_crit_sect_t *cs, const char *name);
int osal_delete_crit_sect(osal_crit_sect_t *cs);
int osal_enter_crit_sect(osal_crit_sect_t *cs);
int osal_exit_crit_sect(osal_crit_sect_t *cs);
/* The same, ignoring a null section. */
void diag_crit_enter(osal_crit_sect_t *cs);
void diag_crit_exit(osal_crit_sect_t *cs);

/* ---- threads and their signals ----------------------------------------- */
typedef void (*osal_thread_fn)(uint32_t param);

typedef struct osal_tcb_t {
    zvrt_thread thread;
    zvrt_signal sigs;
    osal_thread_fn entry;
    uint32_t param;
    uint8_t used;
} osal_tcb_t;

typedef struct osal_thread_attr_t {
    const char *name;
    uint16_t priority;
    uint32_t stack_size;
    osal_thread_fn entry;
    uint32_t param;
} osal_thread_attr_t;

/* Takes a slot of the thread table (at most OSAL_MAX_THREADS), creates the
 * signal object, the thread (stack size minus 8) and sets
 * OSAL_THREAD_STARTED_SIG. OSAL_FAILURE when the table is full (the reason
 * is kept in osal_last_error()) or the kernel refuses. */
int osal_create_thread(osal_tcb_t *tcb, const osal_thread_attr_t *attr);
/* Frees the slot (the thread must have ended or be ending). */
int osal_delete_thread(osal_tcb_t *tcb);
/* Registers a thread that was created elsewhere (the start-up task) with
 * its own signal object. */
int osal_adopt_thread(osal_tcb_t *tcb);
/* The caller's record, or null. */
osal_tcb_t *osal_thread_self(void);
/* Threads in the table. */
uint32_t osal_thread_count(void);
const char *osal_last_error(void);

int osal_set_sigs(osal_tcb_t *tcb, uint32_t sigs);
int osal_reset_sigs(osal_tcb_t *tcb, uint32_t sigs);
uint32_t osal_get_sigs(osal_tcb_t *tcb);
/* Waits for any of the mask; the signals set (not cleared). */
uint32_t osal_wait(osal_tcb_t *tcb, uint32_t mask);

int osal_in_interrupt(void);
int32_t osal_thread_get_pri(void);
int osal_thread_set_pri(uint16_t priority);

/* ---- timers ------------------------------------------------------------ */
typedef struct osal_timer_t {
    timer_client client;
    uint8_t defined;
    int32_t error;   /* kernel failure of the last call */
} osal_timer_t;
typedef void (*osal_timer_cb)(timer_cb_data_type data);

/* Zeroes the record, then defines it: sets sigs on the thread's signal
 * object, or calls cb(data) on the timer task. */
int osal_def_timer(osal_timer_t *timer, osal_tcb_t *tcb, uint32_t sigs);
int osal_def_timer_cb(osal_timer_t *timer, osal_timer_cb cb, timer_cb_data_type data);
/* One shot after ms (0 stops it). OSAL_FAILURE with error kept when the
 * timer service refuses. */
int osal_set_timer(osal_timer_t *timer, uint32_t ms);
int osal_reset_timer(osal_timer_t *timer);
int osal_undef_timer(osal_timer_t *timer);
/* Remaining ms, 0 when not running. */
uint32_t osal_get_remaining_time(osal_timer_t *timer);
int osal_timer_is_active(osal_timer_t *timer);

#ifdef __cplusplus
}
#endif
