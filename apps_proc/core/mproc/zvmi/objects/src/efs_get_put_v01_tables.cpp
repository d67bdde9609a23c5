// Remote file get and put: the interface tables of its two messages.
#include "efs_get_put_v01.h"
#include "zvmi_table_build.h"

namespace {

#define O(S, f) offsetof(S, f)

using GetReq = efs_get_req_msg_v01;
using GetResp = efs_get_resp_msg_v01;
using PutReq = efs_put_req_msg_v01;
using PutResp = efs_put_resp_msg_v01;

// The path is mandatory and counted in 16 bits, since its limit of 1,024 does not fit in a u8
// count. The size may be left out.
constexpr uint8_t kGetReq[] = {ZT_REQ(ZVMI_EFS_TLV_PATH), ZT_VAR_BYTES16(GetReq, path, ZVMI_EFS_PATH_MAX),
                               ZT_OPT_LAST(GetReq, ZVMI_EFS_TLV_SIZE, size), ZT_U32(O(GetReq, size))};
// Both the error number and the data are optional, so a response need not carry data; check the
// valid flags before reading either.
constexpr uint8_t kGetResp[] = {ZT_RESULT,
                                ZT_OPT(GetResp, ZVMI_EFS_TLV_ERRNO, efs_errno), ZT_U32(O(GetResp, efs_errno)),
                                ZT_OPT_LAST(GetResp, ZVMI_EFS_TLV_GET_DATA, data),
                                ZT_VAR_BYTES16(GetResp, data, ZVMI_EFS_DATA_MAX)};
// All four items are mandatory, so a put without flags or mode is incomplete. The largest is 1029
// + 32773 + 7 + 7 = 33816 bytes.
constexpr uint8_t kPutReq[] = {ZT_REQ(ZVMI_EFS_TLV_PATH), ZT_VAR_BYTES16(PutReq, path, ZVMI_EFS_PATH_MAX),
                               ZT_REQ(ZVMI_EFS_TLV_DATA), ZT_VAR_BYTES16(PutReq, data, ZVMI_EFS_DATA_MAX),
                               ZT_REQ(ZVMI_EFS_TLV_FLAGS), ZT_U32(O(PutReq, oflag)),
                               ZT_REQ_LAST(ZVMI_EFS_TLV_MODE), ZT_U32(O(PutReq, mode))};
constexpr uint8_t kPutResp[] = {ZT_RESULT, ZT_OPT_LAST(PutResp, ZVMI_EFS_TLV_ERRNO, efs_errno),
                                ZT_U32(O(PutResp, efs_errno))};

// Positions in kMessages, where get comes first. The request and response lists below put the put
// message first, which is harmless because they refer to layouts by these names.
enum : uint16_t { kGetQ = 0, kGetR, kPutQ, kPutR };

const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(GetReq), kGetReq},
    {sizeof(GetResp), kGetResp},
    {sizeof(PutReq), kPutReq},
    {sizeof(PutResp), kPutResp},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// This service defines no aggregate of its own, hence the count 0 and the null type list. kRefs
// still needs this table at index 0 so that the common table stays at 1.
const zvmi_idl_type_table_object kTable = {0, 4, 1, nullptr, kMessages, kRefs, nullptr};

// Path: 3 + 2 + 1,024; data: 3 + 2 + 32,768; u32 items 7 each.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_EFS_PUT_REQ, kPutQ, 1029 + 32773 + 7 + 7},
    {ZVMI_EFS_GET_REQ, kGetQ, 1029 + 7},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_EFS_PUT_REQ, kPutR, 7 + 7},
    {ZVMI_EFS_GET_REQ, kGetR, 7 + 7 + 32773},
};

}  // namespace

extern const zvmi_idl_service_object zvmi_efs_service_object_v01;
// The maximum length repeats the sum for the put request, the largest message, so a change to the
// path or data limit must be made in both places. With no indications, the count is 0 and the list
// is null.
const zvmi_idl_service_object zvmi_efs_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_EFS_IDL_MAJOR, ZVMI_EFS_SERVICE_ID, 1029 + 32773 + 7 + 7, {2, 2, 0},
    {kRequests, kResponses, nullptr}, &kTable, ZVMI_EFS_IDL_MINOR, nullptr};
