// Device management's interface tables (the power-saving-mode messages),
// in the descriptor bytes the engine reads.
#include "dms_v01.h"

namespace {

#define DMS_RESULT 0x02, 0x07, 0x00, 0x00, 0x01   // the result aggregate, TLV 0x02

const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
// 0x03: optional 0x10 u8 at 1 (valid at 0), 0x11 u8 at 3 (valid at 2).
const uint8_t kEventReport[] = {0x41, 0x10, 0x00, 0x01, 0xC1, 0x11, 0x00, 0x03};
// 0x60 response: optional u8 enabled at 9, u32 at 12, 20, 28, 36.
const uint8_t kPsmConfig[] = {DMS_RESULT,                 //
                              0x41, 0x10, 0x00, 0x09,     //
                              0x42, 0x11, 0x02, 0x0C,     //
                              0x44, 0x12, 0x02, 0x14,     //
                              0x44, 0x13, 0x02, 0x1C,     //
                              0xC4, 0x14, 0x02, 0x24};
// 0x61: 0x01 u32 at 0; optional 0x10 u32 at 8 (valid at 4).
const uint8_t kPsmReady[] = {0x01, 0x02, 0x00, 0xC4, 0x10, 0x02, 0x08};
// 0x66: 0x01 u32 at 0.
const uint8_t kActiveTime[] = {0x81, 0x02, 0x00};
// 0x6A: optional 0x10 u32 at 4; response optional 0x10 u32 at 12.
const uint8_t kCapability[] = {0xC4, 0x10, 0x02, 0x04};
const uint8_t kCapabilityResp[] = {DMS_RESULT, 0xC4, 0x10, 0x02, 0x0C};
// 0x01 indication: optional 0x10 u8 at 1.
const uint8_t kEventInd[] = {0xC1, 0x10, 0x00, 0x01};
// 0x62 indication: 0x01 u32 at 0; optional u32 at 8, 16, 24.
const uint8_t kPsmStatus[] = {0x01, 0x02, 0x00,          //
                              0x44, 0x10, 0x02, 0x08,    //
                              0x44, 0x11, 0x02, 0x10,    //
                              0xC4, 0x12, 0x02, 0x18};
// 0x67 indication: optional u8 at 1, 3, 5.
const uint8_t kCfgChange[] = {0x41, 0x10, 0x00, 0x01, 0x41, 0x11, 0x00, 0x03, 0xC1, 0x12, 0x00, 0x05};

enum : uint16_t {
    kEmpty = 0, kResp, kEventReq, kConfigResp, kReadyReq, kActiveReq, kCapReq, kCapResp, kEventI, kStatusI,
    kCfgI,
};

const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(dms_empty_msg_v01), nullptr},
    {sizeof(dms_resp_msg_v01), kResult},
    {sizeof(dms_set_event_report_req_msg_v01), kEventReport},
    {sizeof(dms_get_psm_config_resp_msg_v01), kPsmConfig},
    {sizeof(dms_psm_ready_req_msg_v01), kPsmReady},
    {sizeof(dms_set_active_time_req_msg_v01), kActiveTime},
    {sizeof(dms_get_capability_req_msg_v01), kCapability},
    {sizeof(dms_get_capability_resp_msg_v01), kCapabilityResp},
    {sizeof(dms_event_report_ind_msg_v01), kEventInd},
    {sizeof(dms_psm_status_ind_msg_v01), kPsmStatus},
    {sizeof(dms_psm_cfg_change_ind_msg_v01), kCfgChange},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 11, 1, nullptr, kMessages, kRefs, nullptr};

const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_DMS_SET_EVENT_REPORT_REQ, kEventReq, 8},
    {ZVMI_DMS_GET_PSM_CONFIG_REQ, kEmpty, 0},
    {ZVMI_DMS_PSM_READY_REQ, kReadyReq, 14},
    {ZVMI_DMS_SET_ACTIVE_TIME_REQ, kActiveReq, 7},
    {ZVMI_DMS_GET_CAPABILITY_REQ, kCapReq, 7},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_DMS_SET_EVENT_REPORT_REQ, kResp, 7},
    {ZVMI_DMS_GET_PSM_CONFIG_REQ, kConfigResp, 39},
    {ZVMI_DMS_PSM_READY_REQ, kResp, 7},
    {ZVMI_DMS_SET_ACTIVE_TIME_REQ, kResp, 7},
    {ZVMI_DMS_GET_CAPABILITY_REQ, kCapResp, 14},
};
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_DMS_EVENT_REPORT_IND, kEventI, 4},
    {ZVMI_DMS_PSM_STATUS_IND, kStatusI, 28},
    {ZVMI_DMS_PSM_CFG_CHANGE_IND, kCfgI, 12},
};

}  // namespace

extern const zvmi_idl_service_object zvmi_dms_service_object_v01;
const zvmi_idl_service_object zvmi_dms_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DMS_IDL_MAJOR, ZVMI_DMS_SERVICE_ID, 12311, {5, 5, 3},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_DMS_IDL_MINOR, nullptr};
