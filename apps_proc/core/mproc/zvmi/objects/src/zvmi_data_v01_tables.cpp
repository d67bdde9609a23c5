// Interface tables of non-IP data, internal IPv6, the data-port mapper,
// data format and data filters.
#include "zvmi_data_v01.h"
#include "zvmi_table_build.h"

// Builds the message tables of five services, each in its own namespace, with offsets taken from
// the C structs so that a layout change carries through. An id in a service's request, response or
// indication list leads to a kMessages index, and that entry to the C size and the descriptor;
// aggregates are found by position in the service's type table. The result message, the endpoint
// type and one bind request are shared between services, which relies on the endpoint being type 0
// in each type table. Enum orders, array orders, counts and maximum lengths are matched by hand.
#define O(S, f) offsetof(S, f)

namespace {

// The whole response of requests that return nothing but a result: one TLV of 3 + 4 = 7 bytes,
// already marked as the last.
constexpr uint8_t kResult[] = {ZT_RESULT_LAST};
// Two u32 fields at literal offsets 0 and 4, so an endpoint takes 8 bytes on the wire and 11 as a
// TLV. Moving a member of the C struct would not be noticed here, unlike where offsetof is used.
constexpr uint8_t kEpT[] = {ZT_U32(0), ZT_U32(4), ZT_END};
using Bind = zvmi_data_bind_req_v01;
// An endpoint (type 0 of each table) and a mux id, both optional.
constexpr uint8_t kBindReq[] = {ZT_OPT(Bind, 0x10, ep), ZT_AGG(O(Bind, ep), 0),
                                ZT_OPT_LAST(Bind, 0x11, mux_id), ZT_U8(O(Bind, mux_id))};

// The type table for services whose only aggregate is the endpoint. Services with more types put
// kEpT first in their own list, so that index 0 keeps its meaning.
const zvmi_idl_type_table_entry kEpTypes[] = {{sizeof(zvmi_data_ep_v01), kEpT}};

}  // namespace

// ---- non-IP data ----

