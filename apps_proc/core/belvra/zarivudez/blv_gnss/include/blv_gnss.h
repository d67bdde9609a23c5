/*
 * The device application's GNSS module: for now the helpers its satellite
 * and position reports use.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The class of a satellite's status code in a satellite report: 3 tracked,
 * 2 for codes 1, 2, 3 and 8, 1 otherwise. */
uint32_t blv_gnss_sv_status_class(uint32_t status);
/* The current time in UNIX seconds; 0 while the clock reads a year before
 * 2018. */
uint64_t blv_gnss_get_utc_seconds(void);

#ifdef __cplusplus
}
#endif
