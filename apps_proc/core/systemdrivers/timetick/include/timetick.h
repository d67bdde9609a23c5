/*
 * Time tick ("SystemTimer"): reads the chip's 19.2 MHz system counter
 * through a timer frame, converts between counter ticks and time units and
 * programs the frame's compare match.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Gives callers two ways into the time-tick driver: tables of function pointers that begin with
   the common dal_interface, and plain functions that take the same device handle. Results come
   back through out pointers, and the dal_result reports whether the call worked. Counts exist in
   32-bit and 64-bit forms, and the narrow ones wrap within minutes at 19.2 MHz. A second, smaller
   table serves the numbered device, which adds bandwidth votes to the 64-bit count. */
#define TIMETICK_DEVICE_NAME "SystemTimer"

/* Time units of the conversions. */
enum {
    /* The conversions take these as a plain uint32_t, so the compiler does not catch a wrong
       number. At 19.2 MHz a microsecond is 19.2 ticks, not a whole number: 5 us is exactly 96
       ticks, 1 us has no exact count. */
    T_TICK = 0,   /* counter ticks */
    T_USEC = 1,
    T_MSEC = 2,
    T_SEC = 3,
    T_MIN = 4,
    T_HOUR = 5,
};

/* The trailing numbers are slot positions, counted on from the common operations in base. Order is
   the contract: an entry added, removed or moved shifts those after it, and callers built against
   the old layout would call the wrong function. */
typedef struct dal_timetick_interface {
    dal_interface base;
    dal_result (*get_zero)(dal_device_handle h, uint32_t *out);                                   /* 10 */
    /* 32 bits of ticks hold about 223.7 seconds: 3 minutes is 3,456,000,000 ticks and fits, 4
       minutes is 4,608,000,000 and does not. */
    dal_result (*cvt_to_ticks32)(dal_device_handle h, uint32_t v, uint32_t unit, uint32_t *out);  /* 11 */
    dal_result (*cvt_from_ticks32)(dal_device_handle h, uint32_t t, uint32_t unit, uint32_t *out);/* 12 */
    dal_result (*get_count)(dal_device_handle h, uint32_t *out);                                  /* 13 */
    dal_result (*get_count_again)(dal_device_handle h, uint32_t *out);                            /* 14 */
    dal_result (*get_elapsed)(dal_device_handle h, uint32_t start, uint32_t unit, uint32_t *out); /* 15 */
    /* Two 32-bit counts cannot show how many times the counter wrapped between them, so spans of
       223.7 seconds or more are ambiguous. Modulo 2^32, from 0xFFFFFFF0 to 0x10 is 0x20 ticks. */
    dal_result (*diff)(dal_device_handle h, uint32_t start, uint32_t end, uint32_t unit,
                       uint32_t *out);                                                            /* 16 */
    /* Holds position 17, so that get_count64 stays at 18. */
    dal_result (*nop17)(dal_device_handle h);                                                     /* 17 */
    dal_result (*get_count64)(dal_device_handle h, uint64_t *out);                                /* 18 */
    dal_result (*get_ms)(dal_device_handle h, uint32_t *out);                                     /* 19 */
    dal_result (*nop20)(dal_device_handle h);                                                     /* 20 */
    dal_result (*get_zero21)(dal_device_handle h, uint32_t *out);                                 /* 21 */
    dal_result (*set_match)(dal_device_handle h, uint32_t value, uint32_t *out);                  /* 22 */
    dal_result (*enable)(dal_device_handle h, uint32_t enable);                                   /* 23 */
    dal_result (*get_freq)(dal_device_handle h, uint32_t *out);                                   /* 24 */
    /* Long spans need this width: one hour is 69,120,000,000 ticks. */
    dal_result (*cvt_to_ticks64)(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out);  /* 25 */
    dal_result (*cvt_from_ticks64)(dal_device_handle h, uint64_t t, uint32_t unit, uint64_t *out);/* 26 */
    dal_result (*store_word)(dal_device_handle h, uint32_t word);                                 /* 27 */
    dal_result (*cvt_to_usec)(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out);     /* 28 */
    /* The input is 64 bits wide but the result only 32, unlike cvt_to_usec. In T_TICK the result
       runs out of range past 223,696,213 us. */
    dal_result (*cvt_from_usec)(dal_device_handle h, uint64_t us, uint32_t unit, uint32_t *out);  /* 29 */
    dal_result (*get_last_match)(dal_device_handle h, uint32_t *out);                             /* 30 */
    dal_result (*ticks_to_usec)(dal_device_handle h, uint64_t t, uint64_t *out);                  /* 31 */
    dal_result (*set_match64)(dal_device_handle h, uint64_t value);                               /* 32 */
    dal_result (*get_match64)(dal_device_handle h, uint64_t *out);                                /* 33 */
    dal_result (*get_interrupt)(dal_device_handle h, uint32_t *out);                              /* 34 */
} dal_timetick_interface;

