// The network-access service's interface tables (system and signal
// information).
#include "nas_v01.h"
#include "zvmi_table_build.h"

namespace {

#define O(S, f) offsetof(S, f)

enum : uint8_t { kSrv = 0, kSys, kWcdmaSig, kLteSig };
constexpr uint8_t kSrvT[] = {ZT_U8(0), ZT_U8(1), ZT_END};
constexpr uint8_t kSysT[] = {ZT_U8(0), ZT_U32(O(nas_sys_v01, cell_id)), ZT_BYTES(O(nas_sys_v01, mcc), 3),
                             ZT_BYTES(O(nas_sys_v01, mnc), 3), ZT_U16(O(nas_sys_v01, area_code)), ZT_END};
constexpr uint8_t kWcdmaSigT[] = {ZT_U8(0), ZT_U16(O(nas_wcdma_sig_v01, ecio)), ZT_END};
constexpr uint8_t kLteSigT[] = {ZT_U8(0), ZT_U8(1), ZT_U16(O(nas_lte_sig_v01, rsrp)),
                                ZT_U16(O(nas_lte_sig_v01, snr)), ZT_END};
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(nas_srv_status_v01), kSrvT},
                                            {sizeof(nas_sys_v01), kSysT},
                                            {sizeof(nas_wcdma_sig_v01), kWcdmaSigT},
                                            {sizeof(nas_lte_sig_v01), kLteSigT}};

using Sys = nas_get_sys_info_resp_msg_v01;
constexpr uint8_t kSysResp[] = {
    ZT_RESULT,
    ZT_OPT(Sys, ZVMI_NAS_TLV_GSM_SRV, gsm_srv), ZT_AGG(O(Sys, gsm_srv), kSrv),
    ZT_OPT(Sys, ZVMI_NAS_TLV_WCDMA_SRV, wcdma_srv), ZT_AGG(O(Sys, wcdma_srv), kSrv),
    ZT_OPT(Sys, ZVMI_NAS_TLV_LTE_SRV, lte_srv), ZT_AGG(O(Sys, lte_srv), kSrv),
    ZT_OPT(Sys, ZVMI_NAS_TLV_GSM_SYS, gsm_sys), ZT_AGG(O(Sys, gsm_sys), kSys),
    ZT_OPT(Sys, ZVMI_NAS_TLV_WCDMA_SYS, wcdma_sys), ZT_AGG(O(Sys, wcdma_sys), kSys),
    ZT_OPT(Sys, ZVMI_NAS_TLV_LTE_SYS, lte_sys), ZT_AGG(O(Sys, lte_sys), kSys),
    ZT_OPT_LAST(Sys, ZVMI_NAS_TLV_LTE_CIOT_MODE, lte_ciot_mode), ZT_U32(O(Sys, lte_ciot_mode)),
};
using Sig = nas_get_sig_info_resp_msg_v01;
constexpr uint8_t kSigResp[] = {
    ZT_RESULT,
    ZT_OPT(Sig, ZVMI_NAS_TLV_GSM_SIG, gsm_rssi), ZT_U8(O(Sig, gsm_rssi)),
    ZT_OPT(Sig, ZVMI_NAS_TLV_WCDMA_SIG, wcdma), ZT_AGG(O(Sig, wcdma), kWcdmaSig),
    ZT_OPT_LAST(Sig, ZVMI_NAS_TLV_LTE_SIG, lte), ZT_AGG(O(Sig, lte), kLteSig),
};

