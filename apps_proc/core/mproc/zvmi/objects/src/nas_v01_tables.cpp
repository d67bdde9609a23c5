// The network-access service's interface tables (system and signal
// information).
#include "nas_v01.h"
#include "zvmi_table_build.h"

namespace {

#define O(S, f) offsetof(S, f)

// Type numbers for ZT_AGG and ZT_VAR_AGG. Each equals a row position in kTypes, so a new type is
// best added at the end of both.
enum : uint8_t { kSrv = 0, kSys, kWcdmaSig, kLteSig, kLteServing, kRfBand, kLteIntra, kTimeOfDay, kRxChain, kTx };
constexpr uint8_t kSrvT[] = {ZT_U8(0), ZT_U8(1), ZT_END};
// The wire form is packed: 1 + 4 + 3 + 3 + 2 = 13 bytes. Padding in the struct is skipped through
// offsetof and is not sent.
constexpr uint8_t kSysT[] = {ZT_U8(0), ZT_U32(O(nas_sys_v01, cell_id)), ZT_BYTES(O(nas_sys_v01, mcc), 3),
                             ZT_BYTES(O(nas_sys_v01, mnc), 3), ZT_U16(O(nas_sys_v01, area_code)), ZT_END};
constexpr uint8_t kWcdmaSigT[] = {ZT_U8(0), ZT_U16(O(nas_wcdma_sig_v01, ecio)), ZT_END};
// Two single bytes and two 16-bit values make 6 bytes, or 9 with the TLV header.
constexpr uint8_t kLteSigT[] = {ZT_U8(0), ZT_U8(1), ZT_U16(O(nas_lte_sig_v01, rsrp)),
                                ZT_U16(O(nas_lte_sig_v01, snr)), ZT_END};
constexpr uint8_t kLteServingT[] = {ZT_U16(0), ZT_U16(2), ZT_END};
// Each entry takes 1 + 2 + 2 = 5 bytes on the wire, which is the factor 5 in the band response's
// length.
constexpr uint8_t kRfBandT[] = {ZT_U8(0), ZT_U16(O(nas_rf_band_v01, active_band)),
                                ZT_U16(O(nas_rf_band_v01, active_channel)), ZT_END};
// Four 16-bit values, 8 bytes for each cell in the list.
constexpr uint8_t kLteIntraT[] = {ZT_U16(0), ZT_U16(2), ZT_U16(4), ZT_U16(6), ZT_END};
// The year-sized first member is 16 bits wide and six single bytes follow, 8 bytes in all, so the
// TLV takes 11.
constexpr uint8_t kTimeOfDayT[] = {ZT_U16(0), ZT_U8(2), ZT_U8(3), ZT_U8(4), ZT_U8(5), ZT_U8(6), ZT_U8(7), ZT_END};
// One byte and a u32 give 5 wire bytes. The transmit type below has the same shape but describes a
// different struct, so it keeps its own row.
constexpr uint8_t kRxChainT[] = {ZT_U8(0), ZT_U32(O(nas_rx_chain_v01, power)), ZT_END};
constexpr uint8_t kTxT[] = {ZT_U8(0), ZT_U32(O(nas_tx_v01, power)), ZT_END};
// The rows must follow the order of the type enum above, because descriptors select a type only by
// its position.
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(nas_srv_status_v01), kSrvT},
                                            {sizeof(nas_sys_v01), kSysT},
                                            {sizeof(nas_wcdma_sig_v01), kWcdmaSigT},
                                            {sizeof(nas_lte_sig_v01), kLteSigT},
                                            {sizeof(nas_lte_serving_v01), kLteServingT},
                                            {sizeof(nas_rf_band_v01), kRfBandT},
                                            {sizeof(nas_lte_intra_cell_v01), kLteIntraT},
                                            {sizeof(nas_time_v01), kTimeOfDayT},
                                            {sizeof(nas_rx_chain_v01), kRxChainT},
                                            {sizeof(nas_tx_v01), kTxT}};