extern const dal_driver_info dal_timetick_driver_info;

/* These mirror the table's entries, parameter for parameter, except get_zero, get_count_again,
   nop17, nop20 and get_zero21, which are reached through the table alone. */
dal_result timetick_cvt_to_ticks32(dal_device_handle h, uint32_t v, uint32_t unit, uint32_t *out);
dal_result timetick_cvt_from_ticks32(dal_device_handle h, uint32_t t, uint32_t unit, uint32_t *out);
dal_result timetick_get_count(dal_device_handle h, uint32_t *out);
dal_result timetick_get_elapsed(dal_device_handle h, uint32_t start, uint32_t unit, uint32_t *out);
dal_result timetick_diff(dal_device_handle h, uint32_t start, uint32_t end, uint32_t unit, uint32_t *out);
dal_result timetick_get_count64(dal_device_handle h, uint64_t *out);
dal_result timetick_get_ms(dal_device_handle h, uint32_t *out);
dal_result timetick_set_match(dal_device_handle h, uint32_t value, uint32_t *out);
dal_result timetick_enable(dal_device_handle h, uint32_t enable);
dal_result timetick_get_freq(dal_device_handle h, uint32_t *out);
dal_result timetick_cvt_to_ticks64(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out);
dal_result timetick_cvt_from_ticks64(dal_device_handle h, uint64_t t, uint32_t unit, uint64_t *out);
dal_result timetick_store_word(dal_device_handle h, uint32_t word);
dal_result timetick_cvt_to_usec(dal_device_handle h, uint64_t v, uint32_t unit, uint64_t *out);
dal_result timetick_cvt_from_usec(dal_device_handle h, uint64_t us, uint32_t unit, uint32_t *out);
dal_result timetick_get_last_match(dal_device_handle h, uint32_t *out);
dal_result timetick_ticks_to_usec(dal_device_handle h, uint64_t t, uint64_t *out);
dal_result timetick_set_match64(dal_device_handle h, uint64_t value);
dal_result timetick_get_match64(dal_device_handle h, uint64_t *out);
dal_result timetick_get_interrupt(dal_device_handle h, uint32_t *out);

/* The numbered time-tick device: after the common operations, a bandwidth
 * vote (client word, value), its withdrawal (client word) and the 64-bit
 * system counter. */
#define TIMETICK_DEVICE_ID 0x02000003u
/* Both devices use the same handle type, so the compiler cannot tell them apart, yet the first
   entry after base is vote here and get_zero in the other table. */
typedef struct dal_timetick_vote_interface {
    dal_interface base;
    dal_result (*vote)(dal_device_handle h, uint32_t client, uint32_t value);
    dal_result (*withdraw)(dal_device_handle h, uint32_t client);
    dal_result (*get_count64)(dal_device_handle h, uint64_t *out);
} dal_timetick_vote_interface;

extern const dal_driver_info dal_timetick_vote_driver_info;

dal_result timetick_bandwidth_vote(dal_device_handle h, uint32_t client, uint32_t value);
dal_result timetick_bandwidth_withdraw(dal_device_handle h, uint32_t client);
dal_result timetick_vote_count64(dal_device_handle h, uint64_t *out);

/* Records of the "TimeTick Log" go here (until it is a ULog). */
typedef void (*timetick_log_hook)(const char *text);
/* The hook receives only the text, with no context argument, so one that needs state must keep it
   elsewhere. */
void timetick_log_hook_set(timetick_log_hook hook);

#ifdef __cplusplus
}
#endif
