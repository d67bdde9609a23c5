/*
 * Time of day: the time the rest of the system reads (time base 1 when its
 * offset is not zero, else base 2; time_genoff.h), and the uptime since the
 * "time" start-up hook. Until the bases' start-up has run, the time of day
 * is the uptime.
 */
#pragma once

#include <stdint.h>

#include "time_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The time of day as a time stamp; 0. */
int32_t time_get(time_timestamp *ts);
/* The same in milliseconds, seconds since 1980-01-06 00:00:00, a calendar
 * record. */
void time_get_ms(uint64_t *ms);
uint32_t time_get_secs(void);
void time_get_julian(time_julian *julian);
/* time_get_secs plus the leap seconds the modem told, once it told them. */
uint32_t time_get_secs_leap_adjusted(void);
/* Sets base 1 from a calendar record. */
void time_set_julian(const time_julian *julian);
/* Milliseconds and seconds since the "time" start-up hook. */
void time_get_uptime_ms(uint64_t *ms);
uint32_t time_get_uptime_secs(void);
/* 1 when the real-time clock takes the record (24-hour mode), 0 when it
 * does not or no check is installed. */
uint32_t time_rtc_julian_valid(const time_julian *julian);

/* Start-up hook "time": the time lock and the uptime reference. */
void time_init(void);

#ifdef __cplusplus
}
#endif