using Sys = nas_get_sys_info_resp_msg_v01;
// Everything after the result is optional, so a radio system that is not reported simply has its
// valid flag clear. At most this is 7 + 3 x 5 + 3 x 16 + 7 = 77 bytes.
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
// The TLV numbers are those of the response, but the offsets are taken from the indication's
// struct, which has no result. An item added to one list normally belongs in the other too.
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
// Both switches are optional bytes, 4 bytes each with their header. The valid flag tells a switch
// that was left out from one sent as zero.
constexpr uint8_t kRegReq[] = {
    ZT_OPT(Reg, ZVMI_NAS_TLV_REG_SYS_INFO, sys_info), ZT_U8(O(Reg, sys_info)),
    ZT_OPT_LAST(Reg, ZVMI_NAS_TLV_REG_SIG_INFO, sig_info), ZT_U8(O(Reg, sig_info)),
};
using Rate = nas_config_sig_info2_req_msg_v01;
constexpr uint8_t kRateReq[] = {
    ZT_OPT_LAST(Rate, ZVMI_NAS_TLV_SIG_REPORT_RATE, report_rate), ZT_U8(O(Rate, report_rate)),
};
// Shared by the answers that report only success or failure: reset, indication registration,
// setting preferences, signal configuration and setting eDRX.
constexpr uint8_t kResultResp[] = {ZT_RESULT_LAST};
using Time = nas_get_network_time_resp_msg_v01;
// The time takes 3 + 8 = 11 bytes and the zone and daylight items 4 each, so the maximum is 7 + 11
// + 4 + 4 = 26.
constexpr uint8_t kTimeResp[] = {
    ZT_RESULT,
    ZT_OPT(Time, ZVMI_NAS_TLV_UNIVERSAL_TIME, universal_time), ZT_AGG(O(Time, universal_time), kTimeOfDay),
    ZT_OPT(Time, ZVMI_NAS_TLV_TIME_ZONE, time_zone), ZT_U8(O(Time, time_zone)),
    ZT_OPT_LAST(Time, ZVMI_NAS_TLV_DAYLIGHT_SAVING, daylight_saving), ZT_U8(O(Time, daylight_saving)),
};
using TxRxReq = nas_get_tx_rx_info_req_msg_v01;
// The radio interface is mandatory, so the request has no valid flag and is always 3 + 4 = 7
// bytes.
constexpr uint8_t kTxRxReq[] = {ZT_REQ_LAST(ZVMI_NAS_TLV_TX_RX_RADIO_IF), ZT_U32(O(TxRxReq, radio_if))};
using TxRx = nas_get_tx_rx_info_resp_msg_v01;
// Each of the three items takes 3 + 5 = 8 bytes and may be absent on its own, giving at most 7 + 3
// x 8 = 31.
constexpr uint8_t kTxRxResp[] = {
    ZT_RESULT,
    ZT_OPT(TxRx, ZVMI_NAS_TLV_RX_CHAIN_0, rx_chain_0), ZT_AGG(O(TxRx, rx_chain_0), kRxChain),
    ZT_OPT(TxRx, ZVMI_NAS_TLV_RX_CHAIN_1, rx_chain_1), ZT_AGG(O(TxRx, rx_chain_1), kRxChain),
    ZT_OPT_LAST(TxRx, ZVMI_NAS_TLV_TX_POWER, tx), ZT_AGG(O(TxRx, tx), kTx),
};
using Loc = nas_get_cell_loc_info_resp_msg_v01;
// The fixed items come to 7 + 7 + 4 + 4 + 7 + 7 = 36 bytes with the result. The cell list adds 3
// for its header, 1 for its count and 8 x 8 for the cells, 104 in all.
constexpr uint8_t kLocResp[] = {
    ZT_RESULT,
    ZT_OPT(Loc, ZVMI_NAS_TLV_LTE_SERVING, lte_serving), ZT_AGG(O(Loc, lte_serving), kLteServing),
    ZT_OPT(Loc, ZVMI_NAS_TLV_RRC_STATE, rrc_state), ZT_U8(O(Loc, rrc_state)),
    ZT_OPT(Loc, ZVMI_NAS_TLV_EMM_STATE, emm_state), ZT_U8(O(Loc, emm_state)),
    ZT_OPT(Loc, ZVMI_NAS_TLV_TIMING_ADVANCE, timing_advance), ZT_U32(O(Loc, timing_advance)),
    ZT_OPT(Loc, ZVMI_NAS_TLV_LTE_CELL_ID, lte_cell_id), ZT_U32(O(Loc, lte_cell_id)),
    ZT_OPT_LAST(Loc, ZVMI_NAS_TLV_LTE_INTRA, lte_intra),
    ZT_VAR_AGG(Loc, lte_intra, ZVMI_NAS_INTRA_CELLS_MAX, kLteIntra),
};
// The preference items are shared by the set request and the get response, whose structs must
// therefore use the same member names. The last item carries the end mark, so nothing may follow
// this macro in a descriptor.
#define SYS_SEL_PREF(S)                                                                   \
    ZT_OPT(S, ZVMI_NAS_TLV_MODE_PREF, mode), ZT_U16(O(S, mode)),                          \
        ZT_OPT(S, ZVMI_NAS_TLV_CIOT_LTE_PREF, ciot_lte), ZT_U32(O(S, ciot_lte)),          \
        ZT_OPT(S, ZVMI_NAS_TLV_M1_BANDS, m1_bands), ZT_U32(O(S, m1_bands)),               \
        ZT_OPT(S, ZVMI_NAS_TLV_NB1_BANDS, nb1_bands), ZT_U32(O(S, nb1_bands)),            \
        ZT_OPT_LAST(S, ZVMI_NAS_TLV_RAT_ORDER, rat_order), ZT_VAR_U32(S, rat_order, ZVMI_NAS_RAT_ORDER_MAX)
