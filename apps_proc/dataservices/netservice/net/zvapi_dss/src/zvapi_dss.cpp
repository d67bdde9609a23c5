// The data-call interface: argument checks over the network manager's
// service calls. It keeps no state and takes no lock.
#include "zvapi_dss.h"

#include "msg.h"

// Refuses a zero handle or a missing pointer before the network manager is asked, then reduces the
// manager's answer to one of a few return codes. A caller obtains a handle together with an event
// callback, sets parameters on it, starts the call, reads its state, stops it and releases the
// handle. The outcome of a start arrives later through the callback, so 0 from the start does not
// yet mean that the call is up. Callback records are allocated here: the one behind a handle stays
// with the manager, while the one for non-IP data is freed once the manager has answered.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// The module dispatcher returns some of these codes as plain numbers, such as -3 for a failed
// allocation, so a change here has to be made there as well.
constexpr int kOk = 0;
constexpr int kRefused = -1;
constexpr int kInvalid = -2;
constexpr int kNoMemory = -3;

// A refusal of the manager, logged with the name of its service call.
int answer(int rc, const char *service) {
    if (rc == 0) return kOk;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "%s() failed.", service);
    return kRefused;
}

}  // namespace

extern "C" {

int zvapi_DSS_Init(int) { return kOk; }
int zvapi_DSS_Release(int) { return kOk; }

int zvapi_DSS_Get_Data_Srvc_Hndl(zvapi_DSS_Net_Ev_CB_t cb, void *user_data, zvapi_DSS_Hndl_t *hndl) {
    if (cb == nullptr || hndl == nullptr) return kInvalid;
    // The record passes to the manager on success and is therefore not freed on that path. It is
    // freed here only when the manager refuses, or answers 0 without giving a handle.
    auto *client = static_cast<dss_netctrl_client *>(dss_netctrl_malloc(sizeof(dss_netctrl_client), __LINE__));
    if (client == nullptr) return kNoMemory;
    *client = {0, cb, user_data, nullptr, nullptr};
    // Filled in a local first, so the caller's handle is written only on full success and keeps
    // its old value after a refusal.
    uint32_t h = 0;
    if (netmgr_service_get_data_srvc_hndl(client, &h) != 0 || h == 0) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_service_get_data_srvc_hndl() failed.");
        dss_netctrl_free(client, __LINE__);
        return kRefused;
    }
    *hndl = h;
    MSG_LOG(MSG_LVL_MED, "zvapi_DSS_Get_Data_Srvc_Hndl(): generated handle [%p]", reinterpret_cast<void *>(uintptr_t(h)));
    return kOk;
}

int zvapi_DSS_Rel_Data_Srvc_Hndl(zvapi_DSS_Hndl_t hndl) {
    if (hndl == 0) return kInvalid;
    const int rc = answer(netmgr_service_rel_data_srvc_hndl(hndl), "netmgr_service_rel_data_srvc_hndl");
    if (rc == kOk) MSG_LOG(MSG_LVL_MED, "De-allocate DSS store information[%p] ", reinterpret_cast<void *>(uintptr_t(hndl)));
    return rc;
}

int zvapi_DSS_Set_Data_Call_Param(zvapi_DSS_Hndl_t hndl, uint8_t identifier, const zvapi_DSS_Call_Param_Value_t *info) {
    if (hndl == 0 || info == nullptr) return kInvalid;
    return answer(netmgr_service_set_data_call_param(hndl, identifier, info), "netmgr_service_set_data_call_param");
}

int zvapi_DSS_Start_Data_Call(zvapi_DSS_Hndl_t hndl) {
    if (hndl == 0) return kInvalid;
    return answer(netmgr_service_start_data_call(hndl), "netmgr_service_start_data_call");
}

int zvapi_DSS_Stop_Data_Call(zvapi_DSS_Hndl_t hndl) {
    if (hndl == 0) return kInvalid;
    return answer(netmgr_service_stop_data_call(hndl), "netmgr_service_stop_data_call");
}

int zvapi_DSS_Get_Pkt_Stats(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Data_Pkt_Stats_t *stats) {
    if (hndl == 0 || stats == nullptr) return kInvalid;
    *stats = zvapi_DSS_Data_Pkt_Stats_t{};
    // The caller's record was cleared just above, so after a refusal it holds no counts left from
    // an earlier call.
    return answer(netmgr_service_get_pkt_stats(hndl, stats), "netmgr_service_get_pkt_stats");
}

