// Debug-trace control's interface tables, in the descriptor bytes the
// engine reads.
#include "zvdss_ctrl_v01.h"

namespace {

// Describes to the message engine how the service's requests and responses map between C structs
// and TLV bytes. An id in kRequests or kResponses leads to an index into kMessages and the
// greatest encoded length; that kMessages entry gives the C size and the descriptor bytes to
// follow. Indices, array orders and counts are matched by hand, so a new message touches all of
// them.
#define ZVDSS_CTRL_RESULT 0x02, 0x07, 0x00, 0x00, 0x01   // the result aggregate, TLV 0x02

// 0x82 is type 0x02 plus the top bit that ends the list. The last two bytes pick type 0 of
// kRefs[1], the common type table.
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t kU32[] = {0x81, 0x02, 0x00};                                   // 0x01 u32 at 0
const uint8_t kPair[] = {0x01, 0x02, 0x00, 0x82, 0x02, 0x04};                // 0x01 u32 at 0, 0x02 u32 at 4
const uint8_t kRpmEvents[] = {0x01, 0x02, 0x00,                              // 0x01 u32 at 0
                              0x02, 0x00, 0x04,                              // 0x02 u8 at 4
                              0x83, 0x03, 0x08};                             // 0x03 u64 at 8
const uint8_t kText[] = {0x81, 0x56, 0x00, 0x80};                            // 0x01 string at 0, at most 128
// 0xC4 packs three things: 0x80 ends the list, 0x40 marks the TLV optional, and the low 4 bits
// step back from the value at 12 to its flag at 8.
const uint8_t kU32Resp[] = {ZVDSS_CTRL_RESULT, 0xC4, 0x10, 0x02, 0x0C};      // optional u32 at 12, valid at 8
const uint8_t kEntitiesResp[] = {ZVDSS_CTRL_RESULT, 0xC4, 0x10, 0x42, 0x0C, 0x08};   // 8 u32 at 12
const uint8_t kTagResp[] = {ZVDSS_CTRL_RESULT, 0xC1, 0x10, 0x56, 0x09, 0x0C};        // string at 9, at most 12
const uint8_t kTextResp[] = {ZVDSS_CTRL_RESULT, 0xC1, 0x10, 0x56, 0x09, 0x80};       // string at 9, at most 128

// Positions in kMessages: an entry inserted in only one of the two would pair later ids with the
// wrong struct.
enum : uint16_t {
    kEmpty = 0, kResp, kU32Req, kPairReq, kRpmReq, kTextReq, kU32R, kEntitiesR, kTagR, kTextR,
};

const zvmi_idl_message_table_entry kMessages[] = {
    {1, nullptr},
    {sizeof(zvdss_ctrl_resp_v01), kResult},
    {sizeof(zvdss_ctrl_u32_req_v01), kU32},
    {sizeof(zvdss_ctrl_pair_req_v01), kPair},
    {sizeof(zvdss_ctrl_rpm_events_req_v01), kRpmEvents},
    {sizeof(zvdss_ctrl_text_req_v01), kText},
    {sizeof(zvdss_ctrl_u32_resp_v01), kU32Resp},
    {sizeof(zvdss_ctrl_entities_resp_v01), kEntitiesResp},
    {sizeof(zvdss_ctrl_tag_resp_v01), kTagResp},
    {sizeof(zvdss_ctrl_text_resp_v01), kTextResp},
};
// Declared ahead of its definition because kRefs needs its address while the table itself points
// at kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 10, 1, nullptr, kMessages, kRefs, nullptr};

// The last number counts 3 header bytes for each TLV: the RPM request is 7 + 4 + 11 = 22, a text 3
// + 128 = 131.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_ZVDSS_CTRL_GET_SWT, kEmpty, 0},          {ZVMI_ZVDSS_CTRL_SET_SWT, kU32Req, 7},
    {ZVMI_ZVDSS_CTRL_GET_ENTITY, kU32Req, 7},      {ZVMI_ZVDSS_CTRL_SET_ENTITY, kPairReq, 14},
    {ZVMI_ZVDSS_CTRL_GET_ALL_ENTITIES, kEmpty, 0}, {ZVMI_ZVDSS_CTRL_SET_ALL_ENTITIES, kU32Req, 7},
    {ZVMI_ZVDSS_CTRL_GET_TAG, kEmpty, 0},          {ZVMI_ZVDSS_CTRL_GET_EVENT, kU32Req, 7},
    {ZVMI_ZVDSS_CTRL_SET_EVENT, kPairReq, 14},     {ZVMI_ZVDSS_CTRL_SET_RPM_EVENTS, kRpmReq, 22},
    {ZVMI_ZVDSS_CTRL_SET_HWE_REG, kPairReq, 14},   {ZVMI_ZVDSS_CTRL_GET_ETM, kEmpty, 0},
    {ZVMI_ZVDSS_CTRL_SET_ETM, kU32Req, 7},         {ZVMI_ZVDSS_CTRL_SET_RPM_ETM, kU32Req, 7},
    {ZVMI_ZVDSS_CTRL_GET_ETM_CONFIG, kTextReq, 131}, {ZVMI_ZVDSS_CTRL_SET_ETM_CONFIG, kTextReq, 131},
};
// The result TLV adds 7 bytes to each response: entities are 7 + 3 + 8 * 4 = 42, and a text is 7 +
// 3 + 128 = 138, the service object's maximum.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_ZVDSS_CTRL_GET_SWT, kU32R, 14},              {ZVMI_ZVDSS_CTRL_SET_SWT, kResp, 7},
    {ZVMI_ZVDSS_CTRL_GET_ENTITY, kU32R, 14},           {ZVMI_ZVDSS_CTRL_SET_ENTITY, kResp, 7},
    {ZVMI_ZVDSS_CTRL_GET_ALL_ENTITIES, kEntitiesR, 42}, {ZVMI_ZVDSS_CTRL_SET_ALL_ENTITIES, kResp, 7},
    {ZVMI_ZVDSS_CTRL_GET_TAG, kTagR, 22},              {ZVMI_ZVDSS_CTRL_GET_EVENT, kU32R, 14},
    {ZVMI_ZVDSS_CTRL_SET_EVENT, kResp, 7},             {ZVMI_ZVDSS_CTRL_SET_RPM_EVENTS, kResp, 7},
    {ZVMI_ZVDSS_CTRL_SET_HWE_REG, kResp, 7},           {ZVMI_ZVDSS_CTRL_GET_ETM, kU32R, 14},
    {ZVMI_ZVDSS_CTRL_SET_ETM, kResp, 7},               {ZVMI_ZVDSS_CTRL_SET_RPM_ETM, kResp, 7},
    {ZVMI_ZVDSS_CTRL_GET_ETM_CONFIG, kTextR, 138},     {ZVMI_ZVDSS_CTRL_SET_ETM_CONFIG, kResp, 7},
};
static_assert(sizeof(kRequests) / sizeof(kRequests[0]) == 16);
static_assert(sizeof(kResponses) / sizeof(kResponses[0]) == 16);

}  // namespace

// A const object is local to its file by default; this declaration makes it linkable from the
// getters.
extern const zvmi_idl_service_object zvmi_zvdss_ctrl_service_object_v01;
const zvmi_idl_service_object zvmi_zvdss_ctrl_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_ZVDSS_CTRL_IDL_MAJOR, ZVMI_ZVDSS_CTRL_SERVICE_ID, 138, {16, 16, 0},
    {kRequests, kResponses, nullptr}, &kTable, ZVMI_ZVDSS_CTRL_IDL_MINOR, nullptr};