namespace nipd {
namespace {

using Reg = nipd_reg_ind_req_v01;
// The LAST form is needed even for a single TLV, because the end of the list is marked in the
// entry itself and not by a terminator. Encoded size is 3 + 1 = 4.
constexpr uint8_t kRegReq[] = {ZT_OPT_LAST(Reg, ZVMI_NIPD_TLV_REPORT, report), ZT_U8(O(Reg, report))};
using Stats = nipd_get_stats_resp_v01;
// Each counter has its own valid flag, so one can be present without the other. With both, the
// size is 7 + 7 + 7 = 21.
constexpr uint8_t kStatsResp[] = {ZT_RESULT, ZT_OPT(Stats, ZVMI_NIPD_TLV_TX_PKTS, tx_pkts), ZT_U32(O(Stats, tx_pkts)),
                                  ZT_OPT_LAST(Stats, ZVMI_NIPD_TLV_RX_PKTS, rx_pkts), ZT_U32(O(Stats, rx_pkts))};
using Cap = nipd_get_capability_resp_v01;
// A response without the optional value is just the 7-byte result; with it the size is 7 + 3 + 4 =
// 14.
constexpr uint8_t kCapResp[] = {ZT_RESULT, ZT_OPT_LAST(Cap, ZVMI_NIPD_TLV_INTERCONNECT, interconnect),
                                ZT_U32(O(Cap, interconnect))};
using Ul = nipd_uplink_req_v01;
// The payload is mandatory and so has no valid flag. Its wire count is 16 bits wide, which gives 3
// + 2 + 16384 bytes for the payload TLV and, with two 4-byte exception TLVs, the 16397 in
// kRequests.
constexpr uint8_t kUplinkReq[] = {ZT_REQ(ZVMI_NIPD_TLV_DATA), ZT_VAR_BYTES16(Ul, data, ZVMI_NIPD_DATA_MAX),
                                  ZT_OPT(Ul, ZVMI_NIPD_TLV_EXCEPTION, exception), ZT_U8(O(Ul, exception)),
                                  ZT_OPT_LAST(Ul, ZVMI_NIPD_TLV_EXCEPTION_B, exception_b), ZT_U8(O(Ul, exception_b))};
using Dl = nipd_downlink_ind_v01;
// Same payload layout as the uplink without the exception TLVs, hence 8 bytes less at most: 16389.
constexpr uint8_t kDownlinkInd[] = {ZT_REQ_LAST(ZVMI_NIPD_TLV_DATA), ZT_VAR_BYTES16(Dl, data, ZVMI_NIPD_DATA_MAX)};

// Message indices local to this namespace. The same name can have another value in another
// service, as kRespM does (1 here, 0 in dfs), so they must not be mixed.
enum : uint16_t { kEmptyM = 0, kRespM, kRegM, kBindM, kStatsM, kCapM, kUplinkM, kDownlinkM };
// Must follow the enum's order. The C size stands beside the descriptor made from the same struct,
// and the two have to change together.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(zvmi_data_empty_v01), nullptr},   {sizeof(zvmi_data_resp_v01), kResult},
    {sizeof(nipd_reg_ind_req_v01), kRegReq},  {sizeof(zvmi_data_bind_req_v01), kBindReq},
    {sizeof(nipd_get_stats_resp_v01), kStatsResp}, {sizeof(nipd_get_capability_resp_v01), kCapResp},
    {sizeof(nipd_uplink_req_v01), kUplinkReq}, {sizeof(nipd_downlink_ind_v01), kDownlinkInd},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// The leading 1 and 8 are the lengths of kEpTypes and kMessages. They are plain literals, so a
// longer array is not picked up until they are raised.
const zvmi_idl_type_table_object kTable = {1, 8, 1, kEpTypes, kMessages, kRefs, nullptr};

// Requests without fields use the empty message with a null descriptor and length 0. The bind is
// 11 for the endpoint plus 4 for the mux id, 15.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_NIPD_REG_IND_REQ, kRegM, 4},     {ZVMI_NIPD_BIND_REQ, kBindM, 15},
    {ZVMI_NIPD_GET_STATS_REQ, kEmptyM, 0}, {ZVMI_NIPD_GET_CAPABILITY_REQ, kEmptyM, 0},
    {ZVMI_NIPD_UPLINK_REQ, kUplinkM, 16397},
};
// Keyed by the request's id, so that a response is found under the same number as the request it
// answers.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_NIPD_REG_IND_REQ, kRespM, 7},      {ZVMI_NIPD_BIND_REQ, kRespM, 7},
    {ZVMI_NIPD_GET_STATS_REQ, kStatsM, 21},  {ZVMI_NIPD_GET_CAPABILITY_REQ, kCapM, 14},
    {ZVMI_NIPD_UPLINK_REQ, kRespM, 7},
};
// Unsolicited messages have a list of their own, counted by the third number in the service
// object, which is 0 with a null pointer in the other services here.
const zvmi_idl_service_message_table_entry kIndications[] = {{ZVMI_NIPD_DOWNLINK_IND, kDownlinkM, 16389}};

}  // namespace
}  // namespace nipd

extern const zvmi_idl_service_object zvmi_nipd_service_object_v01;
// 16397 is the uplink request, the largest message of the three lists; it has to grow if a longer
// one is added.
const zvmi_idl_service_object zvmi_nipd_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_NIPD_IDL_MAJOR, ZVMI_NIPD_SERVICE_ID, 16397, {5, 5, 1},
    {nipd::kRequests, nipd::kResponses, nipd::kIndications}, &nipd::kTable, ZVMI_NIPD_IDL_MINOR, nullptr};

// ---- internal IPv6 ----

