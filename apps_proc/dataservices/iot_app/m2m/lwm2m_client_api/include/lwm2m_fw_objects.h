/*
 * The firmware update (5), location (6), software management (9) and
 * device capability management (15) objects besides their constructors
 * (lwm2m_std_objects.h): free functions, persistence, and the location
 * handler that keeps the device's last fix for object 6.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- firmware update ---------------------------------------------------- */
#define LWM2M_FIRMWARE_STATE_FILE "/datatx/lwm2m/firmware_obj_pr"
#define LWM2M_FIRMWARE_MARKER_FILE "/datatx/lwm2m/firmware_obj_delete_pr"
void free_object_firmware(lwm2m_object_t *object);
/* The object's state record into its file: 0 or -1 (file removed). */
int store_firmware_persistent_info(void);
/* The file into the object's state record: 0 loaded, 1 no file, -1 a
 * broken file (removed, the record reset). */
int load_firmware_persistent_info(lwm2m_object_t *object);
/* The change handler of the client's value updates: state 3 (0..3) and
 * update result 5 (0..8); 68, 128 a bad value, 133 another resource. */
uint8_t firmware_change(lwm2m_data_t *data, lwm2m_object_t *object);
/* Starts the thread that waits for the upgrade's outcome: 0 or -1. */
int lwm2m_update_success_reboot_thread_start(void);

/* ---- location ----------------------------------------------------------- */
void free_object_location(lwm2m_object_t *object);

/* ---- software management ------------------------------------------------- */
#define LWM2M_SOFTWARE_MGNT_FILE "/datatx/lwm2m/software_mgnt_obj_pr"
#define LWM2M_SOFTWARE_MGNT_RECORD 1284
void free_object_softwaremgnt(lwm2m_object_t *object);
int load_software_mgnt_persistent_info(lwm2m_object_t *object);

/* ---- device capability management --------------------------------------- */
#define LWM2M_DEVICE_CAP_FILE "/datatx/lwm2m/device_cap_mgnt_obj_pr"
#define LWM2M_DEVICE_CAP_RECORD 390
void free_object_devicecap(lwm2m_object_t *object);
int load_device_cap_manangement_persistent_info(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif
