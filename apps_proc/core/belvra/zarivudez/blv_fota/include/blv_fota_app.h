/*
 * The firmware-update application as the LwM2M firmware update object
 * sees it: the upgrade's result word and the application's state input.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of the upgrade under way: 0 running, 1 success, -1 failure, 2 it
 * ended without installing anything (the firmware was up to date). */
#define FOTA_UPGRADE_RUNNING 0
#define FOTA_UPGRADE_SUCCESS 1
#define FOTA_UPGRADE_FAILURE (-1)
#define FOTA_UPGRADE_UP_TO_DATE 2
extern volatile int32_t fota_upgrade_result;

/* The application's input of an update result (8: firmware update
 * failed), which it shows in /5/0/5. */
void handle_update_state_input_v2(int result);

#ifdef __cplusplus
}
#endif