int zvapi_DSS_Reset_Pkt_Stats(zvapi_DSS_Hndl_t hndl) {
    if (hndl == 0) return kInvalid;
    return answer(netmgr_service_reset_pkt_stats(hndl), "netmgr_service_reset_pkt_stats");
}

int zvapi_DSS_Get_Call_End_Reason(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Call_End_Reason_t *reason, uint8_t family) {
    if (hndl == 0 || reason == nullptr) return kInvalid;
    // Family 2 is asked as family 0, while other values go through unchanged: 2 becomes 0 and 1
    // stays 1. The manager fills the first two fields, and the third tells it which family is
    // meant.
    netmgr_end_reason r{0, 0, family == 2 ? 0 : int32_t(family)};
    const int rc = answer(netmgr_service_get_call_end_reason(hndl, &r), "netmgr_service_get_call_end_reason");
    // After a refusal the caller's reason stays as it was, since the zeros in the local record
    // would look like a real answer.
    if (rc == kOk) {
        reason->reason_type = r.type;
        reason->reason_code = r.code;
    }
    return rc;
}

int zvapi_DSS_Get_Call_Tech(zvapi_DSS_Hndl_t hndl, uint8_t *tech) {
    if (hndl == 0 || tech == nullptr) return kInvalid;
    return answer(netmgr_service_get_call_tech(hndl, tech), "netmgr_service_get_call_tech");
}

int zvapi_DSS_Get_Current_Data_Bearer_Tech(zvapi_DSS_Hndl_t hndl, uint8_t *bearer) {
    if (hndl == 0 || bearer == nullptr) return kInvalid;
    return answer(netmgr_service_get_current_data_bearer_tech(hndl, bearer), "netmgr_service_get_current_data_bearer_tech");
}

int zvapi_DSS_Get_Device_Name(zvapi_DSS_Hndl_t hndl, char *buf, uint32_t len) {
    // The length is not checked here: even 0 goes on to the manager, which has to judge it.
    if (hndl == 0 || buf == nullptr) return kInvalid;
    return answer(netmgr_service_get_device_name(hndl, buf, len), "netmgr_service_get_device_name");
}

int zvapi_DSS_Get_Zvmi_Port_Name(zvapi_DSS_Hndl_t hndl, char *buf, uint32_t len) {
    if (hndl == 0 || buf == nullptr) return kInvalid;
    return answer(netmgr_service_get_zvmi_port_name(hndl, buf, len), "netmgr_service_get_zvmi_port_name");
}

int zvapi_DSS_Get_IP_Addr_Count(zvapi_DSS_Hndl_t hndl, uint32_t *count) {
    if (hndl == 0 || count == nullptr) return kInvalid;
    return answer(netmgr_service_get_ip_addr_count(hndl, count), "netmgr_service_get_ip_addr_count");
}

int zvapi_DSS_Get_IP_Addr(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Addr_Info_t *info, int count) {
    // The count is signed, so it must be tested before the cast below: -1 would turn into
    // 4294967295 records.
    if (hndl == 0 || info == nullptr || count < 1) return kInvalid;
    return answer(netmgr_service_get_ip_addr(hndl, info, uint32_t(count)), "netmgr_service_get_ip_addr");
}

int zvapi_DSS_Get_Link_Mtu(zvapi_DSS_Hndl_t hndl, uint32_t *mtu) {
    if (hndl == 0 || mtu == nullptr) return kInvalid;
    return answer(netmgr_service_get_link_mtu(hndl, mtu), "netmgr_service_get_link_mtu");
}

int zvapi_DSS_Get_IP_Addr_per_family(zvapi_DSS_Hndl_t hndl, zvapi_DSS_Addr_Info_t *info, uint32_t family) {
    if (hndl == 0 || info == nullptr) return kInvalid;
    return answer(netmgr_service_get_ip_addr_per_family(hndl, info, family), "netmgr_service_get_ip_addr_per_family");
}

