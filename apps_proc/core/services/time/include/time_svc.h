/* Time formats of the system: 64-bit time stamps, the calendar record and
 * the unit codes of the timer and time-tick interfaces. Pure arithmetic,
 * re-entrant. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits 63..16 count 1.25 ms units since 1980-01-06 00:00:00; bits 15..0 are
 * a fraction of the unit in steps of 1/49,152 (0 .. 0xBFFF). */
typedef uint64_t time_timestamp;

#define TIME_TS_FRACTION_STEPS 0xC000u   /* steps per 1.25 ms unit */

/* Unit codes (T_TICK .. T_HOUR of the time-tick driver): 0 ticks, 1
 * microseconds, 2 milliseconds, 3 seconds, 4 minutes, 5 hours. Unit 0 is
 * slow-clock ticks in the 32-bit timer and time-tick calls and 19.2 MHz
 * counts in the 64-bit timer calls. */
typedef uint32_t time_unit;

/* Calendar record; day_of_week 0 Monday .. 6 Sunday. */
typedef struct time_julian {
    uint16_t year;
    uint16_t month;    /* 1..12 */
    uint16_t day;      /* 1..31 */
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t day_of_week;
} time_julian;

/* ---- time stamps ---------------------------------------------------- */
void time_ts_add_counts(time_timestamp *ts, uint64_t counts);   /* 19.2 MHz counts */
void time_ts_add_ms(time_timestamp *ts, uint64_t ms);
/* Slow-clock ticks (586 counts each); above 122,965,177,539,126 is fatal. */
void time_ts_add_ticks(time_timestamp *ts, uint64_t ticks);
uint64_t time_ts_to_ms(time_timestamp ts);        /* rounded to the nearest */
uint64_t time_ts_to_secs(time_timestamp ts);
time_timestamp time_ts_from_ms(uint64_t ms);
time_timestamp time_ts_from_secs(uint64_t secs);
uint64_t time_ts_to_frames(time_timestamp ts);    /* 20 ms frames */

/* ---- calendar (valid 1980-01-06 .. 2099-12-31) ----------------------- */
/* Seconds since 1980-01-06 00:00:00. */
void time_jul_from_secs(uint32_t secs, time_julian *julian);
void time_jul_from_ms(uint64_t ms, time_julian *julian);
uint32_t time_jul_to_secs(const time_julian *julian);

/* ---- slow-clock ticks: the counter divided by 586 (about 32.7645 kHz) -- */
/* Milliseconds since start (wraps at 32 bits). */
uint32_t timetick_get(void);
uint64_t timetick_get_counter64(void);

/* Value in a unit to ticks; unit 0 or an unknown code returns the value. */
uint32_t timetick_to_ticks(uint32_t value, time_unit unit);
uint64_t timetick_to_ticks64(uint64_t value, time_unit unit);
/* Ticks to a unit (milliseconds rounded); unit 0 or an unknown code returns
 * the ticks. */
uint32_t timetick_from_ticks(uint32_t ticks, time_unit unit);
uint64_t timetick_convert64(uint64_t ticks, time_unit unit);
/* Ticks since an earlier 32-bit tick count, in the unit. */
uint32_t timetick_elapsed(uint32_t start, time_unit unit);
uint64_t timetick_us_to_unit(uint64_t us, time_unit unit);
uint64_t timetick_ticks_to_us(uint64_t ticks);

/* The time service's record of target properties (48 bytes), zero until
 * the service's start-up fills it from the device configuration. */
typedef struct time_target_config_t {
    uint8_t os_kind;
    uint32_t processor_kind;   /* a 16-bit value */
    uint8_t image_kind;
    uint8_t features[39];
} time_target_config_t;
extern time_target_config_t time_target_config;
/* Copies the whole record into dest (48 bytes). */
void time_target_config_copy(time_target_config_t *dest);
/* Does nothing. */
void time_nop(void);

#ifdef __cplusplus
}
#endif