namespace dins {
namespace {

using Addr = dins_get_ipv6_resp_v01;
// The address is copied as 16 raw bytes with no count on the wire, so it is either absent or
// complete: 7 + 3 + 16 = 26.
constexpr uint8_t kAddrResp[] = {ZT_RESULT, ZT_OPT_LAST(Addr, ZVMI_DINS_TLV_ADDR, addr), ZT_BYTES(O(Addr, addr), 16)};

// No empty or plain result message is needed here: the one request carries the shared bind fields,
// and its response the address.
enum : uint16_t { kBindM = 0, kAddrM };
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(zvmi_data_bind_req_v01), kBindReq},
    {sizeof(dins_get_ipv6_resp_v01), kAddrResp},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {1, 2, 1, kEpTypes, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_DINS_GET_IPV6_REQ, kBindM, 15}};
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_DINS_GET_IPV6_REQ, kAddrM, 26}};

}  // namespace
}  // namespace dins

extern const zvmi_idl_service_object zvmi_dins_service_object_v01;
const zvmi_idl_service_object zvmi_dins_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DINS_IDL_MAJOR, ZVMI_DINS_SERVICE_ID, 26, {1, 1, 0},
    {dins::kRequests, dins::kResponses, nullptr}, &dins::kTable, ZVMI_DINS_IDL_MINOR, nullptr};

// ---- data-port mapper ----

namespace dpm {
namespace {

// 1 hardware data port: endpoint, rx and tx pipes; 2 control port: name, endpoint.
constexpr uint8_t kHwPortT[] = {ZT_AGG(0, 0), ZT_U32(8), ZT_U32(12), ZT_END};
// The name is written as a length byte and up to 32 characters, so a control port varies in size
// on the wire although its C struct does not.
constexpr uint8_t kCtlPortT[] = {ZT_STR(O(dpm_control_port_v01, port_name), ZVMI_DPM_PORT_NAME_MAX),
                                 ZT_AGG(O(dpm_control_port_v01, ep), 0), ZT_END};
// The order is what the literal type numbers refer to: 0 in the nested endpoints, 1 for hardware
// ports and 2 for control ports in the requests below. Reordering would make the arrays use the
// wrong layout.
const zvmi_idl_type_table_entry kTypes[] = {{sizeof(zvmi_data_ep_v01), kEpT},
                                            {sizeof(dpm_hw_data_port_v01), kHwPortT},
                                            {sizeof(dpm_control_port_v01), kCtlPortT}};
using Open = dpm_open_port_req_v01;
// Both arrays are optional, with a count between the rules of two checks: the valid flag must lie
// at most 15 bytes before the array and the count field at most 255, or the build fails. A
// hardware port is 8 + 4 + 4 = 16 bytes, so 32 of them take 3 + 1 + 512 = 516.
constexpr uint8_t kOpenReq[] = {ZT_OPT(Open, ZVMI_DPM_TLV_CONTROL_PORTS, control_ports),
                                ZT_VAR_AGG(Open, control_ports, ZVMI_DPM_CONTROL_PORTS_MAX, 2),
                                ZT_OPT_LAST(Open, ZVMI_DPM_TLV_HW_DATA_PORTS, hw_data_ports),
                                ZT_VAR_AGG(Open, hw_data_ports, ZVMI_DPM_PORTS_MAX, 1)};
using Close = dpm_close_port_req_v01;
// Closing names control ports only and reuses the same element type as opening, so a change to
// kCtlPortT affects both requests.
constexpr uint8_t kCloseReq[] = {ZT_OPT_LAST(Close, ZVMI_DPM_TLV_CONTROL_PORTS, control_ports),
                                 ZT_VAR_AGG(Close, control_ports, ZVMI_DPM_CONTROL_PORTS_MAX, 2)};

enum : uint16_t { kCloseM = 0, kRespM, kOpenM };
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(dpm_close_port_req_v01), kCloseReq},
    {sizeof(zvmi_data_resp_v01), kResult},
    {sizeof(dpm_open_port_req_v01), kOpenReq},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {3, 3, 1, kTypes, kMessages, kRefs, nullptr};
// A control port is at most 1 + 32 + 8 bytes.
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_DPM_OPEN_PORT_REQ, kOpenM, 516 + 4 + 8 * 41},
                                                          {ZVMI_DPM_CLOSE_PORT_REQ, kCloseM, 4 + 8 * 41}};
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_DPM_OPEN_PORT_REQ, kRespM, 7},
                                                           {ZVMI_DPM_CLOSE_PORT_REQ, kRespM, 7}};

}  // namespace
}  // namespace dpm

