// The short-message service's interface tables.
#include "wms_v01.h"
#include "zvmi_table_build.h"

// An array of aggregates with a u16 count on the wire and a u32 count in C.
#define ZT_VAR_AGG16(S, f, max, type)                                                             \
    0xF7, ZT_OFF(offsetof(S, f)), zvmi_tables::lo(max), zvmi_tables::hi(max),                     \
        zvmi_tables::count_back(offsetof(S, f), offsetof(S, f##_len)), type, 0x00

namespace {

#define O(S, f) offsetof(S, f)

// Positions in kTypes. The routed message type is last in both lists, and the two must be extended
// together.
enum : uint8_t { kRaw = 0, kWhere, kRead, kRoute, kAck, kRouted };
// The data count takes two bytes on the wire although the maximum of 255 would fit in one. A full
// message is 1 + 2 + 255 = 258 bytes, or 261 with the TLV header.
constexpr uint8_t kRawT[] = {ZT_U8(O(wms_raw_message_v01, format)),
                             ZT_VAR_BYTES16(wms_raw_message_v01, data, WMS_MESSAGE_MAX_V01), ZT_END};
// The u32 follows a single byte, so the C struct has padding between them that the wire form
// lacks: 5 bytes are sent. Using offsetof keeps the descriptor right despite the gap.
constexpr uint8_t kWhereT[] = {ZT_U8(O(wms_storage_index_v01, storage_type)),
                               ZT_U32(O(wms_storage_index_v01, storage_index)), ZT_END};
// Differs from the raw message by the tag byte in front, so a full one is 259 bytes on the wire.
constexpr uint8_t kReadT[] = {ZT_U8(O(wms_read_message_v01, tag_type)), ZT_U8(O(wms_read_message_v01, format)),
                              ZT_VAR_BYTES16(wms_read_message_v01, data, WMS_MESSAGE_MAX_V01), ZT_END};
// Four single bytes, the same in C and on the wire; this is the 4 in the size of the routes
// request.
constexpr uint8_t kRouteT[] = {ZT_U8(0), ZT_U8(1), ZT_U8(2), ZT_U8(3), ZT_END};
constexpr uint8_t kAckT[] = {ZT_U32(O(wms_ack_information_v01, transaction_id)),
                             ZT_U8(O(wms_ack_information_v01, message_protocol)),
                             ZT_U8(O(wms_ack_information_v01, success)), ZT_END};
using RoutedT = wms_transfer_route_mt_message_v01;
// One byte, a u32, one byte, a u16 count and up to 255 data bytes come to 263, and 266 with the
// header. The fields are packed on the wire, whatever padding the struct has.
constexpr uint8_t kRoutedT[] = {ZT_U8(O(RoutedT, ack_indicator)), ZT_U32(O(RoutedT, transaction_id)),
                                ZT_U8(O(RoutedT, format)), ZT_VAR_BYTES16(RoutedT, data, WMS_MESSAGE_MAX_V01),
                                ZT_END};

const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(wms_raw_message_v01), kRawT}, {sizeof(wms_storage_index_v01), kWhereT},
    {sizeof(wms_read_message_v01), kReadT}, {sizeof(wms_route_v01), kRouteT},
    {sizeof(wms_ack_information_v01), kAckT}, {sizeof(RoutedT), kRoutedT},
};

constexpr uint8_t kResult[] = {ZT_RESULT_LAST};
using EvReq = wms_set_event_report_req_msg_v01;
constexpr uint8_t kEventReq[] = {ZT_OPT_LAST(EvReq, ZVMI_WMS_TLV_REPORT_MT, report_mt_message),
                                 ZT_U8(O(EvReq, report_mt_message))};
// The raw message is addressed at offset 0, so it must stay the first field of the request struct.
constexpr uint8_t kSendReq[] = {ZT_REQ_LAST(ZVMI_WMS_TLV_RAW_MESSAGE), ZT_AGG(0, kRaw)};
using SendR = wms_raw_send_resp_msg_v01;
constexpr uint8_t kSendResp[] = {ZT_RESULT, ZT_OPT_LAST(SendR, ZVMI_WMS_TLV_MESSAGE_REF, message_id),
                                 ZT_U16(O(SendR, message_id))};
using ReadQ = wms_raw_read_req_msg_v01;
// The storage index is required and begins the struct; the mode is optional. Together they take 8
// + 4 = 12 bytes.
constexpr uint8_t kReadReq[] = {ZT_REQ(ZVMI_WMS_TLV_STORAGE_INDEX), ZT_AGG(0, kWhere),
                                ZT_OPT_LAST(ReadQ, ZVMI_WMS_TLV_MODE, message_mode), ZT_U8(O(ReadQ, message_mode))};
using ReadR = wms_raw_read_resp_msg_v01;
// The message is optional, so a response can carry the result alone. Callers must check the valid
// flag before using the data.
constexpr uint8_t kReadResp[] = {ZT_RESULT, ZT_OPT_LAST(ReadR, ZVMI_WMS_TLV_READ_MESSAGE, raw_message_data),
                                 ZT_AGG(O(ReadR, raw_message_data), kRead)};
using Del = wms_delete_req_msg_v01;
// Only the storage type is required; the index, tag and mode are sent when their flags are set.
// The limit is 4 + 7 + 4 + 4 = 19.
constexpr uint8_t kDeleteReq[] = {ZT_REQ(ZVMI_WMS_TLV_STORAGE_TYPE), ZT_U8(O(Del, storage_type)),
                                  ZT_OPT(Del, ZVMI_WMS_TLV_DELETE_INDEX, index), ZT_U32(O(Del, index)),
                                  ZT_OPT(Del, ZVMI_WMS_TLV_DELETE_TAG, tag_type), ZT_U8(O(Del, tag_type)),
                                  ZT_OPT_LAST(Del, ZVMI_WMS_TLV_DELETE_MODE, message_mode),
                                  ZT_U8(O(Del, message_mode))};
using Routes = wms_set_routes_req_msg_v01;
// Needs the u16-count macro defined at the top, since this list has a two-byte count on the wire.
// The macro finds the C count by adding _len to the field name, so renaming one field means
// renaming the other.
constexpr uint8_t kRoutesReq[] = {ZT_REQ_LAST(ZVMI_WMS_TLV_ROUTES),
                                  ZT_VAR_AGG16(Routes, route_list_tuple, WMS_ROUTES_MAX_V01, kRoute)};
using SmscR = wms_get_smsc_address_resp_msg_v01;
// The address is optional here but required in the set request, under the same TLV constant. As a
// string alone in its TLV it has no length byte of its own, so the size is the header plus the
// characters.
constexpr uint8_t kSmscResp[] = {ZT_RESULT, ZT_OPT_LAST(SmscR, ZVMI_WMS_TLV_SMSC_ADDRESS, smsc_address),
                                 ZT_STR(O(SmscR, smsc_address), WMS_SMSC_ADDRESS_MAX_V01)};
constexpr uint8_t kSmscReq[] = {ZT_REQ_LAST(ZVMI_WMS_TLV_SMSC_ADDRESS),
                                ZT_STR(O(wms_set_smsc_address_req_msg_v01, smsc_address), WMS_SMSC_ADDRESS_MAX_V01)};
constexpr uint8_t kAckReq[] = {ZT_REQ_LAST(ZVMI_WMS_TLV_ACK), ZT_AGG(0, kAck)};
using Ev = wms_event_report_ind_msg_v01;
// One indication covers several kinds of event, and every TLV is optional. A receiver has to test
// each valid flag, because a stored message, a routed message or neither may be present.
constexpr uint8_t kEventInd[] = {
    ZT_OPT(Ev, ZVMI_WMS_TLV_IND_STORED, mt_message), ZT_AGG(O(Ev, mt_message), kWhere),
    ZT_OPT(Ev, ZVMI_WMS_TLV_IND_ROUTED, transfer_route_mt_message), ZT_AGG(O(Ev, transfer_route_mt_message), kRouted),
    ZT_OPT(Ev, ZVMI_WMS_TLV_IND_MODE, message_mode), ZT_U8(O(Ev, message_mode)),
    ZT_OPT_LAST(Ev, ZVMI_WMS_TLV_IND_ON_IMS, sms_on_ims), ZT_U8(O(Ev, sms_on_ims)),
};

// Row numbers of kMessages. The order differs from the data service's table: the bare result is
// row 0 and the empty message comes last.
enum : uint16_t { kResultM = 0, kEventReqM, kSendReqM, kSendRespM, kReadReqM, kReadRespM, kDeleteReqM,
                  kRoutesReqM, kAckReqM, kEventIndM, kSmscRespM, kSmscReqM, kEmptyM };
// The empty message has a null descriptor and serves the request that reads the service-centre
// address.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(wms_result_resp_msg_v01), kResult},
    {sizeof(EvReq), kEventReq},
    {sizeof(wms_raw_send_req_msg_v01), kSendReq},
    {sizeof(SendR), kSendResp},
    {sizeof(ReadQ), kReadReq},
    {sizeof(ReadR), kReadResp},
    {sizeof(Del), kDeleteReq},
    {sizeof(Routes), kRoutesReq},
    {sizeof(wms_send_ack_req_msg_v01), kAckReq},
    {sizeof(Ev), kEventInd},
    {sizeof(SmscR), kSmscResp},
    {sizeof(wms_set_smsc_address_req_msg_v01), kSmscReq},
    {sizeof(wms_empty_msg_v01), nullptr},
};
extern const zvmi_idl_type_table_object kTable;
// The table lists itself first and the common table second; keep that order, since type references
// depend on it.
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// 6 types and 13 messages, to be kept equal to the rows of the two arrays.
const zvmi_idl_type_table_object kTable = {6, 13, 1, kTypes, kMessages, kRefs, nullptr};