using SysI = nas_sys_info_ind_msg_v01;
constexpr uint8_t kSysInd[] = {
    ZT_OPT(SysI, ZVMI_NAS_TLV_GSM_SRV, gsm_srv), ZT_AGG(O(SysI, gsm_srv), kSrv),
    ZT_OPT(SysI, ZVMI_NAS_TLV_WCDMA_SRV, wcdma_srv), ZT_AGG(O(SysI, wcdma_srv), kSrv),
    ZT_OPT(SysI, ZVMI_NAS_TLV_LTE_SRV, lte_srv), ZT_AGG(O(SysI, lte_srv), kSrv),
    ZT_OPT(SysI, ZVMI_NAS_TLV_GSM_SYS, gsm_sys), ZT_AGG(O(SysI, gsm_sys), kSys),
    ZT_OPT(SysI, ZVMI_NAS_TLV_WCDMA_SYS, wcdma_sys), ZT_AGG(O(SysI, wcdma_sys), kSys),
    ZT_OPT(SysI, ZVMI_NAS_TLV_LTE_SYS, lte_sys), ZT_AGG(O(SysI, lte_sys), kSys),
    ZT_OPT_LAST(SysI, ZVMI_NAS_TLV_LTE_CIOT_MODE, lte_ciot_mode), ZT_U32(O(SysI, lte_ciot_mode)),
};
using SigI = nas_sig_info_ind_msg_v01;
constexpr uint8_t kSigInd[] = {
    ZT_OPT(SigI, ZVMI_NAS_TLV_GSM_SIG, gsm_rssi), ZT_U8(O(SigI, gsm_rssi)),
    ZT_OPT(SigI, ZVMI_NAS_TLV_WCDMA_SIG, wcdma), ZT_AGG(O(SigI, wcdma), kWcdmaSig),
    ZT_OPT_LAST(SigI, ZVMI_NAS_TLV_LTE_SIG, lte), ZT_AGG(O(SigI, lte), kLteSig),
};
using Reg = nas_indication_register_req_msg_v01;
constexpr uint8_t kRegReq[] = {
    ZT_OPT(Reg, ZVMI_NAS_TLV_REG_SYS_INFO, sys_info), ZT_U8(O(Reg, sys_info)),
    ZT_OPT_LAST(Reg, ZVMI_NAS_TLV_REG_SIG_INFO, sig_info), ZT_U8(O(Reg, sig_info)),
};
using Rate = nas_config_sig_info2_req_msg_v01;
constexpr uint8_t kRateReq[] = {
    ZT_OPT_LAST(Rate, ZVMI_NAS_TLV_SIG_REPORT_RATE, report_rate), ZT_U8(O(Rate, report_rate)),
};
constexpr uint8_t kResultResp[] = {ZT_RESULT_LAST};

enum : uint16_t { kEmpty = 0, kSysR, kSigR, kSysI, kSigI, kRegR, kRateR, kResultR };
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(nas_empty_msg_v01), nullptr}, {sizeof(Sys), kSysResp}, {sizeof(Sig), kSigResp},
    {sizeof(SysI), kSysInd},          {sizeof(SigI), kSigInd},   {sizeof(Reg), kRegReq},
    {sizeof(Rate), kRateReq},         {sizeof(nas_result_resp_msg_v01), kResultResp}};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {4, 8, 1, kTypes, kMessages, kRefs, nullptr};

// System information: 7 + 3 x (3 + 2) + 3 x (3 + 13) + 3 + 4; signal: 7 + 4 + 6 + 9; the
// indications without the result's 7.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_NAS_INDICATION_REGISTER_REQ, kRegR, 8},
    {ZVMI_NAS_GET_SYS_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_SIG_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_CONFIG_SIG_INFO2_REQ, kRateR, 4}};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_NAS_INDICATION_REGISTER_REQ, kResultR, 7},
    {ZVMI_NAS_GET_SYS_INFO_REQ, kSysR, 77},
    {ZVMI_NAS_GET_SIG_INFO_REQ, kSigR, 26},
    {ZVMI_NAS_CONFIG_SIG_INFO2_REQ, kResultR, 7}};
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_NAS_SYS_INFO_IND, kSysI, 70}, {ZVMI_NAS_SIG_INFO_IND, kSigI, 19}};

}  // namespace

extern const zvmi_idl_service_object zvmi_nas_service_object_v01;
const zvmi_idl_service_object zvmi_nas_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_NAS_IDL_MAJOR, ZVMI_NAS_SERVICE_ID, 8204, {4, 4, 2},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_NAS_IDL_MINOR, nullptr};