extern const zvmi_idl_service_object zvmi_dpm_service_object_v01;
// 3792 is above the largest message listed, the open request with 516 + 332 = 848 bytes, so it
// does not follow from the rows.
const zvmi_idl_service_object zvmi_dpm_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DPM_IDL_MAJOR, ZVMI_DPM_SERVICE_ID, 3792, {2, 2, 0},
    {dpm::kRequests, dpm::kResponses, nullptr}, &dpm::kTable, ZVMI_DPM_IDL_MINOR, nullptr};

// ---- data format ----

namespace wda {
namespace {

using Set = wda_set_data_format_req_v01;
// Nine optional u32 TLVs of 7 bytes and the endpoint of 11 make the 74 in kRequests. A field is
// sent when its valid flag is set, so a caller can change one setting without naming the rest.
constexpr uint8_t kSetReq[] = {
    ZT_OPT(Set, ZVMI_WDA_TLV_QOS, qos), ZT_U32(O(Set, qos)),
    ZT_OPT(Set, ZVMI_WDA_TLV_LL_PROT, ll_prot), ZT_U32(O(Set, ll_prot)),
    ZT_OPT(Set, ZVMI_WDA_TLV_UL_AGG, ul_agg), ZT_U32(O(Set, ul_agg)),
    ZT_OPT(Set, ZVMI_WDA_TLV_DL_AGG, dl_agg), ZT_U32(O(Set, dl_agg)),
    ZT_OPT(Set, ZVMI_WDA_TLV_DL_MAX_DGRAMS, dl_max_dgrams), ZT_U32(O(Set, dl_max_dgrams)),
    ZT_OPT(Set, ZVMI_WDA_TLV_DL_MAX_SIZE, dl_max_size), ZT_U32(O(Set, dl_max_size)),
    ZT_OPT(Set, ZVMI_WDA_TLV_EP, ep), ZT_AGG(O(Set, ep), 0),
    ZT_OPT(Set, ZVMI_WDA_TLV_QOS_HDR, qos_hdr), ZT_U32(O(Set, qos_hdr)),
    ZT_OPT(Set, ZVMI_WDA_TLV_DL_PAD, dl_pad), ZT_U32(O(Set, dl_pad)),
    ZT_OPT_LAST(Set, ZVMI_WDA_TLV_FLOW_CTL, flow_ctl), ZT_U32(O(Set, flow_ctl)),
};
using Fmt = wda_data_format_resp_v01;
// The first six fields share their TLV constants with the request; from ul_max_dgrams on the types
// come from the separate RTLV constants, also for fields that the request has. Result and eleven
// u32 TLVs make 7 + 77 = 84.
constexpr uint8_t kFormatResp[] = {
    ZT_RESULT,
    ZT_OPT(Fmt, ZVMI_WDA_TLV_QOS, qos), ZT_U32(O(Fmt, qos)),
    ZT_OPT(Fmt, ZVMI_WDA_TLV_LL_PROT, ll_prot), ZT_U32(O(Fmt, ll_prot)),
    ZT_OPT(Fmt, ZVMI_WDA_TLV_UL_AGG, ul_agg), ZT_U32(O(Fmt, ul_agg)),
    ZT_OPT(Fmt, ZVMI_WDA_TLV_DL_AGG, dl_agg), ZT_U32(O(Fmt, dl_agg)),
    ZT_OPT(Fmt, ZVMI_WDA_TLV_DL_MAX_DGRAMS, dl_max_dgrams), ZT_U32(O(Fmt, dl_max_dgrams)),
    ZT_OPT(Fmt, ZVMI_WDA_TLV_DL_MAX_SIZE, dl_max_size), ZT_U32(O(Fmt, dl_max_size)),
    ZT_OPT(Fmt, ZVMI_WDA_RTLV_UL_MAX_DGRAMS, ul_max_dgrams), ZT_U32(O(Fmt, ul_max_dgrams)),
    ZT_OPT(Fmt, ZVMI_WDA_RTLV_UL_MAX_SIZE, ul_max_size), ZT_U32(O(Fmt, ul_max_size)),
    ZT_OPT(Fmt, ZVMI_WDA_RTLV_QOS_HDR, qos_hdr), ZT_U32(O(Fmt, qos_hdr)),
    ZT_OPT(Fmt, ZVMI_WDA_RTLV_DL_PAD, dl_pad), ZT_U32(O(Fmt, dl_pad)),
    ZT_OPT_LAST(Fmt, ZVMI_WDA_RTLV_FLOW_CTL, flow_ctl), ZT_U32(O(Fmt, flow_ctl)),
};
using Get = wda_get_data_format_req_v01;
constexpr uint8_t kGetReq[] = {ZT_OPT_LAST(Get, ZVMI_WDA_TLV_GET_EP, ep), ZT_AGG(O(Get, ep), 0)};
using Map = wda_set_zvmap_req_v01;
// 7 for the u32 and 11 for the endpoint give 18. The endpoint has a constant of its own in each
// request of this service, so the constants are not interchangeable.
constexpr uint8_t kMapReq[] = {ZT_OPT(Map, ZVMI_WDA_TLV_IBFC, ibfc), ZT_U32(O(Map, ibfc)),
                               ZT_OPT_LAST(Map, ZVMI_WDA_TLV_ZVMAP_EP, ep), ZT_AGG(O(Map, ep), 0)};
using GetMap = wda_get_zvmap_req_v01;
constexpr uint8_t kGetMapReq[] = {ZT_OPT_LAST(GetMap, ZVMI_WDA_TLV_GET_ZVMAP_EP, ep), ZT_AGG(O(GetMap, ep), 0)};
using MapR = wda_set_zvmap_resp_v01;
// Serves both the set and the get of this setting, so a field added for one also appears in the
// other's struct.
constexpr uint8_t kMapResp[] = {ZT_RESULT, ZT_OPT_LAST(MapR, ZVMI_WDA_TLV_IBFC, ibfc), ZT_U32(O(MapR, ibfc))};

enum : uint16_t { kSetM = 0, kFormatM, kGetM, kMapM, kMapRespM, kGetMapM };
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(wda_set_data_format_req_v01), kSetReq},   {sizeof(wda_data_format_resp_v01), kFormatResp},
    {sizeof(wda_get_data_format_req_v01), kGetReq},   {sizeof(wda_set_zvmap_req_v01), kMapReq},
    {sizeof(wda_set_zvmap_resp_v01), kMapResp},       {sizeof(wda_get_zvmap_req_v01), kGetMapReq},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {1, 6, 1, kEpTypes, kMessages, kRefs, nullptr};
const zvmi_idl_service_message_table_entry kRequests[] = {{ZVMI_WDA_SET_DATA_FORMAT_REQ, kSetM, 74},
                                                          {ZVMI_WDA_GET_DATA_FORMAT_REQ, kGetM, 11},
                                                          {ZVMI_WDA_SET_ZVMAP_REQ, kMapM, 18},
                                                          {ZVMI_WDA_GET_ZVMAP_REQ, kGetMapM, 11}};
// Set and get share a response layout in both pairs: kFormatM for the data format and kMapRespM
// for the other.
const zvmi_idl_service_message_table_entry kResponses[] = {{ZVMI_WDA_SET_DATA_FORMAT_REQ, kFormatM, 84},
                                                           {ZVMI_WDA_GET_DATA_FORMAT_REQ, kFormatM, 84},
                                                           {ZVMI_WDA_SET_ZVMAP_REQ, kMapRespM, 14},
                                                           {ZVMI_WDA_GET_ZVMAP_REQ, kMapRespM, 14}};

}  // namespace
}  // namespace wda

