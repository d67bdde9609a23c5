// Wireless data's interface tables.
#include "wds_v01.h"
#include "zvmi_table_build.h"

namespace {

// Types of this table.
enum : uint8_t { kEp = 0, kIpv6, kVerbose, kConn, kBearer, kBearerEx, kRates, kThroughput, kApnEntry, kProfileId };
// Eight bytes on the wire, so a TLV holding it takes 11 with its three-byte header. The bind
// request's limit of 15 is this plus a four-byte mux id TLV.
constexpr uint8_t kEpT[] = {ZT_U32(0), ZT_U32(4), ZT_END};
// The address is copied as 16 raw bytes, followed by one more byte, 17 in total. The extended IPv6
// response limit follows from it: 7 for the result, 3 + 1 for header and count, and 30 x 17 for
// the entries make 521.
constexpr uint8_t kIpv6T[] = {ZT_BYTES(0, 16), ZT_U8(16), ZT_END};
// The second field is at offset 4 although a value takes two bytes on the wire: the enums are
// wider in C than in the message. The wire form is therefore 4 bytes, not the struct's size.
constexpr uint8_t kVerboseT[] = {ZT_E16(0), ZT_E16(4), ZT_END};
constexpr uint8_t kConnT[] = {ZT_U32(0), ZT_U8(4), ZT_END};
constexpr uint8_t kBearerT[] = {ZT_U32(0), ZT_U32(4), ZT_U32(8), ZT_END};
// The two u32 fields put the u64 at offset 8, its natural alignment. The wire form is 16 bytes,
// giving 7 + 3 + 16 = 26 for the response.
constexpr uint8_t kBearerExT[] = {ZT_U32(0), ZT_U32(4), ZT_U64(8), ZT_END};
constexpr uint8_t kRatesT[] = {ZT_U32(0), ZT_U32(4), ZT_END};
// Nests the endpoint type as its first 8 bytes and adds two u32 values, so an entry is 16 bytes on
// the wire. The literal offsets 8 and 12 depend on the endpoint struct staying 8 bytes long in C.
constexpr uint8_t kThroughputT[] = {ZT_AGG(0, kEp), ZT_U32(8), ZT_U32(12), ZT_END};
constexpr uint8_t kProfileIdT[] = {ZT_U8(0), ZT_U8(1), ZT_END};
// Inside an aggregate the string needs its own length byte, because the TLV length covers the
// whole list. That is why the list response counts 2 + 150 per entry, while a string alone in a
// TLV counts 3 + 150.
constexpr uint8_t kApnEntryT[] = {ZT_U8(0), ZT_STR(offsetof(wds_apn_entry_v01, name), ZVMI_WDS_APN_MAX), ZT_END};

// Row order must follow the type enum, not the order of the descriptors above: the APN entry is
// row 8 and the profile id row 9, though their descriptors are defined the other way round.
const zvmi_idl_type_table_entry kTypes[] = {
    {sizeof(zvmi_data_ep_v01), kEpT},   {sizeof(zvmi_data_ipv6_v01), kIpv6T}, {sizeof(wds_verbose_reason_v01), kVerboseT},
    {sizeof(wds_conn_status_v01), kConnT}, {sizeof(wds_bearer_v01), kBearerT}, {sizeof(wds_bearer_ex_v01), kBearerExT},
    {sizeof(wds_rates_v01), kRatesT}, {sizeof(wds_throughput_v01), kThroughputT},
    {sizeof(wds_apn_entry_v01), kApnEntryT}, {sizeof(wds_profile_id_v01), kProfileIdT},
};

#define O(S, f) offsetof(S, f)

// Shared by the requests whose answer is only a result, 7 bytes: a three-byte header and four
// bytes of result.
constexpr uint8_t kResult[] = {ZT_RESULT_LAST};
using EvReq = wds_set_event_report_req_v01;
constexpr uint8_t kEventReq[] = {ZT_OPT_LAST(EvReq, ZVMI_WDS_TLV_REPORT_BEARER, report_bearer), ZT_U8(O(EvReq, report_bearer))};
// A required TLV names no struct, since there is no valid flag to locate. The literal 0 relies on
// the transaction id being the struct's first field.
constexpr uint8_t kAbortReq[] = {ZT_REQ_LAST(ZVMI_WDS_TLV_TXN), ZT_U16(0)};

using Start = wds_start_req_v01;
// No TLV here is required, so a request with no valid flag set has an empty body. The limit of 460
// is the sum of the parts: APN 153, user name and password 130 each, endpoint 11, call type 7,
// extended technology 5, and six one-byte values at 4 each. A TLV added here must also raise that
// number in kRequests.
constexpr uint8_t kStartReq[] = {
    ZT_OPT(Start, ZVMI_WDS_TLV_APN, apn), ZT_STR(O(Start, apn), ZVMI_WDS_APN_MAX),
    ZT_OPT(Start, ZVMI_WDS_TLV_AUTH_PREF, auth_pref), ZT_U8(O(Start, auth_pref)),
    ZT_OPT(Start, ZVMI_WDS_TLV_USERNAME, username), ZT_STR(O(Start, username), ZVMI_WDS_USER_MAX),
    ZT_OPT(Start, ZVMI_WDS_TLV_PASSWORD, password), ZT_STR(O(Start, password), ZVMI_WDS_USER_MAX),
    ZT_OPT(Start, ZVMI_WDS_TLV_IP_FAMILY_PREF, ip_family), ZT_E8(O(Start, ip_family)),
    ZT_OPT(Start, ZVMI_WDS_TLV_TECH_PREF, tech_pref), ZT_U8(O(Start, tech_pref)),
    ZT_OPT(Start, ZVMI_WDS_TLV_PROFILE, profile), ZT_U8(O(Start, profile)),
    ZT_OPT(Start, ZVMI_WDS_TLV_EXT_TECH_PREF, ext_tech_pref), ZT_E16(O(Start, ext_tech_pref)),
    ZT_OPT(Start, ZVMI_WDS_TLV_CALL_TYPE, call_type), ZT_U32(O(Start, call_type)),
    ZT_OPT(Start, ZVMI_WDS_TLV_MO_EXCEPTION, mo_exception), ZT_U8(O(Start, mo_exception)),
    ZT_OPT(Start, ZVMI_WDS_TLV_EP, ep), ZT_AGG(O(Start, ep), kEp),
    ZT_OPT_LAST(Start, ZVMI_WDS_TLV_BY_APN, by_apn), ZT_U8(O(Start, by_apn)),
};
using StartR = wds_start_resp_v01;
// The handle has no valid flag, unlike the three TLVs after it, so the encoder has no way to leave
// it out. The limit is 7 + 7 + 7 + 4 + 11 = 36.
constexpr uint8_t kStartResp[] = {
    ZT_RESULT, ZT_REQ(ZVMI_WDS_TLV_PKT_HANDLE), ZT_U32(O(StartR, pkt_handle)),
    ZT_OPT(StartR, ZVMI_WDS_TLV_VERBOSE_REASON, verbose_reason), ZT_AGG(O(StartR, verbose_reason), kVerbose),
    ZT_OPT(StartR, ZVMI_WDS_TLV_MUX_ID, mux_id), ZT_U8(O(StartR, mux_id)),
    ZT_OPT_LAST(StartR, ZVMI_WDS_TLV_START_EP, ep), ZT_AGG(O(StartR, ep), kEp),
};
// One descriptor serves two requests because both carry a single u32 at offset 0 under type 0x01.
// Its row in kMessages gives the size of the stop request struct, so the statistics request struct
// must keep the same size and layout.
constexpr uint8_t kU32Req[] = {ZT_REQ_LAST(0x01), ZT_U32(0)};   // stop, statistics mask
using Stats = wds_get_pkt_stats_resp_v01;
// Every counter is optional, so a reader must test the valid flag to tell a missing counter from
// one that is zero. Four u32 TLVs of 7 and two u64 TLVs of 11 after the result make 57.
constexpr uint8_t kStatsResp[] = {
    ZT_RESULT,
    ZT_OPT(Stats, ZVMI_WDS_TLV_TX_PKTS, tx_pkts), ZT_U32(O(Stats, tx_pkts)),
    ZT_OPT(Stats, ZVMI_WDS_TLV_RX_PKTS, rx_pkts), ZT_U32(O(Stats, rx_pkts)),
    ZT_OPT(Stats, ZVMI_WDS_TLV_TX_BYTES, tx_bytes), ZT_U64(O(Stats, tx_bytes)),
    ZT_OPT(Stats, ZVMI_WDS_TLV_RX_BYTES, rx_bytes), ZT_U64(O(Stats, rx_bytes)),
    ZT_OPT(Stats, ZVMI_WDS_TLV_TX_DROPPED, tx_dropped), ZT_U32(O(Stats, tx_dropped)),
    ZT_OPT_LAST(Stats, ZVMI_WDS_TLV_RX_DROPPED, rx_dropped), ZT_U32(O(Stats, rx_dropped)),
};
using Bearer = wds_get_bearer_resp_v01;
constexpr uint8_t kBearerResp[] = {ZT_RESULT, ZT_OPT_LAST(Bearer, ZVMI_WDS_TLV_BEARER, bearer),
                                   ZT_AGG(O(Bearer, bearer), kBearer)};
using BearerEx = wds_get_bearer_ex_resp_v01;
constexpr uint8_t kBearerExResp[] = {ZT_RESULT, ZT_OPT_LAST(BearerEx, ZVMI_WDS_TLV_BEARER_EX, bearer),
                                     ZT_AGG(O(BearerEx, bearer), kBearerEx)};
using Bind = wds_bind_mux_req_v01;
// Either half of the binding may be sent without the other, as both are optional.
constexpr uint8_t kBindReq[] = {ZT_OPT(Bind, ZVMI_WDS_TLV_BIND_EP, ep), ZT_AGG(O(Bind, ep), kEp),
                                ZT_OPT_LAST(Bind, ZVMI_WDS_TLV_BIND_MUX_ID, mux_id), ZT_U8(O(Bind, mux_id))};
// The value is a u64 here, 11 bytes with the header, whereas the transfer status indication
// carries a u32 and takes 7.
constexpr uint8_t kXferReq[] = {ZT_REQ_LAST(ZVMI_WDS_TLV_XFER_VALUE), ZT_U64(0)};
using Ipv6Ext = wds_get_ipv6_ext_resp_v01;
// The list's count is one byte on the wire. The valid flag and the count are separate, so a list
// can be present and hold no entries.
constexpr uint8_t kIpv6ExtResp[] = {ZT_RESULT, ZT_OPT_LAST(Ipv6Ext, ZVMI_WDS_TLV_IPV6_LIST, list),
                                    ZT_VAR_AGG(Ipv6Ext, list, ZVMI_WDS_IPV6_LIST_MAX, kIpv6)};
using Splmn = wds_get_splmn_rate_resp_v01;
constexpr uint8_t kSplmnResp[] = {ZT_RESULT, ZT_OPT(Splmn, ZVMI_WDS_TLV_SPLMN_ENABLED, enabled),
                                  ZT_U8(O(Splmn, enabled)),
                                  ZT_OPT_LAST(Splmn, ZVMI_WDS_TLV_SPLMN_RATE, rate), ZT_U32(O(Splmn, rate))};
using ApnRate = wds_get_apn_rate_resp_v01;
constexpr uint8_t kApnRateResp[] = {ZT_RESULT, ZT_OPT(ApnRate, ZVMI_WDS_TLV_APN_RATE_A, rate_a),
                                    ZT_U32(O(ApnRate, rate_a)),
                                    ZT_OPT_LAST(ApnRate, ZVMI_WDS_TLV_APN_RATE_B, rate_b), ZT_U32(O(ApnRate, rate_b))};
using Tput = wds_get_last_throughput_resp_v01;
// An array of aggregates that themselves contain an aggregate. With 16 entries of 16 bytes the
// response reaches 7 + 4 + 256 = 267 bytes.
constexpr uint8_t kThroughputResp[] = {ZT_RESULT, ZT_OPT_LAST(Tput, ZVMI_WDS_TLV_THROUGHPUT, list),
                                       ZT_VAR_AGG(Tput, list, ZVMI_WDS_THROUGHPUT_MAX, kThroughput)};
using Apn = wds_apn_req_v01;
// Uses the same C struct as the modify request but lists fewer of its fields. A type, new name or
// authentication preference set in the struct for an add is not sent; the APN's type goes in
// new_type.
constexpr uint8_t kAddApnReq[] = {
    ZT_REQ(ZVMI_WDS_TLV_APN_NAME), ZT_STR(O(Apn, name), ZVMI_WDS_APN_MAX),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_NEW_TYPE, new_type), ZT_U8(O(Apn, new_type)),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_USER, user), ZT_STR(O(Apn, user), ZVMI_WDS_USER_MAX),
    ZT_OPT_LAST(Apn, ZVMI_WDS_TLV_APN_PASSWORD, password), ZT_STR(O(Apn, password), ZVMI_WDS_USER_MAX),
};
// The type and name are required and pick the entry; the optional TLVs carry the new values. The
// limit is 4 for the type, the 417 of kApnReqLen, 153 for the new name and 4 for the
// authentication preference, 578 in total.
constexpr uint8_t kModifyApnReq[] = {
    ZT_REQ(ZVMI_WDS_TLV_APN_TYPE), ZT_U8(O(Apn, type)),
    ZT_REQ(ZVMI_WDS_TLV_APN_KEY_NAME), ZT_STR(O(Apn, name), ZVMI_WDS_APN_MAX),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_NEW_TYPE, new_type), ZT_U8(O(Apn, new_type)),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_USER, user), ZT_STR(O(Apn, user), ZVMI_WDS_USER_MAX),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_PASSWORD, password), ZT_STR(O(Apn, password), ZVMI_WDS_USER_MAX),
    ZT_OPT(Apn, ZVMI_WDS_TLV_APN_NEW_NAME, new_name), ZT_STR(O(Apn, new_name), ZVMI_WDS_APN_MAX),
    ZT_OPT_LAST(Apn, ZVMI_WDS_TLV_APN_AUTH_PREF, auth_pref), ZT_U8(O(Apn, auth_pref)),
};
using Key = wds_apn_key_req_v01;
// Both keys are required, giving 4 + 153 = 157 bytes.
constexpr uint8_t kDeleteApnReq[] = {ZT_REQ(ZVMI_WDS_TLV_APN_TYPE), ZT_U8(O(Key, type)),
                                     ZT_REQ_LAST(ZVMI_WDS_TLV_APN_KEY_NAME), ZT_STR(O(Key, name), ZVMI_WDS_APN_MAX)};
