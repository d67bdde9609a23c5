// Thin clients of the data-call interface for other subsystems.
#include "dss_wrap.h"

#include "msg.h"
#include "zvapi_dss.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

extern "C" {

uint32_t dss_wrap_get_data_srvc_hndl(dss_net_cb cb, void *user_data) {
    zvapi_DSS_Hndl_t h = 0;
    if (zvapi_DSS_Get_Data_Srvc_Hndl(cb, user_data, &h) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "dss_wrap: no data service handle");
        return 0;
    }
    return h;
}

// Also known as dss_wrap_get_current_data_bearer_tech.
uint8_t dss_wrap_get_data_bearer_tech(uint32_t handle) {
    uint8_t tech = 0;
    return zvapi_DSS_Get_Current_Data_Bearer_Tech(handle, &tech) == 0 ? tech : 0;
}

uint32_t dss_wrap_get_ip_addr_count(uint32_t handle) {
    uint32_t count = 0;
    return zvapi_DSS_Get_IP_Addr_Count(handle, &count) == 0 ? count : 0;
}

}  // extern "C"
