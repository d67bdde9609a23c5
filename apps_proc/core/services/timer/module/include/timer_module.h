/*
 * Timers for user modules: the timer service offered through module service
 * ids 65786 to 65794 (the registry's row {65786, 50}; ids of the row above
 * 65794 answer -1). A module knows its timers and its callback-delivery
 * records only by 32-bit tokens that the kernel issued to it; a token of
 * another module, or one never issued, is refused with -2 and nothing read
 * or written. Signal notifications set bits of an event-flag group in the
 * module's memory; callback notifications are queued on a callback-delivery
 * record that a thread of the module drains (65793) and runs in user space.
 *
 * Records in module memory, little-endian 32-bit words:
 *   define attributes (16 bytes): deferrable (1: timer_default_group, else
 *     timer_non_deferrable_group), kind (low byte: 0 none, 1 signal, 2
 *     callback), target (event-flag group / callback), data (mask / argument)
 *   set attributes (20 bytes): first duration low, high; reload low, high;
 *     unit (low byte, 0..5; 0 = 19.2 MHz counts)
 *   information request (2 bytes): kind (0 expiry count, 1 duration set
 *     for, 2 time left), unit
 *   a taken callback (8 bytes): callback, data
 *
 * Kernel callers use the timer_api_* calls: the same tokens, owned by the
 * kernel, with plain copies instead of the checked copies to module memory.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define TIMER_MODULE_FIRST_ID 65786u
#define TIMER_MODULE_ROW_COUNT 50u
enum {
    TIMER_MODULE_DEFINE = 65786,
    TIMER_MODULE_SET = 65787,
    TIMER_MODULE_STOP = 65788,
    TIMER_MODULE_UNDEFINE = 65789,
    TIMER_MODULE_INFO = 65790,
    TIMER_MODULE_SLEEP = 65791,
    TIMER_MODULE_TIME = 65792,
    TIMER_MODULE_TAKE_CALLBACK = 65793,
    TIMER_MODULE_CREATE_RECORD = 65794,
};

/* Results. */
#define TIMER_API_OK 0
#define TIMER_API_FAILED (-1)
#define TIMER_API_BAD_ARG (-2)
#define TIMER_API_NO_MEMORY (-3)
#define TIMER_API_NOT_RUNNING (-4)
#define TIMER_API_BAD_KIND (-8)
#define TIMER_API_UNDEF_NOT_RUNNING (-15)

/* Kinds of notification. */
#define TIMER_API_NOTIFY_NONE 0u
#define TIMER_API_NOTIFY_SIGNAL 1u
#define TIMER_API_NOTIFY_CALLBACK 2u

/* Formats of the time (65792): 16 bytes are always stored. */
#define TIME_API_FORMAT_STAMP 16u
#define TIME_API_FORMAT_MS 17u
#define TIME_API_FORMAT_SECS 18u
#define TIME_API_FORMAT_JULIAN 19u

typedef uint32_t timer_api_handle;   /* a token; 0 none */
typedef uint32_t timer_api_record;   /* a callback-delivery record's token */

typedef struct timer_api_attr {
    uint32_t deferrable;
    uint8_t kind;
    uint32_t target;    /* kernel callers: a zvrt_signal (kind 1) is not offered; callbacks by address */
    uint32_t data;
} timer_api_attr;

/* The registry's handler of the row. */
int32_t timer_module_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1, uint32_t a2,
                              uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8,
                              uint32_t a9);

/* Kernel callers. A callback of a kernel record is taken with
 * timer_api_take_callback; kind 1 is for modules only. */
int32_t timer_api_create_record(timer_api_record *out);
int32_t timer_api_def(timer_api_handle *out, const timer_api_attr *attr, timer_api_record owner);
int32_t timer_api_set(timer_api_handle handle, uint64_t first, uint64_t reload, uint8_t unit);
int32_t timer_api_set_absolute(timer_api_handle handle, uint64_t count);
int32_t timer_api_stop(timer_api_handle handle);
int32_t timer_api_undef(timer_api_handle handle);
int32_t timer_api_info(timer_api_handle handle, uint8_t kind, uint8_t unit, uint64_t *out);
int32_t timer_api_sleep(uint32_t high, uint32_t low, uint32_t unit, uint32_t deferrable);
int32_t time_api_get(uint32_t format, uint8_t out[16]);
int32_t timer_api_take_callback(timer_api_record record, uint32_t out[2]);

/* Test support: forgets every timer and record (a fresh kernel). */
void timer_module_reset(void);

#ifdef __cplusplus
}
#endif
