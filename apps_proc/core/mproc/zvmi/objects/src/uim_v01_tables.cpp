// The SIM service's interface tables (the transparent-file read).
#include "uim_v01.h"
#include "zvmi_table_build.h"

// Bytes with a u8 count on the wire (field f, its u32 count f_len).
#define ZT_VAR_U8(S, f, max) \
    0xD0, ZT_OFF(offsetof(S, f)), max, zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len))

namespace {

#define O(S, f) offsetof(S, f)

// These values are row numbers in kTypes, and the aggregate entries below name a type by them. A
// new type must take the same position in both lists, or a TLV would be laid out as another
// struct.
enum : uint8_t { kSession = 0, kFile, kRead, kApp };
// On the wire this is one byte, a one-byte count and the identifier. The 34 bytes in the size note
// below leave 32 for the identifier itself.
constexpr uint8_t kSessionT[] = {ZT_U8(0), ZT_VAR_U8(uim_session_v01, aid, ZVMI_UIM_AID_MAX), ZT_END};
constexpr uint8_t kFileT[] = {ZT_U16(0), ZT_VAR_U8(uim_file_v01, path, ZVMI_UIM_PATH_MAX), ZT_END};
constexpr uint8_t kReadT[] = {ZT_U16(0), ZT_U16(2), ZT_END};
constexpr uint8_t kAppT[] = {ZT_U8(0), ZT_U8(1), ZT_END};
// The sizes are those of the C structs, which exceed the wire sizes where a count is a u32 in C
// but one byte on the wire.
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(uim_session_v01), kSessionT},
                                            {sizeof(uim_file_v01), kFileT},
                                            {sizeof(uim_read_v01), kReadT},
                                            {sizeof(uim_app_v01), kAppT}};

using Req = uim_read_transparent_req_msg_v01;
// A message list has no ZT_END; the _LAST form on its final TLV closes it. A TLV appended here
// must take over that form from the read TLV.
constexpr uint8_t kReadReq[] = {ZT_REQ(ZVMI_UIM_TLV_SESSION), ZT_AGG(O(Req, session), kSession),
                                ZT_REQ(ZVMI_UIM_TLV_FILE), ZT_AGG(O(Req, file), kFile),
                                ZT_REQ_LAST(ZVMI_UIM_TLV_READ), ZT_AGG(O(Req, read), kRead)};
using Resp = uim_read_transparent_resp_msg_v01;
constexpr uint8_t kReadResp[] = {ZT_RESULT, ZT_OPT(Resp, ZVMI_UIM_TLV_CARD_RESULT, card_result),
                                 ZT_BYTES(O(Resp, card_result), 2),
                                 ZT_OPT_LAST(Resp, ZVMI_UIM_TLV_CONTENT, content),
                                 ZT_VAR_BYTES16(Resp, content, ZVMI_UIM_CONTENT_MAX)};

using StatusReq = uim_get_card_status_req_msg_v01;
constexpr uint8_t kStatusReq[] = {ZT_OPT_LAST(StatusReq, ZVMI_UIM_TLV_CARD_STATUS_EXT, extended),
                                  ZT_U8(O(StatusReq, extended))};
using Status = uim_get_card_status_resp_msg_v01;
// The two arrays share one limit but carry separate counts, so the PIN1 bytes can differ in number
// from the applications. Either may be absent.
constexpr uint8_t kStatusResp[] = {ZT_RESULT, ZT_OPT(Status, ZVMI_UIM_TLV_CARD_APPS, apps),
                                   ZT_VAR_AGG(Status, apps, ZVMI_UIM_APPS_MAX, kApp),
                                   ZT_OPT_LAST(Status, ZVMI_UIM_TLV_CARD_PIN1, pin1),
                                   ZT_VAR_U8(Status, pin1, ZVMI_UIM_APPS_MAX)};

using PowerReq = uim_power_req_msg_v01;
constexpr uint8_t kPowerReq[] = {ZT_REQ(ZVMI_UIM_TLV_SLOT), ZT_U8(O(PowerReq, slot)),
                                 ZT_OPT_LAST(PowerReq, ZVMI_UIM_TLV_IGNORE_HOT_SWAP, ignore_hot_swap),
                                 ZT_U8(O(PowerReq, ignore_hot_swap))};
constexpr uint8_t kPowerResp[] = {ZT_RESULT_LAST};

// The service tables below refer to these rows by plain number, 0 to 5, so a row inserted in the
// middle means renumbering them.
const zvmi_idl_message_table_entry kMessages[] = {{sizeof(Req), kReadReq},
                                                  {sizeof(Resp), kReadResp},
                                                  {sizeof(StatusReq), kStatusReq},
                                                  {sizeof(Status), kStatusResp},
                                                  {sizeof(PowerReq), kPowerReq},
                                                  {sizeof(uim_power_resp_msg_v01), kPowerResp}};
// Declared ahead because kRefs holds the address of kTable while kTable's initializer points back
// to kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// 4 and 6 are the row counts of kTypes and kMessages, kept by hand.
const zvmi_idl_type_table_object kTable = {4, 6, 1, kTypes, kMessages, kRefs, nullptr};

// Request: 3 + 34, 3 + 13, 3 + 4; response: 7, 3 + 2, 3 + 2 + 512. Card
// status: 4; 7 + 3 + 1 + 8 x 2 + 3 + 1 + 8. Power: 4 + 4; 7.
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_UIM_READ_TRANSPARENT_REQ, 0, 60},
                                                          {ZVMI_UIM_GET_CARD_STATUS_REQ, 2, 4},
                                                          {ZVMI_UIM_POWER_DOWN_REQ, 4, 8},
                                                          {ZVMI_UIM_POWER_UP_REQ, 4, 8}};
// Responses are listed under their request's id. Power down and power up share message row 5, a
// bare result.
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_UIM_READ_TRANSPARENT_REQ, 1, 529},
                                                           {ZVMI_UIM_GET_CARD_STATUS_REQ, 3, 39},
                                                           {ZVMI_UIM_POWER_DOWN_REQ, 5, 7},
                                                           {ZVMI_UIM_POWER_UP_REQ, 5, 7}};

}  // namespace

extern const zvmi_idl_service_object zvmi_uim_service_object_v01;
// {4, 4, 0} counts the rows of the request, response and indication tables; with no indications
// the third pointer is null.
const zvmi_idl_service_object zvmi_uim_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_UIM_IDL_MAJOR, ZVMI_UIM_SERVICE_ID, 8204, {4, 4, 0},
    {kRequests, kResponses, nullptr}, &kTable, ZVMI_UIM_IDL_MINOR, nullptr};
