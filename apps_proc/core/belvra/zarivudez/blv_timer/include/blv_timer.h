/*
 * Module timers: up to 32 one-shot timers of the customer module (and of
 * the device tests) over the timer service. Expiries are not reported from
 * the timer service's context: each is queued to the thread "timer_thread",
 * which calls the timer's callback with the timer index. For the module's
 * own timers the callback is the module's dispatcher; the thread then waits
 * until the module reports that its handler finished, so that the module's
 * handlers run one at a time and in expiry order. The power-debug lock 0
 * is held around every handler.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLVIOT_TIMERS_MAX 32u

/* A timer's callback: the timer index (16 bits) in the first word; the
 * module dispatcher (a kernel callback trampoline) has this form. */
typedef void (*blviot_timer_cb)(uint32_t index, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5,
                                uint32_t a6, uint32_t a7, uint32_t a8);

/* Once per boot: count timers (at most 32; more is refused and leaves the
 * service uninitialised); later calls do nothing. */
void at_initTimers(uint16_t count);
/* The module dispatcher that at_startTimer arms timers with. */
void blviot_timer_set_dispatcher(blviot_timer_cb dispatcher);
/* Arms timer for delay ms with the module dispatcher. */
void at_startTimer(uint16_t timer, uint32_t delay_ms);
/* Arms (or re-arms) timer for delay ms (0 counts as 1) with any callback. */
void blviot_timer_start(uint16_t timer, uint32_t delay_ms, blviot_timer_cb callback);
void at_stopTimer(uint16_t timer);
/* Stops every timer and drops the expiries not delivered yet. */
void at_killTimers(void);
/* The module's handler finished (its timer callback's completion). */
void blviot_timercallback_async_done(void);

/* A timer's start count (every start adds one; 0 for an index out of
 * range), for the module-call log and tests. */
uint32_t blviot_timer_start_count(uint16_t timer);

#ifdef __cplusplus
}
#endif