// Wire sizes: a raw message 3 + 1 + 2 + 255; the routes 3 + 2 + 4 each; the
// service-centre address 3 + its characters.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_WMS_SET_EVENT_REPORT_REQ, kEventReqM, 4},
    {ZVMI_WMS_RAW_SEND_REQ, kSendReqM, 261},
    {ZVMI_WMS_RAW_READ_REQ, kReadReqM, 12},
    {ZVMI_WMS_DELETE_REQ, kDeleteReqM, 19},
    {ZVMI_WMS_SET_ROUTES_REQ, kRoutesReqM, 5 + 4 * WMS_ROUTES_MAX_V01},
    {ZVMI_WMS_GET_SMSC_ADDRESS_REQ, kEmptyM, 0},
    {ZVMI_WMS_SET_SMSC_ADDRESS_REQ, kSmscReqM, 3 + WMS_SMSC_ADDRESS_MAX_V01},
    {ZVMI_WMS_SEND_ACK_REQ, kAckReqM, 9},
};
// A full read response is 7 for the result, 3 for the header, 4 for tag, format and count, and 255
// of data: 269 bytes. The send response adds a five-byte reference TLV to the result, giving 12.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_WMS_SET_EVENT_REPORT_REQ, kResultM, 7},
    {ZVMI_WMS_RAW_SEND_REQ, kSendRespM, 12},
    {ZVMI_WMS_RAW_READ_REQ, kReadRespM, 7 + 3 + 4 + 255},
    {ZVMI_WMS_DELETE_REQ, kResultM, 7},
    {ZVMI_WMS_SET_ROUTES_REQ, kResultM, 7},
    {ZVMI_WMS_GET_SMSC_ADDRESS_REQ, kSmscRespM, 7 + 3 + WMS_SMSC_ADDRESS_MAX_V01},
    {ZVMI_WMS_SET_SMSC_ADDRESS_REQ, kResultM, 7},
    {ZVMI_WMS_SEND_ACK_REQ, kResultM, 7},
};
// Stored 3 + 5, routed 3 + 8 + 255, mode and IMS flag 4 each.
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_WMS_EVENT_REPORT_IND, kEventIndM, 8 + 266 + 8},
};

}  // namespace

extern const zvmi_idl_service_object zvmi_wms_service_object_v01;
// {8, 8, 1} gives the lengths of the three tables on the next line; a message added to one of them
// must raise its count.
const zvmi_idl_service_object zvmi_wms_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_WMS_IDL_MAJOR, ZVMI_WMS_SERVICE_ID, 46422, {8, 8, 1},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_WMS_IDL_MINOR, nullptr};
