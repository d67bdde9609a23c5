// The SIM service's interface tables (the transparent-file read).
#include "uim_v01.h"
#include "zvmi_table_build.h"

// Bytes with a u8 count on the wire (field f, its u32 count f_len).
#define ZT_VAR_U8(S, f, max) \
    0xD0, ZT_OFF(offsetof(S, f)), max, zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len))

namespace {

#define O(S, f) offsetof(S, f)

enum : uint8_t { kSession = 0, kFile, kRead };
constexpr uint8_t kSessionT[] = {ZT_U8(0), ZT_VAR_U8(uim_session_v01, aid, ZVMI_UIM_AID_MAX), ZT_END};
constexpr uint8_t kFileT[] = {ZT_U16(0), ZT_VAR_U8(uim_file_v01, path, ZVMI_UIM_PATH_MAX), ZT_END};
constexpr uint8_t kReadT[] = {ZT_U16(0), ZT_U16(2), ZT_END};
const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(uim_session_v01), kSessionT}, {sizeof(uim_file_v01), kFileT}, {sizeof(uim_read_v01), kReadT}};

using Req = uim_read_transparent_req_msg_v01;
constexpr uint8_t kReadReq[] = {ZT_REQ(ZVMI_UIM_TLV_SESSION), ZT_AGG(O(Req, session), kSession),
                                ZT_REQ(ZVMI_UIM_TLV_FILE), ZT_AGG(O(Req, file), kFile),
                                ZT_REQ_LAST(ZVMI_UIM_TLV_READ), ZT_AGG(O(Req, read), kRead)};
using Resp = uim_read_transparent_resp_msg_v01;
constexpr uint8_t kReadResp[] = {ZT_RESULT, ZT_OPT(Resp, ZVMI_UIM_TLV_CARD_RESULT, card_result),
                                 ZT_BYTES(O(Resp, card_result), 2),
                                 ZT_OPT_LAST(Resp, ZVMI_UIM_TLV_CONTENT, content),
                                 ZT_VAR_BYTES16(Resp, content, ZVMI_UIM_CONTENT_MAX)};

const zvmi_idl_message_table_entry kMessages[] = {{sizeof(Req), kReadReq}, {sizeof(Resp), kReadResp}};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {3, 2, 1, kTypes, kMessages, kRefs, nullptr};

// Request: 3 + 34, 3 + 13, 3 + 4; response: 7, 3 + 2, 3 + 2 + 512.
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_UIM_READ_TRANSPARENT_REQ, 0, 60}};
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_UIM_READ_TRANSPARENT_REQ, 1, 529}};

}  // namespace

extern const zvmi_idl_service_object zvmi_uim_service_object_v01;
const zvmi_idl_service_object zvmi_uim_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_UIM_IDL_MAJOR, ZVMI_UIM_SERVICE_ID, 8204, {1, 1, 0},
    {kRequests, kResponses, nullptr}, &kTable, ZVMI_UIM_IDL_MINOR, nullptr};