extern const zvmi_idl_service_object zvmi_wda_service_object_v01;
// As with the port mapper, the 8204 lies above the listed messages, whose largest is the 84-byte
// format response.
const zvmi_idl_service_object zvmi_wda_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_WDA_IDL_MAJOR, ZVMI_WDA_SERVICE_ID, 8204, {4, 4, 0},
    {wda::kRequests, wda::kResponses, nullptr}, &wda::kTable, ZVMI_WDA_IDL_MINOR, nullptr};

// ---- data filters ----

namespace dfs {
namespace {

// Positions in kTypes, used as the type argument of the aggregates below. The seventh type has no
// name here and is referred to by the literal 6.
enum : uint8_t { kEp = 0, kIpv6, kPort, kIp, kXport, kRule };
constexpr uint8_t kIpv6T[] = {ZT_BYTES(0, 16), ZT_U8(16), ZT_END};
// Wire size is 8 + 4 * 2 = 16. Fields are packed on the wire, while any padding in C is covered by
// the offsets.
constexpr uint8_t kPortT[] = {ZT_U64(O(dfs_port_v01, valid_mask)), ZT_U16(O(dfs_port_v01, src_port)),
                              ZT_U16(O(dfs_port_v01, src_range)), ZT_U16(O(dfs_port_v01, dst_port)),
                              ZT_U16(O(dfs_port_v01, dst_range)), ZT_END};
// Both address families are written whatever ip_version says, since the fields of an aggregate
// have no valid flags: 4 + 8 + 16 + 8 + 17 + 17 = 70 bytes, with 17 for each IPv6 address and its
// extra byte.
constexpr uint8_t kIpT[] = {ZT_U32(O(dfs_ip_v01, ip_version)),     ZT_U64(O(dfs_ip_v01, v4_mask)),
                            ZT_U32(O(dfs_ip_v01, v4_src_addr)),    ZT_U32(O(dfs_ip_v01, v4_src_subnet)),
                            ZT_U32(O(dfs_ip_v01, v4_dst_addr)),    ZT_U32(O(dfs_ip_v01, v4_dst_subnet)),
                            ZT_U64(O(dfs_ip_v01, v6_mask)),        ZT_AGG(O(dfs_ip_v01, v6_src), kIpv6),
                            ZT_AGG(O(dfs_ip_v01, v6_dst), kIpv6),  ZT_END};
constexpr uint8_t kXportT[] = {ZT_U32(O(dfs_xport_v01, protocol)), ZT_AGG(O(dfs_xport_v01, tcp), kPort),
                               ZT_AGG(O(dfs_xport_v01, udp), kPort), ZT_END};
// 70 for the address part and 4 + 16 + 16 = 36 for the transport part make 106 bytes a rule, the
// figure behind the request limit.
constexpr uint8_t kRuleT[] = {ZT_AGG(O(dfs_rule_v01, ip), kIp), ZT_AGG(O(dfs_rule_v01, xport), kXport), ZT_END};
constexpr uint8_t kEntryT[] = {ZT_U32(0), ZT_U32(4), ZT_END};
// Order must follow the enum, with kEntryT last at index 6.
const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(zvmi_data_ep_v01), kEpT}, {sizeof(zvmi_data_ipv6_v01), kIpv6T}, {sizeof(dfs_port_v01), kPortT},
    {sizeof(dfs_ip_v01), kIpT},       {sizeof(dfs_xport_v01), kXportT},     {sizeof(dfs_rule_v01), kRuleT},
    {sizeof(dfs_entry_v01), kEntryT},
};

