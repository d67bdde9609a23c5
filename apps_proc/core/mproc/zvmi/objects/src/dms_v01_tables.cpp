// Device management's interface tables (the power-saving-mode messages),
// in the descriptor bytes the engine reads.
#include "dms_v01.h"
#include "zvmi_table_build.h"

namespace {

// The last two bytes select type 0 of table 1, which is the common type table in kRefs. Bit 0x80
// is clear in the first byte, so another TLV must follow; kResult is the same element with the bit
// set (0x82) because it stands alone.
#define DMS_RESULT 0x02, 0x07, 0x00, 0x00, 0x01   // the result aggregate, TLV 0x02

const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
// 0x03: optional 0x10 u8 at 1 (valid at 0), 0x11 u8 at 3 (valid at 2).
const uint8_t kEventReport[] = {0x41, 0x10, 0x00, 0x01, 0xC1, 0x11, 0x00, 0x03};
// 0x60 response: optional u8 enabled at 9, u32 at 12, 20, 28, 36, 44, 52.
const uint8_t kPsmConfig[] = {DMS_RESULT,                 //
                              0x41, 0x10, 0x00, 0x09,     //
                              0x42, 0x11, 0x02, 0x0C,     //
                              0x44, 0x12, 0x02, 0x14,     //
                              0x44, 0x13, 0x02, 0x1C,     //
                              0x44, 0x14, 0x02, 0x24,     //
                              0x44, 0x15, 0x02, 0x2C,     //
                              0xC4, 0x16, 0x02, 0x34};
// 0x61: 0x01 u32 at 0; optional 0x10 u32 at 8 (valid at 4).
const uint8_t kPsmReady[] = {0x01, 0x02, 0x00, 0xC4, 0x10, 0x02, 0x08};
// 0x66: 0x01 u32 at 0; optional 0x10 u8 at 5 (valid at 4), 0x11 u32 at 8
// (valid at 6).
const uint8_t kActiveTime[] = {0x01, 0x02, 0x00, 0x41, 0x10, 0x00, 0x05, 0xC2, 0x11, 0x02, 0x08};
// 0x6A: optional 0x10 u32 at 4; response optional 0x10 u32 at 12.
const uint8_t kCapability[] = {0xC4, 0x10, 0x02, 0x04};
// The result fills bytes 0 to 7 of the struct, so the valid flag is at 8 and the value at 12: the
// 4 in 0xC4 is the distance back from value to flag. On the wire this is 7 + 3 + 4 = 14 bytes.
const uint8_t kCapabilityResp[] = {DMS_RESULT, 0xC4, 0x10, 0x02, 0x0C};
// 0x01 indication: optional 0x10 u8 at 1.
const uint8_t kEventInd[] = {0xC1, 0x10, 0x00, 0x01};
// 0x62 indication: 0x01 u32 at 0; optional u32 at 8, 16, 24.
const uint8_t kPsmStatus[] = {0x01, 0x02, 0x00,          //
                              0x44, 0x10, 0x02, 0x08,    //
                              0x44, 0x11, 0x02, 0x10,    //
                              0xC4, 0x12, 0x02, 0x18};
// 0x67 indication: optional u8 enabled, u32 active and periodic update timers.
using CfgChange = dms_psm_cfg_change_ind_msg_v01;
// The offsets here come from offsetof, so they follow the struct when a member moves. The literal
// offsets in the arrays above must be changed by hand with their structs.
constexpr uint8_t kCfgChange[] = {
    ZT_OPT(CfgChange, ZVMI_DMS_TLV_CFG_ENABLED, psm_enabled), ZT_U8(offsetof(CfgChange, psm_enabled)),
    ZT_OPT(CfgChange, ZVMI_DMS_TLV_CFG_ACTIVE_TIMER, active_timer), ZT_U32(offsetof(CfgChange, active_timer)),
    ZT_OPT_LAST(CfgChange, ZVMI_DMS_TLV_CFG_PERIODIC_TIMER, periodic_timer),
    ZT_U32(offsetof(CfgChange, periodic_timer))};

#define O(S, f) offsetof(S, f)

// Identity messages.
constexpr uint8_t kImageT[] = {ZT_U8(0), ZT_STR(O(dms_image_v01, text), ZVMI_DMS_IMAGE_TEXT_MAX), ZT_END};
// A type's position here is its number in the descriptors, so kImage must stay equal to the index
// of the dms_image_v01 row.
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(dms_image_v01), kImageT}};
enum : uint8_t { kImage = 0 };