using SelSet = nas_set_sys_sel_pref_req_msg_v01;
using SelGet = nas_get_sys_sel_pref_resp_msg_v01;
constexpr uint8_t kSelReq[] = {SYS_SEL_PREF(SelSet)};
// The result comes first and the shared items close the list: 7 + 50 = 57 bytes.
constexpr uint8_t kSelResp[] = {ZT_RESULT, SYS_SEL_PREF(SelGet)};
using Edrx = nas_edrx_msg_v01;
// Both the set and the get request use this layout. As every item is optional, a caller fills in
// just those its request needs.
constexpr uint8_t kEdrxReq[] = {
    ZT_OPT(Edrx, ZVMI_NAS_TLV_EDRX_ON, on), ZT_U8(O(Edrx, on)),
    ZT_OPT(Edrx, ZVMI_NAS_TLV_EDRX_CYCLE, cycle), ZT_U8(O(Edrx, cycle)),
    ZT_OPT(Edrx, ZVMI_NAS_TLV_EDRX_PTW, ptw), ZT_U8(O(Edrx, ptw)),
    ZT_OPT(Edrx, ZVMI_NAS_TLV_EDRX_RADIO, radio), ZT_U32(O(Edrx, radio)),
    ZT_OPT_LAST(Edrx, ZVMI_NAS_TLV_EDRX_CIOT, ciot), ZT_U32(O(Edrx, ciot)),
};
using EdrxR = nas_get_edrx_resp_msg_v01;
// Unlike the request, the response has no radio or CIoT item, so it is 7 + 3 x 4 = 19 bytes at
// most.
constexpr uint8_t kEdrxResp[] = {
    ZT_RESULT,
    ZT_OPT(EdrxR, ZVMI_NAS_TLV_EDRX_ON, on), ZT_U8(O(EdrxR, on)),
    ZT_OPT(EdrxR, ZVMI_NAS_TLV_EDRX_CYCLE, cycle), ZT_U8(O(EdrxR, cycle)),
    ZT_OPT_LAST(EdrxR, ZVMI_NAS_TLV_EDRX_PTW, ptw), ZT_U8(O(EdrxR, ptw)),
};

using Band = nas_get_rf_band_info_resp_msg_v01;
// A counted list of band entries: 7 + 3 + 1 + 16 x 5 = 91 bytes with all 16 present.
constexpr uint8_t kBandResp[] = {ZT_RESULT, ZT_OPT_LAST(Band, ZVMI_NAS_TLV_RF_BAND_INFO, rf_band_info),
                                 ZT_VAR_AGG(Band, rf_band_info, ZVMI_NAS_RF_BANDS_MAX, kRfBand)};

using Srv = nas_get_serving_system_resp_msg_v01;
// The capabilities are written out by hand: 0xD0 is a byte array with a u8 count (0x50) plus 0x80
// for a 16-bit offset. count_back gives the distance from the array back to its count member, so
// the count must stay in front of the array in the struct.
constexpr uint8_t kSrvResp[] = {
    ZT_RESULT,
    ZT_OPT(Srv, ZVMI_NAS_TLV_SRV_STATUS, srv_status), ZT_U8(O(Srv, srv_status)),
    ZT_OPT(Srv, ZVMI_NAS_TLV_DATA_CAPS, data_caps),
    // Bytes with a u8 count on the wire.
    0xD0, ZT_OFF(O(Srv, data_caps)), ZVMI_NAS_DATA_CAPS_MAX, zvmi_tables::count_back(O(Srv, data_caps), O(Srv, data_caps_len)),
    ZT_OPT_LAST(Srv, ZVMI_NAS_TLV_ROAMING_IND, roaming_ind), ZT_U8(O(Srv, roaming_ind))};

// Indices into kMessages, in the same order as its rows. The endings are no guide to direction:
// kRegR and kRateR are the layouts of requests, and kResultR is the shared plain response.
enum : uint16_t {
    kEmpty = 0, kSysR, kSigR, kSysI, kSigI, kRegR, kRateR, kResultR, kTimeR, kLocR, kSelReqM, kSelR, kEdrxReqM,
    kEdrxR, kBandR, kSrvR, kTxRxReqM, kTxRxR,
};
// The 18 rows are laid out several to a line, so count entries and not lines when checking them
// against the enum.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(nas_empty_msg_v01), nullptr}, {sizeof(Sys), kSysResp}, {sizeof(Sig), kSigResp},
    {sizeof(SysI), kSysInd},          {sizeof(SigI), kSigInd},   {sizeof(Reg), kRegReq},
    {sizeof(Rate), kRateReq},         {sizeof(nas_result_resp_msg_v01), kResultResp},
    {sizeof(Time), kTimeResp},        {sizeof(Loc), kLocResp},   {sizeof(SelSet), kSelReq},
    {sizeof(SelGet), kSelResp},       {sizeof(Edrx), kEdrxReq},  {sizeof(EdrxR), kEdrxResp},
    {sizeof(Band), kBandResp},        {sizeof(Srv), kSrvResp},   {sizeof(TxRxReq), kTxRxReq},
    {sizeof(TxRx), kTxRxResp}};