using BindD = dfs_bind_req_v01;
// Not the shared kBindReq: this bind has an IP preference in front, which adds 7 bytes to the
// other's 15.
constexpr uint8_t kBindD[] = {ZT_OPT(BindD, ZVMI_DFS_TLV_IP_PREF, ip_pref), ZT_U32(O(BindD, ip_pref)),
                              ZT_OPT(BindD, ZVMI_DFS_TLV_EP, ep), ZT_AGG(O(BindD, ep), kEp),
                              ZT_OPT_LAST(BindD, ZVMI_DFS_TLV_MUX_ID, mux_id), ZT_U8(O(BindD, mux_id))};
using Add = dfs_add_filters_req_v01;
// The maximum of 255 rules is also the most a one-byte count can carry; a larger constant would
// not fit the descriptor byte and would not compile. The size is 3 + 1 + 255 * 106 = 27034.
constexpr uint8_t kAddReq[] = {ZT_OPT_LAST(Add, ZVMI_DFS_TLV_RULES, rules),
                               ZT_VAR_AGG(Add, rules, ZVMI_DFS_RULES_MAX, kRule)};
using AddR = dfs_add_filters_resp_v01;
// Handles and entries are separate optional arrays, each with its own count: 7 + (4 + 255 * 4) +
// (4 + 255 * 8) = 3075.
constexpr uint8_t kAddResp[] = {ZT_RESULT,
                                ZT_OPT(AddR, ZVMI_DFS_TLV_HANDLES, handles),
                                ZT_VAR_U32(AddR, handles, ZVMI_DFS_RULES_MAX),
                                ZT_OPT_LAST(AddR, ZVMI_DFS_TLV_ENTRIES, entries),
                                ZT_VAR_AGG(AddR, entries, ZVMI_DFS_RULES_MAX, 6)};
