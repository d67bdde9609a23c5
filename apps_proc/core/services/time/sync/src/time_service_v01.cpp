// The modem's time service (0x16, IDL 1.7) as this side encodes it.
#include "time_sync_internal.h"
#include "zvmi_service_ids.h"

namespace time_sync {

namespace {

// Describes the time service's messages to the zvmi encoder as constant tables. The service object
// leads to the request, response and indication tables, whose entries pick a layout from kMessages
// by index.
const uint8_t kOffset[] = {0x01, 0x00, 0x00, 0x82, 0x03, 0x08};   // u8 base at 0, u64 at 8
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t kRegister[] = {0x81, 0x02, 0x00};                   // u32 at 0
const uint8_t kLeapResp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0xC1, 0x10, 0x00, 0x09};   // optional u8 at 9

// Order matters: the tables below refer to these entries by position, so inserting one shifts the
// later indices.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(time_offset_msg), kOffset},
    {sizeof(zvmi_response_type), kResult},
    {sizeof(time_register_msg), kRegister},
    {1, nullptr},
    {sizeof(time_leap_resp), kLeapResp},
};
// Declared ahead because kRefs points to kTable and kTable points back to kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 5, 1, nullptr, kMessages, kRefs, nullptr};

const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_TIME_SET_OFFSET_REQ, 0, 15},
    {ZVMI_TIME_REGISTER_IND_REQ, 2, 7},
    {ZVMI_TIME_GET_LEAP_SECONDS_REQ, 3, 0},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_TIME_SET_OFFSET_REQ, 1, 7},
    {ZVMI_TIME_REGISTER_IND_REQ, 1, 7},
    {ZVMI_TIME_GET_LEAP_SECONDS_REQ, 4, 11},
};
// The four indications share layout 0 with the set request, so one time_offset_msg can receive
// each of them.
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_TIME_OFFSET_IND, 0, 15},
    {ZVMI_TIME_OFFSET_IND_2, 0, 15},
    {ZVMI_TIME_OFFSET_IND_3, 0, 15},
    {ZVMI_TIME_OFFSET_IND_4, 0, 15},
};

}  // namespace

// The counts 3, 3 and 4 must match the lengths of the three tables.
const zvmi_idl_service_object time_service_v01 = {
    6, ZVMI_TIME_IDL_MAJOR, ZVMI_TIME_SERVICE_ID, 15, {3, 3, 4}, {kRequests, kResponses, kIndications},
    &kTable, ZVMI_TIME_IDL_MINOR, nullptr};

}  // namespace time_sync