int dss_nipd_send(zvapi_DSS_Hndl_t hndl, const uint8_t *data, uint32_t len, uint8_t flag) {
    // An empty packet may come without a buffer; a null pointer is refused only when a length goes
    // with it.
    if (hndl == 0 || (data == nullptr && len != 0)) return kInvalid;
    const int rc = netmgr_service_nipd_send(hndl, data, len, flag);
    // The manager's -2 has to be caught before the common path, which would log it and flatten it
    // to -1. It cannot be returned as it stands either, because -2 already means an invalid
    // argument to callers.
    if (rc == -2) return ZVAPI_DSS_ERR_NIPD_REFUSED;
    return answer(rc, "netmgr_service_nipd_send");
}

// The user data comes before the callback here, the reverse of the order used when a handle is
// obtained.
int dss_nipd_register_callback(zvapi_DSS_Hndl_t hndl, void *user_data, zvapi_DSS_Net_Ev_CB_t cb) {
    if (hndl == 0 || cb == nullptr) return kInvalid;
    // The manager copies the callback into the handle's own record.
    auto *tmp = static_cast<dss_netctrl_client *>(dss_netctrl_malloc(sizeof(dss_netctrl_client), __LINE__));
    if (tmp == nullptr) return kNoMemory;
    *tmp = {0, nullptr, nullptr, cb, user_data};
    // The record uses only the last two fields, the non-IP callback and its user data; the event
    // callback fields stay null. It is a temporary, so it is freed whether or not the manager
    // accepts it.
    const int rc = answer(netmgr_nipd_register_callback(hndl, tmp), "netmgr_nipd_register_callback");
    dss_netctrl_free(tmp, __LINE__);
    return rc;
}

int zvapi_DSS_Add_MO_Exception_IPdata_Filters(zvapi_DSS_Hndl_t hndl, const zvapi_DSS_Filter_Rule_t *rules,
                                              uint32_t count, zvapi_DSS_Filter_Result_t *result) {
    if (hndl == 0 || rules == nullptr || count == 0 || result == nullptr) return kInvalid;
    return answer(netmgr_service_add_mo_exception_ipdata_filters(hndl, rules, count, result),
                  "netmgr_service_add_mo_exception_ipdata_filters");
}

int zvapi_DSS_Remove_MO_Exception_IPdata_Filters(zvapi_DSS_Hndl_t hndl, const zvapi_DSS_Filter_Handles_t *list) {
    // Only the pointer is checked; the count inside the list goes to the manager as it is.
    if (hndl == 0 || list == nullptr) return kInvalid;
    return answer(netmgr_service_remove_mo_exception_ipdata_filters(hndl, list),
                  "netmgr_service_remove_mo_exception_ipdata_filters");
}

int zvapi_DSS_Set_Data_Transfer_Status(zvapi_DSS_Hndl_t hndl, int32_t status) {
    if (hndl == 0) return kInvalid;
    // Accepted values are 0, 1 and 2; 3 and -1 are turned away without asking the manager.
    if (status < 0 || status > 2) {
        MSG_LOG(MSG_LVL_ERROR, "Invalid status \n ");
        return kInvalid;
    }
    if (netmgr_service_set_data_transfer_status(hndl, status) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "netmgr_service_set_data_call_param() failed");
        return kRefused;
    }
    return kOk;
}

int zvapi_DSS_Get_Link_Mtu_per_family(zvapi_DSS_Hndl_t hndl, uint32_t family, uint32_t *mtu) {
    if (hndl == 0 || mtu == nullptr) return kInvalid;
    // The manager takes the output pointer before the family, the opposite of this function's own
    // order.
    if (netmgr_service_get_link_mtu_per_family(hndl, mtu, family) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "zvapi_DSS_Get_Link_Mtu_per_family() failed");
        return kRefused;
    }
    return kOk;
}

int zvapi_DSS_Get_Apn_Rate_Control(zvapi_DSS_Hndl_t hndl, uint32_t out[2]) {
    if (hndl == 0 || out == nullptr) return kInvalid;
    const int rc = netmgr_service_get_apn_rate_control(hndl, out);
    // The manager's -8 reaches the caller unchanged and without an error log; other failures
    // become -1.
    return rc == -8 ? -8 : answer(rc, "netmgr_service_get_apn_rate_control");
}

int zvapi_DSS_Get_Splmn_Rate_Control(zvapi_DSS_Hndl_t hndl, uint32_t *out) {
    if (hndl == 0 || out == nullptr) return kInvalid;
    return answer(netmgr_service_get_splmn_rate_control(hndl, out), "netmgr_service_get_splmn_rate_control");
}

}  // extern "C"
