// Subsystem control's interface tables, in the descriptor bytes the engine
// reads.
#include "ssctl_v02.h"

namespace {

// The result TLV 0x02 (the common result aggregate).
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
// 0x22 response: result; optional 0x10 {u8 count, up to 90 bytes} at 16,
// valid at 8; optional 0x11 {u16 count, up to 256 bytes} at 112, valid at
// 106.
const uint8_t kFailureReason[] = {0x02, 0x07, 0x00, 0x00, 0x01,               //
                                  0x48, 0x10, 0x50, 0x10, 0x5A, 0x04,         //
                                  0xC6, 0x11, 0x70, 0x70, 0x00, 0x01, 0x04};
// 0x23 request: 0x01 {u8 count, up to 15 bytes} at 4, count at 0; 0x02 u32
// at 20; optional 0x10 u32 at 28, valid at 24.
const uint8_t kSubsysEvent[] = {0x01, 0x50, 0x04, 0x0F, 0x04,   //
                                0x02, 0x02, 0x14,               //
                                0xC4, 0x10, 0x02, 0x1C};

enum : uint16_t { kEmpty = 0, kResp = 1, kReasonResp = 2, kEventReq = 3 };

const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(ssctl_empty_msg_v02), nullptr},
    {sizeof(ssctl_resp_msg_v02), kResult},
    {sizeof(ssctl_get_failure_reason_resp_msg_v02), kFailureReason},
    {sizeof(ssctl_subsys_event_req_msg_v02), kSubsysEvent},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 4, 1, nullptr, kMessages, kRefs, nullptr};

const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_SSCTL_RESTART, kEmpty, 0},     {ZVMI_SSCTL_SHUTDOWN, kEmpty, 0},    {ZVMI_SSCTL_GET_FAILURE_REASON, kEmpty, 0},
    {ZVMI_SSCTL_SUBSYS_EVENT, kEventReq, 33}, {ZVMI_SSCTL_HIBERNATE, kEmpty, 0},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_SSCTL_RESTART, kResp, 7},          {ZVMI_SSCTL_SHUTDOWN, kResp, 7},     {ZVMI_SSCTL_GET_FAILURE_REASON, kReasonResp, 362},
    {ZVMI_SSCTL_SUBSYS_EVENT, kResp, 7},     {ZVMI_SSCTL_HIBERNATE, kResp, 7},
};
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_SSCTL_RESTART, kEmpty, 0},
    {ZVMI_SSCTL_SHUTDOWN, kEmpty, 0},
    {ZVMI_SSCTL_SUBSYS_EVENT, kEmpty, 0},
    {ZVMI_SSCTL_HIBERNATE, kEmpty, 0},
};

}  // namespace

extern const zvmi_idl_service_object zvmi_ssctl_service_object_v02;
const zvmi_idl_service_object zvmi_ssctl_service_object_v02 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_SSCTL_IDL_MAJOR, ZVMI_SSCTL_SERVICE_ID, 362, {5, 5, 4},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_SSCTL_IDL_MINOR, nullptr};
