/*
 * The Device object (3): the module's identity from the modem's device
 * service (or set by an application, kept in "/datatx/lwm2m/device_obj_pr"),
 * power, memory, error codes, time, UTC offset and time zone, linked
 * external devices and, in carrier mode, the SIM's ICCID and roaming state.
 * Reboot and Factory Reset signal the client thread; a server may set the
 * clock, the offset and the zone.
 */
#pragma once

#include <stdint.h>

#include "lwm2m_object_common.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LWM2M_DEVICE_OBJECT_ID 3
#define LWM2M_DEVICE_OBJ_FILE "/datatx/lwm2m/device_obj_pr"
#define LWM2M_DEVICE_OBJ_MARKER "/datatx/lwm2m/device_obj_delete_pr"
#define LWM2M_FOTA_VERSION_FILE "/datatx/fota_version_file"
/* Resource 3 when the version file is missing. */
#define LWM2M_DEVICE_DEFAULT_FW_VERSION "06.05.10.100"
/* Unix seconds at the GPS epoch (1980-01-06). */
#define LWM2M_GPS_TO_UNIX_OFFSET 315964800u
/* The buffer get_device_fw_version_belvra fills. */
#define LWM2M_DEVICE_FW_VERSION_SIZE 129
/* The time-set thread. */
#define LWM2M_TIME_SET_THREAD_PRIORITY 152
#define LWM2M_TIME_SET_THREAD_STACK 4096

/* The handlers, with the call's arguments (lwm2m_object_common.h). */
uint8_t prv_device_read(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object,
                        const lwm2m_obj_call_t *call, const lwm2m_server_t *server);
uint8_t prv_device_write(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object,
                         const lwm2m_obj_call_t *call);
uint8_t prv_device_execute(uint16_t instance_id, uint16_t resource_id, uint8_t *buffer, int length,
                           lwm2m_object_t *object);
/* local: the application interface or the client itself creates it. */
uint8_t prv_device_create(uint16_t instance_id, int count, lwm2m_data_t *data, lwm2m_object_t *object, int local);
uint8_t prv_device_discover(uint16_t instance_id, int *count, lwm2m_data_t **data, lwm2m_object_t *object);
/* A value from outside the object (battery level 9, memory 10 and 21,
 * error code 11): the result code. */
uint8_t device_change(lwm2m_object_t *object, uint16_t instance_id, int count, lwm2m_data_t *data);

/* An application's value of resource 0, 1, 2, 3, 17, 18, 19 (string) or
 * 22 (object link): 1 taken (texts persisted and reported), 0 refused. */
int prv_update_value(lwm2m_object_t *object, const lwm2m_data_t *value);

/* The object's value calls: set value takes what prv_update_value takes
 * (1 taken, 0 refused); get value reads one resource without a server
 * (the read's code). */
uint8_t prv_device_setvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object);
uint8_t prv_device_getvalue(uint16_t instance_id, lwm2m_data_t *value, lwm2m_object_t *object);

/* Unlinks the external-device link object_id:instance_id (an application
 * instance went away). */
void device_obj_release_object_link(uint16_t object_id, uint16_t instance_id);

/* Report timers of resources 9, 10 and 13: arm one with a period in
 * seconds (0 or -1), stop one (a cancelled observation), stop and forget
 * all three (before Reboot and Factory Reset). */
int device_obj_report_timer_start(uint16_t resource_id, uint32_t period_s);
void device_obj_observe_cancel(uint16_t resource_id);
void stop_device_obj_timers(void);

/* Resource 3 into a buffer of LWM2M_DEVICE_FW_VERSION_SIZE bytes. */
void get_device_fw_version_belvra(char *buffer);

/* The error-code thresholds: free heap bytes (initially 0) and LTE signal
 * strength in dBm (initially -80). */
void lwm2m_device_set_thresholds(uint32_t memory_bytes, int32_t signal_dbm);

/* The state file: 0, or -1 (and no file). */
int store_device_persistent_info(lwm2m_object_t *object);

/* Frees the instance, its texts and links (the caller frees the object). */
void free_object_device(lwm2m_object_t *object);

#ifdef __cplusplus
}
#endif