// Shares the delete request's struct but sends the name alone, so a type stored there has no
// effect on the query. The name also goes under a different TLV constant than in the delete
// request.
constexpr uint8_t kQueryApnReq[] = {ZT_REQ_LAST(ZVMI_WDS_TLV_APN_NAME), ZT_STR(O(Key, name), ZVMI_WDS_APN_MAX)};
using Found = wds_query_apn_resp_v01;
constexpr uint8_t kQueryApnResp[] = {ZT_RESULT, ZT_OPT_LAST(Found, ZVMI_WDS_TLV_APN_FOUND, found), ZT_U8(O(Found, found))};
using ApnList = wds_list_apns_resp_v01;
// Entries are variable in length because of their strings, so the limit in kResponses assumes a
// full list in which each name has its maximum length.
constexpr uint8_t kListApnsResp[] = {ZT_RESULT, ZT_OPT_LAST(ApnList, ZVMI_WDS_TLV_APN_LIST, list),
                                     ZT_VAR_AGG(ApnList, list, ZVMI_WDS_APN_LIST_MAX, kApnEntry)};
using Profile = wds_modify_profile_req_v01;
// Only the profile id is required; a setting whose valid flag is clear is left out of the message.
// The size expression in kRequests follows the TLV order here: 5, 4, 153, 130 and 4, or 296.
constexpr uint8_t kModifyProfileReq[] = {
    ZT_REQ(ZVMI_WDS_TLV_PROFILE_ID), ZT_AGG(O(Profile, profile), kProfileId),
    ZT_OPT(Profile, ZVMI_WDS_TLV_PROFILE_PDP_TYPE, pdp_type), ZT_U8(O(Profile, pdp_type)),
    ZT_OPT(Profile, ZVMI_WDS_TLV_PROFILE_APN, apn), ZT_STR(O(Profile, apn), ZVMI_WDS_APN_MAX),
    ZT_OPT(Profile, ZVMI_WDS_TLV_PROFILE_USER, username), ZT_STR(O(Profile, username), ZVMI_WDS_USER_MAX),
    ZT_OPT_LAST(Profile, ZVMI_WDS_TLV_PROFILE_AUTH_PREF, auth_pref), ZT_U8(O(Profile, auth_pref)),
};
using Ev = wds_event_report_ind_v01;
// Carries the same six counters as the statistics response but no result TLV, hence 57 - 7 = 50.
// The packet and byte counters share the response's TLV constants, while the dropped counters have
// their own.
constexpr uint8_t kEventInd[] = {
    ZT_OPT(Ev, ZVMI_WDS_TLV_TX_PKTS, tx_pkts), ZT_U32(O(Ev, tx_pkts)),
    ZT_OPT(Ev, ZVMI_WDS_TLV_RX_PKTS, rx_pkts), ZT_U32(O(Ev, rx_pkts)),
    ZT_OPT(Ev, ZVMI_WDS_TLV_TX_BYTES, tx_bytes), ZT_U64(O(Ev, tx_bytes)),
    ZT_OPT(Ev, ZVMI_WDS_TLV_RX_BYTES, rx_bytes), ZT_U64(O(Ev, rx_bytes)),
    ZT_OPT(Ev, ZVMI_WDS_TLV_IND_TX_DROPPED, tx_dropped), ZT_U32(O(Ev, tx_dropped)),
    ZT_OPT_LAST(Ev, ZVMI_WDS_TLV_IND_RX_DROPPED, rx_dropped), ZT_U32(O(Ev, rx_dropped)),
};
using Pss = wds_pkt_srvc_status_ind_v01;
// Only the connection status is required. The IPv6 address and gateway use the 17-byte aggregate,
// 20 bytes with the header, while the two IPv6 DNS servers are plain 16-byte arrays, 19 with the
// header. Treating them alike would shift the decoded bytes and break the limit of 151.
constexpr uint8_t kPktSrvcInd[] = {
    ZT_REQ(ZVMI_WDS_TLV_CONN_STATUS), ZT_AGG(O(Pss, status), kConn),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IND_VERBOSE_REASON, verbose_reason), ZT_AGG(O(Pss, verbose_reason), kVerbose),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IP_FAMILY, ip_family), ZT_E8(O(Pss, ip_family)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_TECHNOLOGY, technology), ZT_E16(O(Pss, technology)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_CHANGED_MASK, changed_mask), ZT_U32(O(Pss, changed_mask)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV4_ADDR, ipv4_addr), ZT_U32(O(Pss, ipv4_addr)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV6_ADDR, ipv6_addr), ZT_AGG(O(Pss, ipv6_addr), kIpv6),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV4_GW, ipv4_gw), ZT_U32(O(Pss, ipv4_gw)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV4_MASK, ipv4_mask), ZT_U32(O(Pss, ipv4_mask)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV6_GW, ipv6_gw), ZT_AGG(O(Pss, ipv6_gw), kIpv6),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV4_DNS1, ipv4_dns1), ZT_U32(O(Pss, ipv4_dns1)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV4_DNS2, ipv4_dns2), ZT_U32(O(Pss, ipv4_dns2)),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV6_DNS1, ipv6_dns1), ZT_BYTES(O(Pss, ipv6_dns1), 16),
    ZT_OPT(Pss, ZVMI_WDS_TLV_IPV6_DNS2, ipv6_dns2), ZT_BYTES(O(Pss, ipv6_dns2), 16),
    ZT_OPT_LAST(Pss, ZVMI_WDS_TLV_MTU, mtu), ZT_U32(O(Pss, mtu)),
};
constexpr uint8_t kXferInd[] = {ZT_REQ_LAST(ZVMI_WDS_TLV_XFER_STATUS), ZT_U32(0)};
using Rates = wds_rate_change_ind_v01;
constexpr uint8_t kRateInd[] = {ZT_OPT_LAST(Rates, ZVMI_WDS_TLV_RATES, rates), ZT_AGG(O(Rates, rates), kRates)};

