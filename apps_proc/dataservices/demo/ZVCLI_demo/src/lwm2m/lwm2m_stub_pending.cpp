// PENDING: the stub applications without files (firmware update, device
// capability, software management, location and device of the first
// generation; device capability, software management and device of the
// second) are not built yet. Their console rows run and each call logs
// that the application is missing and answers as a refused call.
#include "lwm2m_stub_apps.h"
#include "lwm2m_stub_internal.h"

namespace {

// Stands in for the stub applications' console entry points with functions that do no work. Each
// entry passes its own __func__ to one helper, which writes an information line through STUB_LOG
// and hands back -1. No state is kept and arguments are left unread, so the calls may come in any
// order and with any values, null pointers included. STUB_LOG expands inside the helper, so the
// function and line printed in the log prefix are the helper's; the entry that was called shows
// only in the message text.
int missing(const char *name) {
    STUB_LOG("LWM2M_LOG : %s: stub application not built\n", name);
    return -1;
}

}  // namespace

extern "C" {

// The void entries drop the helper's -1, so the log line is the only sign a caller gets that
// nothing was done.
void fota_init(void) { missing(__func__); }
void fota_set_update_result(int) { missing(__func__); }
void fota_set_protocol_support(int) { missing(__func__); }
void fota_set_delivery_method(int) { missing(__func__); }
int fota_set_pkg_version(const char *, int32_t) { return missing(__func__); }
void fota_app_deregister(void) { missing(__func__); }
void devicecap_init(void) { missing(__func__); }
int devicecap_handle_create_instance(void) { return missing(__func__); }
int devicecap_handle_delete_instance(uint8_t) { return missing(__func__); }
int devicecap_handle_observe(uint8_t) { return missing(__func__); }
int devicecap_handle_cancel_observe(uint8_t) { return missing(__func__); }
// The helper's -1 plus 1 gives 0, so this call answers 0 where its int neighbours answer -1.
// Changing the helper's return value would shift this answer too.
int set_notify_en_value(uint8_t, uint8_t) { return missing(__func__) + 1; }
void devicecap_app_deregister(void) { missing(__func__); }
int device_cap_get(zvapi_Net_LWM2M_Id_Info_t *) { return missing(__func__); }
void software_mngt_init(void) { missing(__func__); }
int sw_mgnt_handle_create_instance(void) { return missing(__func__); }
void sw_mgnt_handle_update_state_input(int) { missing(__func__); }
int sw_mgnt_handle_delete_instance(uint8_t) { return missing(__func__); }
int software_mngt_get(zvapi_Net_LWM2M_Id_Info_t *) { return missing(__func__); }
void software_mngt_app_deregister(void) { missing(__func__); }
void location_stub_app_init(void) { missing(__func__); }
// Answers 0 by the same sum as set_notify_en_value.
int location_stub_set_radius(double) { return missing(__func__) + 1; }
void device_stub_app_init(void) { missing(__func__); }
int set_device_resource_value(uint16_t, const char *, int32_t) { return missing(__func__); }
void device_app_deregister(void) { missing(__func__); }

// C linkage rules out overloading, so the second generation needs names of its own; its instance
// ids are 16 bits wide instead of 8.
void devicecap_init_v2(void) { missing(__func__); }
int devicecap_handle_create_instance_v2(void) { return missing(__func__); }
int devicecap_handle_delete_instance_v2(uint16_t) { return missing(__func__); }
int devicecap_handle_observe_v2(uint16_t) { return missing(__func__); }
int devicecap_handle_cancel_observe_v2(uint16_t) { return missing(__func__); }
int set_notify_en_value_v2(uint16_t, uint8_t) { return missing(__func__) + 1; }
void devicecap_app_deregister_v2(void) { missing(__func__); }
int device_cap_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *) { return missing(__func__); }
void software_mngt_init_v2(void) { missing(__func__); }
int sw_mgnt_handle_create_instance_v2(void) { return missing(__func__); }
void sw_mgnt_handle_update_state_input_v2(int) { missing(__func__); }
int sw_mgnt_handle_delete_instance_v2(uint16_t) { return missing(__func__); }
int software_mngt_get_v2(zvapi_Net_LWM2M_Id_Info_v2_t *) { return missing(__func__); }
void software_mngt_app_deregister_v2(void) { missing(__func__); }
void device_stub_app_init_v2(void) { missing(__func__); }
int set_device_resource_value_v2(uint16_t, const char *, int32_t) { return missing(__func__); }
void device_app_deregister_v2(void) { missing(__func__); }

}  // extern "C"
