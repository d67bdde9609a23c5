/*
 * Terrestrial positioning of the device application: one fix at a time
 * from the network-based positioning service of the location interface,
 * run by the thread "blv_location_wpn_thread" and posted to the message
 * loop as "OEM_WPN_LOC_INF_MSG" with an 80-byte report.
 *
 *   at_WpnGet(30000);      // the module's call: checks the network first
 *   // later, in the module's handler: id 39, payload blv_wpn_report
 *
 * The thread and its event group are made by the first request; the
 * location client lives only while a request runs.
 */
#pragma once

#include <stdint.h>

#include "blv_time.h"
#include "zvapi_location.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The message loop's kind of the report. */
#define OEM_WPN_LOC_INF_MSG 39u

/* Report status. */
#define BLV_WPN_STATUS_FIX 0u
#define BLV_WPN_STATUS_FAILURE 1u
#define BLV_WPN_STATUS_TIMEOUT 4u

/* Report validity flags. */
#define BLV_WPN_VALID_LAT_LONG 0x1u
#define BLV_WPN_VALID_ALTITUDE 0x2u
#define BLV_WPN_VALID_ACCURACY 0x4u
#define BLV_WPN_VALID_VERTICAL_ACCURACY 0x8u

/* The 80-byte report; bytes not named are 0. */
typedef struct blv_wpn_report {
    uint32_t status;              /* 0 */
    uint32_t reserved0;
    uint32_t valid;               /* 8 */
    uint32_t reserved1;
    uint64_t timestamp;           /* 16: UTC, ms since 1970 */
    double latitude;              /* 24 */
    double longitude;             /* 32 */
    double altitude;              /* 40 */
    float accuracy;               /* 48: horizontal, m */
    float vertical_accuracy;      /* 52 */
    blv_tm time;                  /* 56: calendar time of the fix */
} blv_wpn_report;

/* One fix within timeout_ms: 0 accepted, 1 refused (the service could not
 * start or take the request). The first call starts the service. */
int blv_location_wpn_request(uint32_t timeout_ms);
/* Creates the event group "blv_wpn_event" and the thread: 0, or -1 (both
 * gone again). */
int blv_location_wpn_init(void);
/* Opens the location client when it is not open: 0, or -1. */
int blv_location_wpn_zvapi_try_init(void);
/* Closes it when open: 0, or -1. */
int blv_location_wpn_zvapi_try_deinit(void);
/* Checks that the modem's assistance feature item ("NV item #65733")
 * holds 4 and, with fix, writes 4 when it does not: 0 when it holds 4 at
 * the end, else -1. print_mode 0 prints nothing, 1 prints through the
 * "WPN" log module, any other value prints bare lines. */
int blv_location_wpn_env_fix_nv(int fix, int print_mode);

/* The location interface's single-shot callback of the thread's client. */
void singleshot_cb(zvapi_Location_t location, uint32_t err);
/* The report of a fix: 0 when it stands, 1 when it is dropped (accuracy
 * above 500 km). A fix without a time stamp takes the current time. */
int singleshot_cb_helper(const zvapi_Location_t *location, blv_wpn_report *report);

/* The module's positioning request: 0..4 the request's result, 1 when the
 * network is unavailable, 2 for a zero time-out. */
int at_WpnGet(uint32_t timeout_ms);
/* The request's result as the module's: 0..4 unchanged, else 1. */
int get_wpn_map_error(int result);

#ifdef __cplusplus
}
#endif