// Wire sizes of the APN requests: name, type, user name and password TLVs.
constexpr uint32_t kApnReqLen = (3 + 150) + 4 + 2 * (3 + 127);

// Row numbers of kMessages, used by the three service tables. The compiler does not check the
// pairing, so a new message must be added at the same position in both lists.
enum : uint16_t {
    kEmptyM = 0, kRespM, kEventReqM, kAbortReqM, kStartReqM, kStartRespM, kU32ReqM, kStatsRespM, kBearerRespM,
    kBearerExRespM, kBindReqM, kXferReqM, kIpv6ExtRespM, kSplmnRespM, kApnRateRespM, kEventIndM, kPktSrvcIndM,
    kXferIndM, kRateIndM, kThroughputRespM, kAddApnReqM, kModifyApnReqM, kDeleteApnReqM, kQueryApnReqM,
    kQueryApnRespM, kListApnsRespM, kModifyProfileReqM,
};
// The same struct may back several rows with different descriptors: the add and modify requests
// share one, and so do delete and query. The null descriptor in row 0 belongs to messages without
// TLVs, whose wire size is 0.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(wds_empty_v01), nullptr},
    {sizeof(wds_resp_v01), kResult},
    {sizeof(wds_set_event_report_req_v01), kEventReq},
    {sizeof(wds_abort_req_v01), kAbortReq},
    {sizeof(wds_start_req_v01), kStartReq},
    {sizeof(wds_start_resp_v01), kStartResp},
    {sizeof(wds_stop_req_v01), kU32Req},
    {sizeof(wds_get_pkt_stats_resp_v01), kStatsResp},
    {sizeof(wds_get_bearer_resp_v01), kBearerResp},
    {sizeof(wds_get_bearer_ex_resp_v01), kBearerExResp},
    {sizeof(wds_bind_mux_req_v01), kBindReq},
    {sizeof(wds_set_xfer_status_req_v01), kXferReq},
    {sizeof(wds_get_ipv6_ext_resp_v01), kIpv6ExtResp},
    {sizeof(wds_get_splmn_rate_resp_v01), kSplmnResp},
    {sizeof(wds_get_apn_rate_resp_v01), kApnRateResp},
    {sizeof(wds_event_report_ind_v01), kEventInd},
    {sizeof(wds_pkt_srvc_status_ind_v01), kPktSrvcInd},
    {sizeof(wds_xfer_status_ind_v01), kXferInd},
    {sizeof(wds_rate_change_ind_v01), kRateInd},
    {sizeof(wds_get_last_throughput_resp_v01), kThroughputResp},
    {sizeof(wds_apn_req_v01), kAddApnReq},
    {sizeof(wds_apn_req_v01), kModifyApnReq},
    {sizeof(wds_apn_key_req_v01), kDeleteApnReq},
    {sizeof(wds_apn_key_req_v01), kQueryApnReq},
    {sizeof(wds_query_apn_resp_v01), kQueryApnResp},
    {sizeof(wds_list_apns_resp_v01), kListApnsResp},
    {sizeof(wds_modify_profile_req_v01), kModifyProfileReq},
};
// The forward declaration breaks the cycle between kRefs and kTable, which point at each other.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
// 10 types and 27 messages, matching the rows above; adding to either array means changing its
// number here.
const zvmi_idl_type_table_object kTable = {10, 27, 1, kTypes, kMessages, kRefs, nullptr};

