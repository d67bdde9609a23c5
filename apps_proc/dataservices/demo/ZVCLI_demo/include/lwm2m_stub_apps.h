/*
 * The LwM2M stub applications that keep no instance files: firmware update,
 * device capability, software management, location and device (first
 * generation, 8-bit ids) and device capability, software management and
 * device of the second generation (16-bit ids). The console groups
 * "LWM2M_Stub" and "LWM2M_Stub_v2" run them on the demo tasks.
 */
#pragma once

#include <stdint.h>

#include "zvapi_lwm2m.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- first generation ------------------------------------------------------ */
void fota_init(void);
void fota_set_update_result(int value);
void fota_set_protocol_support(int value);
void fota_set_delivery_method(int value);
/* 0 or the set's result; -1 not started, -2 no text, -3 no memory. */
int fota_set_pkg_version(const char *text, int32_t length);
void fota_app_deregister(void);
void devicecap_init(void);
/* 0; -1 failure; -2 not started. */
int devicecap_handle_create_instance(void);
int devicecap_handle_delete_instance(uint8_t slot);
int devicecap_handle_observe(uint8_t slot);
int devicecap_handle_cancel_observe(uint8_t slot);
/* 1 done, 0 refused. */
int set_notify_en_value(uint8_t slot, uint8_t value);
void devicecap_app_deregister(void);
int device_cap_get(zvapi_Net_LWM2M_Id_Info_t *entry);
void software_mngt_init(void);
int sw_mgnt_handle_create_instance(void);
void sw_mgnt_handle_update_state_input(int value);
int sw_mgnt_handle_delete_instance(uint8_t instance);
int software_mngt_get(zvapi_Net_LWM2M_Id_Info_t *entry);
void software_mngt_app_deregister(void);
void location_stub_app_init(void);
/* The set's result; 0 when refused. */
int location_stub_set_radius(double radius);
void device_stub_app_init(void);
int set_device_resource_value(uint16_t resource, const char *text, int32_t length);
void device_app_deregister(void);

/* Observe callbacks: 0 handled, -1 refused or failed. */
int32_t fota_observe_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info);
int32_t devicecap_app_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info);
int32_t software_mgnt_app_callback(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_t *info);

/* ---- second generation ----------------------------------------------------- */
/* Observe callbacks: *status 0 handled, -1 refused or failed. */
void devicecap_app_callback_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info,
                               int32_t *status);
void software_mgnt_app_callback_v2(zvapi_Net_LWM2M_App_Handle_t handle, zvapi_Net_LWM2M_Object_Info_v2_t *info,
                                   int32_t *status);
void devicecap_init_v2(void);
int devicecap_handle_create_instance_v2(void);
int devicecap_handle_delete_instance_v2(uint16_t slot);
int devicecap_handle_observe_v2(uint16_t slot);
int devicecap_handle_cancel_observe_v2(uint16_t slot);
int set_notify_en_value_v2(uint16_t slot, uint8_t value);
void devicecap_app_deregister_v2(void);
int device_cap_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry);
void software_mngt_init_v2(void);
int sw_mgnt_handle_create_instance_v2(void);
void sw_mgnt_handle_update_state_input_v2(int value);
int sw_mgnt_handle_delete_instance_v2(uint16_t instance);
int software_mngt_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *entry);
void software_mngt_app_deregister_v2(void);
void device_stub_app_init_v2(void);
int set_device_resource_value_v2(uint16_t resource, const char *text, int32_t length);
void device_app_deregister_v2(void);

#ifdef __cplusplus
}
#endif