using Rm = dfs_remove_filters_req_v01;
// The handle list is mandatory, so an empty one is still sent as a TLV with count 0. A full one is
// 4 + 255 * 4 = 1024.
constexpr uint8_t kRemoveReq[] = {ZT_REQ_LAST(ZVMI_DFS_TLV_REMOVE), ZT_VAR_U32(Rm, handles, ZVMI_DFS_RULES_MAX)};

enum : uint16_t { kRespM = 0, kBindM, kAddM, kAddRespM, kRemoveM };
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(zvmi_data_resp_v01), kResult},       {sizeof(dfs_bind_req_v01), kBindD},
    {sizeof(dfs_add_filters_req_v01), kAddReq},  {sizeof(dfs_add_filters_resp_v01), kAddResp},
    {sizeof(dfs_remove_filters_req_v01), kRemoveReq},
};
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {7, 5, 1, kTypes, kMessages, kRefs, nullptr};
// Both kinds of add request share kAddM and its limit, so they differ on the wire by message id
// alone.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_DFS_BIND_REQ, kBindM, 22},
    {ZVMI_DFS_ADD_PDN_FILTERS_REQ, kAddM, 27034},
    {ZVMI_DFS_REMOVE_FILTERS_REQ, kRemoveM, 1024},
    {ZVMI_DFS_ADD_MO_EX_FILTERS_REQ, kAddM, 27034},
};
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_DFS_BIND_REQ, kRespM, 7},
    {ZVMI_DFS_ADD_PDN_FILTERS_REQ, kAddRespM, 3075},
    {ZVMI_DFS_REMOVE_FILTERS_REQ, kRespM, 7},
    {ZVMI_DFS_ADD_MO_EX_FILTERS_REQ, kAddRespM, 3075},
};

}  // namespace
}  // namespace dfs

extern const zvmi_idl_service_object zvmi_dfs_service_object_v01;
const zvmi_idl_service_object zvmi_dfs_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_DFS_IDL_MAJOR, ZVMI_DFS_SERVICE_ID, 27034, {4, 4, 0},
    {dfs::kRequests, dfs::kResponses, nullptr}, &dfs::kTable, ZVMI_DFS_IDL_MINOR, nullptr};