// One layout serves the manufacturer, model, revision, MSISDN and hardware revision responses. The
// text is mandatory, so the longest is 7 + 3 + 128 = 138 bytes.
constexpr uint8_t kTextResp[] = {ZT_RESULT, ZT_REQ_LAST(ZVMI_DMS_TLV_TEXT),
                                 ZT_STR(O(dms_text_resp_msg_v01, text), ZVMI_DMS_TEXT_MAX)};
using Serials = dms_get_serials_resp_msg_v01;
// Either serial may be absent, so a reader must check the valid flag of each. With both at full
// length the message is 7 + 2 x 131 = 269 bytes.
constexpr uint8_t kSerialsResp[] = {ZT_RESULT,
                                    ZT_OPT(Serials, ZVMI_DMS_TLV_ESN, esn), ZT_STR(O(Serials, esn), ZVMI_DMS_TEXT_MAX),
                                    ZT_OPT_LAST(Serials, ZVMI_DMS_TLV_IMEI, imei),
                                    ZT_STR(O(Serials, imei), ZVMI_DMS_TEXT_MAX)};
// The state travels as two raw bytes in a single TLV, giving 7 + 3 + 2 = 12 bytes.
constexpr uint8_t kPowerResp[] = {ZT_RESULT, ZT_REQ_LAST(ZVMI_DMS_TLV_POWER_STATE),
                                  ZT_BYTES(O(dms_get_power_state_resp_msg_v01, power_state), 2)};
using Sw = dms_get_sw_version_resp_msg_v01;
// Only the version text is mandatory. The maximum is 7 for the result, 131 for the version, 532
// for the image list and 131 for the extended version, 801 in all; raising ZVMI_DMS_IMAGES_MAX or
// ZVMI_DMS_TEXT_MAX means updating that literal in kResponses.
constexpr uint8_t kSwResp[] = {ZT_RESULT, ZT_REQ(ZVMI_DMS_TLV_TEXT), ZT_STR(O(Sw, sw_version), ZVMI_DMS_TEXT_MAX),
                               ZT_OPT(Sw, ZVMI_DMS_TLV_IMAGE_LIST, images),
                               ZT_VAR_AGG(Sw, images, ZVMI_DMS_IMAGES_MAX, kImage),
                               ZT_OPT_LAST(Sw, ZVMI_DMS_TLV_SW_VERSION_EXT, sw_version_ext),
                               ZT_STR(O(Sw, sw_version_ext), ZVMI_DMS_TEXT_MAX)};
// The operating-mode request is encoded through the priority request's message entry, which
// records a single struct size, so the two structs must not differ in size. Both must also hold
// their byte at offset 0 and use the same TLV number, as kPriorityReq describes.
static_assert(sizeof(dms_set_operating_mode_req_msg_v01) == sizeof(dms_set_app_priority_req_msg_v01));
constexpr uint8_t kPriorityReq[] = {ZT_REQ_LAST(ZVMI_DMS_TLV_APP_PRIORITY), ZT_U8(0)};
using Prio = dms_get_app_priority_resp_msg_v01;
// Both bytes are optional and cost 4 bytes each with their header: 7 + 4 + 4 = 15.
constexpr uint8_t kPriorityResp[] = {ZT_RESULT, ZT_OPT(Prio, ZVMI_DMS_TLV_PRIORITY, priority), ZT_U8(O(Prio, priority)),
                                     ZT_OPT_LAST(Prio, ZVMI_DMS_TLV_LOADED, loaded), ZT_U8(O(Prio, loaded))};

// These are indices into kMessages, so the order here must match its rows exactly. Inserting a
// name in the middle without its row would make every later message use the wrong layout.
enum : uint16_t {
    kEmpty = 0, kResp, kEventReq, kConfigResp, kReadyReq, kActiveReq, kCapReq, kCapResp, kEventI, kStatusI,
    kCfgI, kTextR, kSerialsR, kPowerR, kSwR, kPrioReq, kPrioR,
};

// Each row pairs the size of the C struct with its descriptor. The empty message has a null
// descriptor because it has no TLVs; all requests without parameters share it.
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
    {sizeof(dms_text_resp_msg_v01), kTextResp},
    {sizeof(dms_get_serials_resp_msg_v01), kSerialsResp},
    {sizeof(dms_get_power_state_resp_msg_v01), kPowerResp},
    {sizeof(dms_get_sw_version_resp_msg_v01), kSwResp},
    {sizeof(dms_set_app_priority_req_msg_v01), kPriorityReq},
    {sizeof(dms_get_app_priority_resp_msg_v01), kPriorityResp},
};
// kRefs and kTable point at each other, so one must be declared first. A const object can be
// declared without its initializer only through extern.
extern const zvmi_idl_type_table_object kTable;
// Descriptors name a table by its index here: 0 is this file's own table, 1 the common one that
// holds the result aggregate. Swapping the two would break each response.
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// The leading 1 and 17 are the row counts of kTypes and kMessages. They are written by hand and
// must change with the arrays.
const zvmi_idl_type_table_object kTable = {1, 17, 1, kTypes, kMessages, kRefs, nullptr};