// The last column is the largest body in bytes, counting three header bytes per TLV and strings at
// full length. It must be recomputed when a descriptor or a string limit changes.
const zvmi_idl_service_message_table_entry kRequests[] = {
    {ZVMI_WDS_RESET_REQ, kEmptyM, 0},
    {ZVMI_WDS_SET_EVENT_REPORT_REQ, kEventReqM, 4},
    {ZVMI_WDS_ABORT_REQ, kAbortReqM, 5},
    {ZVMI_WDS_START_NET_REQ, kStartReqM, 460},
    {ZVMI_WDS_STOP_NET_REQ, kU32ReqM, 7},
    {ZVMI_WDS_GET_PKT_STATS_REQ, kU32ReqM, 7},
    {ZVMI_WDS_MODIFY_PROFILE_REQ, kModifyProfileReqM, 5 + 4 + (3 + 150) + (3 + 127) + 4},
    {ZVMI_WDS_GET_BEARER_TECH_REQ, kEmptyM, 0},
    {ZVMI_WDS_RESET_PKT_STATS_REQ, kEmptyM, 0},
    {ZVMI_WDS_GET_BEARER_TECH_EX_REQ, kEmptyM, 0},
    {ZVMI_WDS_BIND_MUX_PORT_REQ, kBindReqM, 15},
    {ZVMI_WDS_GET_LAST_THROUGHPUT_REQ, kEmptyM, 0},
    {ZVMI_WDS_SET_XFER_STATUS_REQ, kXferReqM, 11},
    {ZVMI_WDS_GET_IPV6_EXT_REQ, kEmptyM, 0},
    {ZVMI_WDS_ADD_APN_REQ, kAddApnReqM, kApnReqLen},
    {ZVMI_WDS_MODIFY_APN_REQ, kModifyApnReqM, 4 + kApnReqLen + (3 + 150) + 4},
    {ZVMI_WDS_DELETE_APN_REQ, kDeleteApnReqM, 4 + 3 + 150},
    {ZVMI_WDS_QUERY_APN_REQ, kQueryApnReqM, 3 + 150},
    {ZVMI_WDS_LIST_APNS_REQ, kEmptyM, 0},
    {ZVMI_WDS_GET_SPLMN_RATE_REQ, kEmptyM, 0},
    {ZVMI_WDS_GET_APN_RATE_REQ, kEmptyM, 0},
};
// Lists the same 21 ids as kRequests, in the same order. The requests answered by a bare result
// share row kRespM.
const zvmi_idl_service_message_table_entry kResponses[] = {
    {ZVMI_WDS_RESET_REQ, kRespM, 7},
    {ZVMI_WDS_SET_EVENT_REPORT_REQ, kRespM, 7},
    {ZVMI_WDS_ABORT_REQ, kRespM, 7},
    {ZVMI_WDS_START_NET_REQ, kStartRespM, 36},
    {ZVMI_WDS_STOP_NET_REQ, kRespM, 7},
    {ZVMI_WDS_GET_PKT_STATS_REQ, kStatsRespM, 57},
    {ZVMI_WDS_MODIFY_PROFILE_REQ, kRespM, 7},
    {ZVMI_WDS_GET_BEARER_TECH_REQ, kBearerRespM, 22},
    {ZVMI_WDS_RESET_PKT_STATS_REQ, kRespM, 7},
    {ZVMI_WDS_GET_BEARER_TECH_EX_REQ, kBearerExRespM, 26},
    {ZVMI_WDS_BIND_MUX_PORT_REQ, kRespM, 7},
    {ZVMI_WDS_GET_LAST_THROUGHPUT_REQ, kThroughputRespM, 7 + 4 + 16 * 16},
    {ZVMI_WDS_SET_XFER_STATUS_REQ, kRespM, 7},
    {ZVMI_WDS_GET_IPV6_EXT_REQ, kIpv6ExtRespM, 521},
    {ZVMI_WDS_ADD_APN_REQ, kRespM, 7},
    {ZVMI_WDS_MODIFY_APN_REQ, kRespM, 7},
    {ZVMI_WDS_DELETE_APN_REQ, kRespM, 7},
    {ZVMI_WDS_QUERY_APN_REQ, kQueryApnRespM, 11},
    {ZVMI_WDS_LIST_APNS_REQ, kListApnsRespM, 7 + 4 + ZVMI_WDS_APN_LIST_MAX * (2 + 150)},
    {ZVMI_WDS_GET_SPLMN_RATE_REQ, kSplmnRespM, 18},
    {ZVMI_WDS_GET_APN_RATE_REQ, kApnRateRespM, 21},
};
// Unsolicited messages, so their descriptors have no result TLV and their sizes leave out its 7
// bytes.
const zvmi_idl_service_message_table_entry kIndications[] = {
    {ZVMI_WDS_EVENT_REPORT_IND, kEventIndM, 50},
    {ZVMI_WDS_PKT_SRVC_STATUS_IND, kPktSrvcIndM, 151},
    {ZVMI_WDS_XFER_STATUS_IND, kXferIndM, 7},
    {ZVMI_WDS_RATE_CHANGE_IND, kRateIndM, 11},
};

}  // namespace

// A const object at namespace scope has internal linkage in C++ by default; this declaration makes
// it visible to other source files.
extern const zvmi_idl_service_object zvmi_wds_service_object_v01;
// {21, 21, 4} must equal the row counts of the three service tables named on the next line, in
// that order.
const zvmi_idl_service_object zvmi_wds_service_object_v01 = {
    ZVMI_OBJECT_LIBRARY_VERSION, ZVMI_WDS_IDL_MAJOR, ZVMI_WDS_SERVICE_ID, 8204, {21, 21, 4},
    {kRequests, kResponses, kIndications}, &kTable, ZVMI_WDS_IDL_MINOR, nullptr};
