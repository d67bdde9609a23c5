/*
 * The power-saving-mode test applications of the start-up table.
 *
 * "psm_test_app" decides at start from marker files in the file system:
 * with "/ril/psm/enable_auto_test" or "/ril/psm/enable_legacy_test" (which
 * are also its settings files) it runs the automated test, cycles for ever
 * of registering as a PSM client, waiting for network service, voting to
 * enter PSM, sleeping the PSM time and withdrawing the vote; with a marker
 * and a test module image ("/ril/psm/dam_psmtest.bin", else
 * "/ril/psm/dam_psmtest_llvm.bin") it loads, checks and starts that module
 * as "PSM DAM TEST" instead; without a marker it ends. It reports through
 * diagnostic messages and the real-time log "PSM_TEST".
 *
 * "psm_data_test_task" only completes the start-up handshake.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Start-up tasks (priority 148, stack 8192). */
void psm_test_app(uint32_t arg);
void psm_data_test_task(uint32_t arg);

/* The automated test's steps, each on the calling task. */
/* One "PSM_TEST" record of arg_count (0 or 1) word arguments. */
void psm_test_log(uint32_t arg_count, const char *format, ...);
/* Makes the "PSM_TEST" log once (16,384 bytes). */
void psm_test_log_init(void);
/* Active timer -1 (not given), time in PSM 150 s, modem required 1, GPS
 * debug sleep 0; settings not read. */
void psm_test_set_defaults(void);
/* ACTIVE_TIMER, TIME_IN_PSM, MODEM_REQUIRED and GPS_DEBUG from the legacy
 * marker file, else the automated one; once per start. */
void psm_test_read_settings(void);
/* Registers as a PSM client, retrying every 10 ms until it succeeds: 0. */
int32_t psm_test_register(void);
/* The network access client: opened (retried every second), system
 * information indications asked for, the system information read. */
void psm_test_nas_init(void);
void psm_test_get_sys_info(void);
/* Until LTE, WCDMA or GSM reported full service (once seen, for good). */
void psm_test_wait_for_service(void);
/* The vote of this cycle from the settings: 0. */
int32_t psm_test_enter_psm(void);
/* One cycle: the registration result of this cycle, -1 when the client was
 * registered already. */
int32_t psm_test_cycle(void);

#ifdef __cplusplus
}
#endif
