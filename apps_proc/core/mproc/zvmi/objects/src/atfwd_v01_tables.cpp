// AT-command forwarding's interface tables, in the descriptor bytes the
// engine reads.
#include "atfwd_v01.h"

namespace {

#define ATFWD_RESULT 0x02, 0x07, 0x00, 0x00, 0x01   // the result aggregate, TLV 0x02

// Types of this table.
// 0 register entry: u8 abort at 0, string at 1 (at most 20).
const uint8_t kRegEntry[] = {0x00, 0x00, 0x56, 0x01, 0x14, 0x20};
// 1 deregister entry: string at 0 (at most 20).
const uint8_t kDeregEntry[] = {0x56, 0x00, 0x14, 0x20};
// 2 response piece: u32 handle at 0, 1-byte result at 4, u8 piece at 8,
// string with a 16-bit count at 9 (at most 100).
const uint8_t kRespPiece[] = {0x02, 0x00, 0x04, 0x04, 0x00, 0x08, 0x76, 0x09, 0x64, 0x00, 0x20};
// 3 URC piece: u8 piece at 0, string at 1 (at most 64).
const uint8_t kUrcPiece[] = {0x00, 0x00, 0x56, 0x01, 0x40, 0x20};
// 4 forwarded command: u32 handle at 0, u32 op at 4, string at 8 (at most 20).
const uint8_t kCommand[] = {0x02, 0x00, 0x02, 0x04, 0x56, 0x08, 0x14, 0x20};

const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(atfwd_reg_entry_v01), kRegEntry},
    {sizeof(atfwd_dereg_entry_v01), kDeregEntry},
    {sizeof(atfwd_resp_req_v01), kRespPiece},
    {sizeof(atfwd_urc_req_v01), kUrcPiece},
    {offsetof(atfwd_cmd_ind_v01, params_valid), kCommand},
};

const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
// 0x25 request: 0x01 {u8 count, entries of type 0} at 4, count at 0;
// optional 0x10 u8 at 445, valid at 444.
const uint8_t kRegReq[] = {0x01, 0x57, 0x04, 0x14, 0x04, 0x00, 0x00,   //
                           0xC1, 0x10, 0x80, 0xBD, 0x01};
// 0x25 response: result; optional 0x10 u8 at 9, valid at 8.
const uint8_t kRegResp[] = {ATFWD_RESULT, 0xC1, 0x10, 0x00, 0x09};
// 0x27 request: 0x01 {u8 count, entries of type 1} at 4, count at 0.
const uint8_t kDeregReq[] = {0x81, 0x57, 0x04, 0x14, 0x04, 0x01, 0x00};
// 0x22 request: 0x01 of type 2 at 0.
const uint8_t kRespReq[] = {0x81, 0x07, 0x00, 0x02, 0x00};
// 0x24 request: 0x01 of type 3 at 0.
const uint8_t kUrcReq[] = {0x81, 0x07, 0x00, 0x03, 0x00};
// 0x26 indication: 0x01 of type 4 at 0; optional 0x10 {u8 count, at most
// 100 bytes} at 36, count at 32, valid at 29; optional 0x1A {u16 count, at
// most 1,500 bytes} at 144, count at 140, valid at 137.
const uint8_t kCmdInd[] = {0x01, 0x07, 0x00, 0x04, 0x00,               //
                           0x47, 0x10, 0x50, 0x24, 0x64, 0x04,         //
                           0xC7, 0x1A, 0x70, 0x90, 0xDC, 0x05, 0x04};
// 0x21, 0x23, 0xFF: optional 0x10 {u16 count, at most 4,096 bytes} at 8,
// count at 4, valid at 0.
const uint8_t kBlobInd[] = {0xC8, 0x10, 0x70, 0x08, 0x00, 0x10, 0x04};

enum : uint16_t { kResp = 0, kRegReqM, kRegRespM, kDeregReqM, kRespReqM, kUrcReqM, kCmdIndM, kBlobIndM };

const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(atfwd_resp_v01), kResult},         {sizeof(atfwd_reg_req_v01), kRegReq},
    {sizeof(atfwd_reg_resp_v01), kRegResp},    {sizeof(atfwd_dereg_req_v01), kDeregReq},
    {sizeof(atfwd_resp_req_v01), kRespReq},    {sizeof(atfwd_urc_req_v01), kUrcReq},
    {sizeof(atfwd_cmd_ind_v01), kCmdInd},      {sizeof(atfwd_blob_ind_v01), kBlobInd},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {5, 8, 1, kTypes, kMessages, kRefs, nullptr};

const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_ATFWD_RESP_AT_CMD_REQ, kRespReqM, 111},
    {ZVMI_ATFWD_SEND_AT_URC_REQ, kUrcReqM, 69},
    {ZVMI_ATFWD_REG_AT_CMD_REQ, kRegReqM, 448},
    {ZVMI_ATFWD_DEREG_AT_CMD_REQ, kDeregReqM, 424},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_ATFWD_RESP_AT_CMD_REQ, kResp, 7},
    {ZVMI_ATFWD_SEND_AT_URC_REQ, kResp, 7},
    {ZVMI_ATFWD_REG_AT_CMD_REQ, kRegRespM, 11},
    {ZVMI_ATFWD_DEREG_AT_CMD_REQ, kResp, 7},
};
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_ATFWD_ABORT_IND, kBlobIndM, 4101},
    {ZVMI_ATFWD_OTHER_IND, kBlobIndM, 4101},
    {ZVMI_ATFWD_AT_CMD_IND, kCmdIndM, 1724},
    {ZVMI_ATFWD_VENDOR_IND, kBlobIndM, 4101},
};

}  // namespace

extern const zvmi_idl_service_object zvmi_atfwd_service_object_v01;
const zvmi_idl_service_object zvmi_atfwd_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_ATFWD_IDL_MAJOR, ZVMI_ATFWD_SERVICE_ID, ZVMI_ATFWD_MAX_MSG_LEN, {4, 4, 4},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_ATFWD_IDL_MINOR, nullptr};