// Texts: 3 + 128; the image list: 3 + 1 + 8 x (1 + 1 + 64).
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_DMS_SET_EVENT_REPORT_REQ, kEventReq, 8},
    {ZVMI_DMS_GET_MANUFACTURER_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_MODEL_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_REVISION_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_MSISDN_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_SERIALS_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_POWER_STATE_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_HW_REV_REQ, kEmpty, 0},
    {ZVMI_DMS_SET_OPERATING_MODE_REQ, kPrioReq, 4},   // one mandatory byte, as the priority's
    {ZVMI_DMS_GET_SW_VERSION_REQ, kEmpty, 0},
    {ZVMI_DMS_GET_PSM_CONFIG_REQ, kEmpty, 0},
    {ZVMI_DMS_PSM_READY_REQ, kReadyReq, 14},
    {ZVMI_DMS_SET_ACTIVE_TIME_REQ, kActiveReq, 7 + 4 + 7},
    {ZVMI_DMS_GET_CAPABILITY_REQ, kCapReq, 7},
    {ZVMI_DMS_SET_APP_PRIORITY_REQ, kPrioReq, 4},
    {ZVMI_DMS_GET_APP_PRIORITY_REQ, kEmpty, 0},
};
// Responses carry the id of their request. The lengths are wire sizes with 3 bytes of header per
// TLV, not struct sizes: the PSM configuration is 7 + 4 + 6 x 7 = 53.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_DMS_SET_EVENT_REPORT_REQ, kResp, 7},
    {ZVMI_DMS_GET_MANUFACTURER_REQ, kTextR, 138},
    {ZVMI_DMS_GET_MODEL_REQ, kTextR, 138},
    {ZVMI_DMS_GET_REVISION_REQ, kTextR, 138},
    {ZVMI_DMS_GET_MSISDN_REQ, kTextR, 138},
    {ZVMI_DMS_GET_SERIALS_REQ, kSerialsR, 269},
    {ZVMI_DMS_GET_POWER_STATE_REQ, kPowerR, 12},
    {ZVMI_DMS_GET_HW_REV_REQ, kTextR, 138},
    {ZVMI_DMS_SET_OPERATING_MODE_REQ, kResp, 7},
    {ZVMI_DMS_GET_SW_VERSION_REQ, kSwR, 801},
    {ZVMI_DMS_GET_PSM_CONFIG_REQ, kConfigResp, 39 + 7 + 7},
    {ZVMI_DMS_PSM_READY_REQ, kResp, 7},
    {ZVMI_DMS_SET_ACTIVE_TIME_REQ, kResp, 7},
    {ZVMI_DMS_GET_CAPABILITY_REQ, kCapResp, 14},
    {ZVMI_DMS_SET_APP_PRIORITY_REQ, kResp, 7},
    {ZVMI_DMS_GET_APP_PRIORITY_REQ, kPrioR, 15},
};
// Indications have no result TLV. The status is four u32 items of 7 bytes, 28 in all; the
// configuration change is one byte item and two u32 items, 4 + 7 + 7 = 18.
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_DMS_EVENT_REPORT_IND, kEventI, 4},
    {ZVMI_DMS_PSM_STATUS_IND, kStatusI, 28},
    {ZVMI_DMS_PSM_CFG_CHANGE_IND, kCfgI, 4 + 7 + 7},
};

}  // namespace

// A const at namespace scope has internal linkage in C++. This earlier extern declaration makes
// the object visible to other source files.
extern const zvmi_idl_service_object zvmi_dms_service_object_v01;
// The 16, 16 and 3 are the row counts of kRequests, kResponses and kIndications, in that order,
// and must be kept in step with them. The maximum message length, 12311, is a literal for the
// whole service; the longest message listed here needs only 801.
const zvmi_idl_service_object zvmi_dms_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DMS_IDL_MAJOR, ZVMI_DMS_SERVICE_ID, 12311, {16, 16, 3},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_DMS_IDL_MINOR, nullptr};
