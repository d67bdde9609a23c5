/*
 * The LwM2M firmware-update application: it serves object 5 instance 0
 * for a server (Package URI starts a firmware-update session, Update lets
 * the waiting session install) and keeps the object's State and Update
 * Result in step with the session.
 *
 *   fota_init_v2();                      // register, create /5/0, observe
 *   handle_fw_set_state_v2(2);           // the session: downloaded
 *   handle_update_state_input_v2(1);     // the client: updated
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The session's result word (the same word as the session's
 * blv_fota_result). Result of the upgrade under way: 0 running, 1 success, -1 failure, 2 it
 * ended without installing anything (the firmware was up to date). */
#define FOTA_UPGRADE_RUNNING 0
#define FOTA_UPGRADE_SUCCESS 1
#define FOTA_UPGRADE_FAILURE (-1)
#define FOTA_UPGRADE_UP_TO_DATE 2
extern volatile int32_t fota_upgrade_result;

/* The application's input of an update result (8: firmware update
 * failed), which it shows in /5/0/5. */
void handle_update_state_input_v2(int result);

/* Starts the application once; later calls only log. */
void fota_init_v2(void);
/* Deregisters the application and forgets its handle. */
void fota_app_deregister_v2(void);
/* 0 pull only, 1 push only, 2 both; other values and calls before the
 * start are ignored. */
void handle_fw_set_delivery_method_v2(int method);
/* One resource instance of /5/0/8 per set bit (0 CoAP .. 3 HTTPS). */
void handle_fw_set_protocol_support_v2(uint16_t bits);
/* 0 set; -1 not started, -2 no text, -3 no memory, else the set's result. */
int handle_fw_set_pkg_version_v2(const char *version, uint32_t length);
/* The object's State (0 idle, 1 downloading, 2 downloaded, 3 updating);
 * 2 also marks the package downloaded. */
void handle_fw_set_state_v2(int state);

/* The file a pushed package is stored in. */
#define FOTA_PUSH_FILE "/datatx/fota_zvapi_file"

#ifdef __cplusplus
}
#endif
