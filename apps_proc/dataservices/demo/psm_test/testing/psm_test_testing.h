/*
 * Test support for the PSM test application: its state as a fresh start
 * finds it, its log and what it has seen.
 */
#pragma once

#include <stdint.h>

#include "psm_client.h"
#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The state and settings as before the first start (the log, which lives
 * in the chip's heap, is forgotten). */
void psm_test_testing_reset(void);
/* The "PSM_TEST" log, null until the application made it. */
ulog_handle psm_test_testing_log(void);
/* Completed cycles, and the registered client id (-1 none). */
uint32_t psm_test_testing_cycles(void);
int32_t psm_test_testing_client_id(void);
/* The vote record of the last cycle and how many votes went to the daemon
 * since the start. */
void psm_test_testing_last_vote(psm_info *vote, uint32_t *votes);
/* The settings in force: active timer, time in PSM, modem required, GPS
 * debug sleep. */
void psm_test_testing_settings(int32_t *active_timer, int32_t *time_in_psm, int32_t *modem_required,
                               int32_t *gps_debug);

#ifdef __cplusplus
}
#endif
