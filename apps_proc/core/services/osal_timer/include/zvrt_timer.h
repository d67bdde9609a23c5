/*
 * OS timers and the system timer.
 *
 * A zvrt_timer is a kernel application timer, one-shot or periodic, that
 * either sets bits of a zvrt_signal (in the kernel's timer thread) or calls a
 * function on a deferred-service-routine worker. Durations in the attribute
 * record are kept in 10 ms kernel ticks; the setters take 19.2 MHz counts
 * and round to the nearest tick (96,000 counts and more round up), the
 * getters give counts back.
 *
 * The system timer calls read the 64-bit 19.2 MHz counter through the
 * "SystemTimer" device and convert between counts and time units.
 *
 * Every call answers a zvrt_result unless its comment says otherwise.
 */
#pragma once

#include <stdint.h>

#include "dal.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- timer attributes ------------------------------------------------- */
/* Type bits. */
#define ZVRT_TIMER_ONESHOT 0x1u        /* no reload allowed */
#define ZVRT_TIMER_NO_AUTO_START 0x4u  /* created inactive; zvrt_timer_start runs it */

/* Notification kinds. */
#define ZVRT_TIMER_NOTIFY_CALLBACK 1u
#define ZVRT_TIMER_NOTIFY_SIGNAL 2u

typedef void (*zvrt_timer_cb)(void *arg);

/* zvrt_timer_attr_init zeroes the whole record. */
typedef struct zvrt_timer_attr {
    uint64_t duration;      /* kernel ticks to the first expiry */
    uint64_t reload;        /* kernel ticks between later expiries; 0 none */
    uint64_t remaining;     /* kernel ticks; filled by zvrt_timer_get_attr */
    uint32_t type;
    uint32_t notify_kind;   /* ZVRT_TIMER_NOTIFY_* */
    void *notify_target;    /* the function, or the zvrt_signal */
    uintptr_t notify_value; /* the function's argument, or the signal mask */
} zvrt_timer_attr;

typedef struct zvrt_timer_obj *zvrt_timer;

/* The setters answer -4 for a null record, else 0. */
zvrt_result zvrt_timer_attr_init(zvrt_timer_attr *attr);
zvrt_result zvrt_timer_attr_set_duration(zvrt_timer_attr *attr, xo_ticks counts);
/* The reload (period after the first expiry). */
zvrt_result zvrt_timer_attr_set_expiry(zvrt_timer_attr *attr, xo_ticks counts);
zvrt_result zvrt_timer_attr_set_type(zvrt_timer_attr *attr, uint32_t type);
zvrt_result zvrt_timer_attr_set_callback(zvrt_timer_attr *attr, zvrt_timer_cb function,
                                         void *argument);
zvrt_result zvrt_timer_attr_set_signal(zvrt_timer_attr *attr, zvrt_signal *signal,
                                       uint32_t mask);
/* -4 for a null argument, else 0. */
zvrt_result zvrt_timer_attr_get_duration(const zvrt_timer_attr *attr, xo_ticks *counts_out);
zvrt_result zvrt_timer_attr_get_expiry(const zvrt_timer_attr *attr, xo_ticks *counts_out);
zvrt_result zvrt_timer_attr_get_remaining(const zvrt_timer_attr *attr, xo_ticks *counts_out);
zvrt_result zvrt_timer_attr_get_type(const zvrt_timer_attr *attr, uint32_t *type_out);

/* ---- timers ----------------------------------------------------------- */
/* 0 with *out_timer; -4 for null arguments, a one-shot type with a reload,
 * or a notification that is not a callback or signal with its target; -3
 * no memory; -7 the deferred routine or the kernel timer could not be made
 * (a duration of 0 ticks is refused by the kernel). */
zvrt_result zvrt_timer_create(zvrt_timer *out_timer, const zvrt_timer_attr *attr);
/* -4 null; -7 kernel error (starting a running timer is one). */
zvrt_result zvrt_timer_start(zvrt_timer timer);
zvrt_result zvrt_timer_stop(zvrt_timer timer);
/* Stops the timer and runs it once after counts; it stays one-shot. */
zvrt_result zvrt_timer_restart(zvrt_timer timer, xo_ticks counts);
/* Copies the attributes and the kernel's remaining ticks. */
zvrt_result zvrt_timer_get_attr(zvrt_timer timer, zvrt_timer_attr *attr_out);
/* -4 for null or anything that is not a live zvrt_timer (nothing is freed);
 * -7 when the kernel refused the delete (the object is freed all the same). */
zvrt_result zvrt_timer_delete(zvrt_timer timer);

/* ---- system timer ----------------------------------------------------- */
/* The "SystemTimer" device, attached on first use; null when absent. */
dal_device_handle zvrt_timer_device_get(void);
/* The 64-bit counter; all ones before the device is attached. */
uint64_t zvrt_timer_get_ticks(void);
/* Unit 0 is counts (value unchanged), 1 microseconds, 2 milliseconds,
 * 3 seconds; any other unit, or no device, gives all ones. */
uint64_t zvrt_timer_convert_time_to_ticks(uint64_t value, uint32_t unit);
uint64_t zvrt_timer_convert_ticks_to_time(uint64_t value, uint32_t unit);

/* User-module service numbers of the system timer. */
#define ZVRT_TIMER_SVC_GET_TICKS 66662u
#define ZVRT_TIMER_SVC_TIME_TO_TICKS 66663u
#define ZVRT_TIMER_SVC_TICKS_TO_TIME 66664u

/* Handler of the three service numbers: the 64-bit result goes to the
 * calling module as two words, the high word to high_out and the low word
 * to low_out (module addresses). 0; -1 for a null address (nothing copied)
 * or another service number (all ones written to both); otherwise the
 * result of the copy into the module when it fails. */
int32_t zvrt_timer_module_service(uint32_t id, uint32_t high_out, uint32_t low_out,
                                  uint32_t value_low, uint32_t value_high, uint32_t unit);

/* For tests that run several chips in one process: forgets the timers and
 * the system-timer handle of an earlier chip, whose heap and devices went
 * with it. */
void zvrt_timer_testing_forget_all(void);

#ifdef __cplusplus
}
#endif
