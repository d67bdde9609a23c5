// Interface tables of the test and time services, in the descriptor bytes
// the engine reads.
#include "zvmi_test_tables.h"

#include "zvmi_service_ids.h"

namespace zvmi_tables {

namespace {

// ---- test service --------------------------------------------------------------------

const uint8_t kEchoReq[] = {0x01, 0x56, 0x00, 0x20,           // string at 0, at most 32
                            0x02, 0x51, 0x28, 0x10, 0x04,     // u16 array at 40, at most 16, count 4 back
                            0xC4, 0x10, 0x02, 0x4C};          // optional u32 at 76, valid at 72
// The result fills the first 8 bytes of echo_resp, so each field lies 8 further than in echo_req:
// 0, 40 and 76 become 8, 48 and 84. A changed structure needs changed offsets here.
const uint8_t kEchoResp[] = {0x02, 0x07, 0x00, 0x00, 0x01,    // the result
                             0x01, 0x56, 0x08, 0x20,          // string at 8
                             0x03, 0x51, 0x30, 0x10, 0x04,    // u16 array at 48
                             0xC4, 0x10, 0x02, 0x54};         // optional u32 at 84, valid at 80
const uint8_t kU32[] = {0x81, 0x02, 0x00};
// Shared by both services for answers that carry only a result.
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t kFailReq[] = {0x81, 0x01, 0x00};
const uint8_t kValueResp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0x81, 0x02, 0x08};

// The service tables below pick entries by position, so inserting one in the middle shifts the
// rest. The last entry has no descriptor and serves requests without fields.
const zvmi_idl_message_table_entry kTestMessages[] = {
    {sizeof(echo_req), kEchoReq}, {sizeof(echo_resp), kEchoResp}, {sizeof(u32_msg), kU32},
    {sizeof(zvmi_response_type), kResult}, {sizeof(fail_req), kFailReq}, {sizeof(value_resp), kValueResp},
    {1, nullptr},
};
// Declared ahead because the reference list holds this table's address and the table in turn
// points to the list.
extern const zvmi_idl_type_table_object kTestTable;
const zvmi_idl_type_table_object *const kTestRefs[] = {&kTestTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTestTable = {0, 7, 1, nullptr, kTestMessages, kTestRefs, nullptr};

// A row gives the message id, an index into kTestMessages and the largest encoded length. Echo
// needs 78: 3 + 32 for the string, 3 + 1 + 32 for the array and 3 + 4 for the u32.
const zvmi_idl_service_message_table_entry kTestRequests[] = {
    {ZVMI_TEST_ECHO_REQ, 0, 78}, {ZVMI_TEST_IND_REQ, 2, 7},   {ZVMI_TEST_FAIL_REQ, 4, 5},
    {ZVMI_TEST_HOLD_REQ, 6, 0},  {ZVMI_TEST_SHORT_REQ, 6, 0}, {ZVMI_TEST_BAD_TLV_REQ, 6, 0},
};
// Echo's 85 is the 7-byte result TLV plus the 78 of the echoed fields; 14 is the result plus a u32
// TLV, 7 + 7.
const zvmi_idl_service_message_table_entry kTestResponses[] = {
    {ZVMI_TEST_ECHO_REQ, 1, 85}, {ZVMI_TEST_IND_REQ, 3, 7},    {ZVMI_TEST_FAIL_REQ, 5, 14},
    {ZVMI_TEST_HOLD_REQ, 5, 14}, {ZVMI_TEST_SHORT_REQ, 5, 14}, {ZVMI_TEST_BAD_TLV_REQ, 5, 14},
};
const zvmi_idl_service_message_table_entry kTestIndications[] = {{ZVMI_TEST_IND, 2, 7}};

// ---- time service ------------------------------------------------------------------------

const uint8_t kOffset[] = {0x01, 0x00, 0x00, 0x82, 0x03, 0x08};            // u8 base at 0, u64 at 8
const uint8_t kLeapResp[] = {0x02, 0x07, 0x00, 0x00, 0x01, 0xC1, 0x10, 0x00, 0x09};   // optional u8 at 9

const zvmi_idl_message_table_entry kTimeMessages[] = {
    {sizeof(time_offset), kOffset}, {sizeof(zvmi_response_type), kResult}, {sizeof(u32_msg), kU32},
    {1, nullptr}, {sizeof(leap_resp), kLeapResp},
};
extern const zvmi_idl_type_table_object kTimeTable;
const zvmi_idl_type_table_object *const kTimeRefs[] = {&kTimeTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTimeTable = {0, 5, 1, nullptr, kTimeMessages, kTimeRefs, nullptr};

// 15 is 3 + 1 for the base plus 3 + 8 for the offset.
const zvmi_idl_service_message_table_entry kTimeRequests[] = {
    {ZVMI_TIME_SET_OFFSET_REQ, 0, 15}, {ZVMI_TIME_REGISTER_IND_REQ, 2, 7}, {ZVMI_TIME_GET_LEAP_SECONDS_REQ, 3, 0}};
const zvmi_idl_service_message_table_entry kTimeResponses[] = {
    {ZVMI_TIME_SET_OFFSET_REQ, 1, 7}, {ZVMI_TIME_REGISTER_IND_REQ, 1, 7}, {ZVMI_TIME_GET_LEAP_SECONDS_REQ, 4, 11}};
const zvmi_idl_service_message_table_entry kTimeIndications[] = {{ZVMI_TIME_OFFSET_IND, 0, 15}};

}  // namespace

// 85 is the largest length in the three tables and {6, 6, 1} are their row counts, so both must
// follow a change of rows.
const zvmi_idl_service_object test_service = {
    6, ZVMI_TEST_IDL_MAJOR, ZVMI_TEST_SERVICE_ID, 85, {6, 6, 1}, {kTestRequests, kTestResponses, kTestIndications},
    &kTestTable, 0, nullptr};

const zvmi_idl_service_object time_service = {
    6, ZVMI_TIME_IDL_MAJOR, ZVMI_TIME_SERVICE_ID, 15, {3, 3, 1}, {kTimeRequests, kTimeResponses, kTimeIndications},
    &kTimeTable, ZVMI_TIME_IDL_MINOR, nullptr};

}  // namespace zvmi_tables
