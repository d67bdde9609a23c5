/*
 * The customer module's time calls: the calendar time of the time service
 * as a record of six words, its conversion to UNIX seconds, and setting the
 * system time. Times before 2018 count as unknown:
 *
 *   blv_tm now;
 *   at_getTime(&now);                   // all zeros while the clock is unset
 *   uint64_t unix_s = at_getUtcTime(&now);   // 0 for such a record
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Calendar record of the module calls. */
typedef struct blv_tm {
    int32_t tm_year;   /* years since 1900 */
    int32_t tm_mon;    /* 0..11 */
    int32_t tm_mday;   /* 1..31 */
    int32_t tm_hour;
    int32_t tm_min;
    int32_t tm_sec;
} blv_tm;

/* UNIX seconds at the time service's epoch, 1980-01-06 00:00:00. */
#define BLV_TIME_EPOCH_UNIX_SECONDS 315964800u

/* The current calendar time; all six words 0 when the time cannot be read
 * or its year is before 2018. Nothing for a null record. */
void at_getTime(blv_tm *tm);
/* The current calendar time as the clock holds it, whatever its year.
 * Nothing for a null record. */
void blv_get_local_time(blv_tm *tm);
/* The time zone: always 0 (UTC). */
int32_t at_getTimeZone(void);
/* The record in UNIX seconds; 0 for a null record or a year word of 0. */
uint64_t at_getUtcTime(const blv_tm *tm);
/* Sets the system time to UNIX seconds (the low 32 bits): 0, or 1 when the
 * real-time clock does not take the time (nothing set). */
int32_t blv_setTime(uint64_t unix_seconds);

#ifdef __cplusplus
}
#endif