// Declared ahead of its definition because kRefs needs its address while kTable itself points to
// kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// 10 types and 18 messages; both numbers must grow with the arrays, or the added rows fall outside
// the stated range.
const zvmi_idl_type_table_object kTable = {10, 18, 1, kTypes, kMessages, kRefs, nullptr};

// System information: 7 + 3 x (3 + 2) + 3 x (3 + 13) + 3 + 4; signal: 7 + 4 + 6 + 9; the
// indications without the result's 7.
// Sorted by message id. Preferences: 5 + 3 x 7 + 3 + 1 + 5 x 4; eDRX: 3 x 4 + 2 x 7.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_NAS_RESET_REQ, kEmpty, 0},
    {ZVMI_NAS_INDICATION_REGISTER_REQ, kRegR, 8},
    {ZVMI_NAS_GET_SERVING_SYSTEM_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_RF_BAND_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_SET_SYS_SEL_PREF_REQ, kSelReqM, 50},
    {ZVMI_NAS_GET_SYS_SEL_PREF_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_CELL_LOC_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_SYS_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_SIG_INFO_REQ, kEmpty, 0},
    {ZVMI_NAS_GET_TX_RX_INFO_REQ, kTxRxReqM, 7},
    {ZVMI_NAS_CONFIG_SIG_INFO2_REQ, kRateR, 4},
    {ZVMI_NAS_GET_NETWORK_TIME_REQ, kEmpty, 0},
    {ZVMI_NAS_SET_EDRX_REQ, kEdrxReqM, 26},
    {ZVMI_NAS_GET_EDRX_REQ, kEdrxReqM, 26}};
// Each length includes the result's 7 bytes. The serving system, for example, is 7 + 4 + (3 + 1 +
// 10) + 4 = 29, where 10 is the most capabilities it can list. Changing a list limit in the header
// means changing the matching sum here.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_NAS_RESET_REQ, kResultR, 7},
    {ZVMI_NAS_INDICATION_REGISTER_REQ, kResultR, 7},
    {ZVMI_NAS_GET_SERVING_SYSTEM_REQ, kSrvR, 7 + 4 + 3 + 1 + 10 + 4},
    {ZVMI_NAS_GET_RF_BAND_INFO_REQ, kBandR, 7 + 3 + 1 + 16 * 5},
    {ZVMI_NAS_SET_SYS_SEL_PREF_REQ, kResultR, 7},
    {ZVMI_NAS_GET_SYS_SEL_PREF_REQ, kSelR, 57},
    {ZVMI_NAS_GET_CELL_LOC_INFO_REQ, kLocR, 29 + 7 + 3 + 1 + 8 * 8},
    {ZVMI_NAS_GET_SYS_INFO_REQ, kSysR, 77},
    {ZVMI_NAS_GET_SIG_INFO_REQ, kSigR, 26},
    {ZVMI_NAS_GET_TX_RX_INFO_REQ, kTxRxR, 7 + 3 * (3 + 5)},
    {ZVMI_NAS_CONFIG_SIG_INFO2_REQ, kResultR, 7},
    {ZVMI_NAS_GET_NETWORK_TIME_REQ, kTimeR, 15 + 3 + 8},
    {ZVMI_NAS_SET_EDRX_REQ, kResultR, 7},
    {ZVMI_NAS_GET_EDRX_REQ, kEdrxR, 19}};
// Each indication is 7 bytes shorter than its response: 77 - 7 = 70 and 26 - 7 = 19.
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_NAS_SYS_INFO_IND, kSysI, 70}, {ZVMI_NAS_SIG_INFO_IND, kSigI, 19}};

}  // namespace

// Gives the const object external linkage, which it would not have by default in C++, so that code
// in other source files can refer to it.
extern const zvmi_idl_service_object zvmi_nas_service_object_v01;
// The counts 14, 14 and 2 belong to the request, response and indication lists in that order. The
// literal 8204 is the maximum message length of the service, not the sum of any message listed
// here.
const zvmi_idl_service_object zvmi_nas_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_NAS_IDL_MAJOR, ZVMI_NAS_SERVICE_ID, 8204, {14, 14, 2},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_NAS_IDL_MINOR, nullptr};
