// The data services' messages against the bytes the modem puts on the wire
// and expects, their round trips, and malformed input refused.
#include <gtest/gtest.h>

#include <string.h>

#include <memory>
#include <vector>

#include "zvmi_data_v01.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Encodes one message and checks the result code itself, so callers that expect a refusal pass it
// as want and ignore the returned bytes. The 64 KiB buffer leaves room for the largest messages
// tried here, so a refusal comes from a field's limit and not from lack of space.
Bytes encode(const zvmi_idl_service_object *svc, uint32_t type, uint16_t msg, const void *c, uint32_t len,
             int32_t want = 0) {
    Bytes out(65536);
    uint32_t used = 0;
    EXPECT_EQ(zvmi_idl_message_encode(svc, type, msg, c, len, out.data(), uint32_t(out.size()), &used), want);
    out.resize(used);
    // Never longer than the tables say.
    uint32_t max = 0;
    // The bound is checked only for an encode that should succeed and only when the tables know
    // the message. A successful call anywhere in this suite therefore also tests the declared
    // maximum.
    if (want == 0 && zvmi_idl_get_max_message_len(svc, type, msg, &max) == 0) {
        EXPECT_LE(used, max);
    }
    return out;
}

// T must be the C structure of exactly this message and type, because its size is handed to the
// decoder. The result code is returned unchecked so that callers can expect either success or a
// particular refusal.
template <typename T>
int32_t decode(const zvmi_idl_service_object *svc, uint32_t type, uint16_t msg, const Bytes &b, T *c) {
    return zvmi_idl_message_decode(svc, type, msg, b.data(), uint32_t(b.size()), c, sizeof *c);
}

void put(Bytes &v, std::initializer_list<uint8_t> b) { v.insert(v.end(), b); }

TEST(DataV01Test, AStartRequestCarriesOnlyTheFieldsThatAreSet) {
    // make_unique value-initialises the structure, so each valid flag starts at 0 and the strings
    // are already terminated. The byte comparison further down relies on this zeroed start too.
    auto req = std::make_unique<wds_start_req_v01>();
    req->apn_valid = 1;
    strcpy(req->apn, "iot");
    req->ip_family_valid = 1;
    req->ip_family = 4;
    req->call_type_valid = 1;
    req->call_type = 1;
    req->ep_valid = 1;
    req->ep = {ZVMI_DATA_EP_TYPE, ZVMI_DATA_EP_IFACE};
    req->by_apn_valid = 1;
    req->by_apn = 1;
    Bytes want;
    // Each TLV is a tag byte, a two-byte length with the low byte first, then the value. The APN
    // goes out as its three characters, without the terminator that strcpy stored.
    put(want, {0x14, 3, 0, 'i', 'o', 't'});
    put(want, {0x19, 1, 0, 4});
    put(want, {0x35, 4, 0, 1, 0, 0, 0});
    // The endpoint is two little-endian 32-bit words, type 5 and interface 0, hence the length 8.
    put(want, {0x3B, 8, 0, 5, 0, 0, 0, 0, 0, 0, 0});
    put(want, {0x3C, 1, 0, 1});
    EXPECT_EQ(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_START_NET_REQ, req.get(), sizeof *req), want);

    // Every field at its longest still fits the table's maximum; a longer APN is refused.
    req->auth_pref_valid = req->username_valid = req->password_valid = req->tech_pref_valid = 1;
    req->profile_valid = req->ext_tech_pref_valid = req->mo_exception_valid = 1;
    // Exactly the maximum number of characters is written, so the zero byte after them survives
    // and still ends the string. The two fills below work the same way.
    memset(req->apn, 'a', ZVMI_WDS_APN_MAX);
    memset(req->username, 'u', ZVMI_WDS_USER_MAX);
    memset(req->password, 'p', ZVMI_WDS_USER_MAX);
    req->ext_tech_pref = 0x8884;
    const Bytes full = encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_START_NET_REQ, req.get(), sizeof *req);
    EXPECT_EQ(full.size(), 460u);
    auto back = std::make_unique<wds_start_req_v01>();
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_START_NET_REQ, full, back.get()), 0);
    // Comparing whole structures also covers the valid flags and the unused tail of each string.
    // It works because both objects were zeroed when they were created.
    EXPECT_EQ(memcmp(back.get(), req.get(), sizeof *req), 0);
    // This overwrites the byte that terminated the APN, so no end is found within the permitted
    // length and the encoder has to refuse it.
    req->apn[ZVMI_WDS_APN_MAX] = 'a';
    encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_START_NET_REQ, req.get(), sizeof *req,
           ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(DataV01Test, AStartResponseGivesHandleVerboseReasonAndMuxId) {
    // Tag 0x02 holds the result and the error as two 16-bit values, tag 0x01 the 32-bit handle. In
    // the last TLV the tag and the value happen to be the same number, 0x13.
    const Bytes ok = {0x02, 4, 0, 0, 0, 0, 0, 0x01, 4, 0, 1, 0, 0, 0, 0x13, 1, 0, 0x13};
    wds_start_resp_v01 resp{};
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_START_NET_REQ, ok, &resp), 0);
    EXPECT_EQ(resp.pkt_handle, 1u);
    EXPECT_EQ(resp.mux_id_valid, 1);
    EXPECT_EQ(resp.mux_id, 0x13);
    // A failure may leave the handle out and carries the reason.
    const Bytes failed = {0x02, 4, 0, 1, 0, 0x0E, 0, 0x11, 4, 0, 2, 0, 236, 0};
    // The structure from the successful case is reused, so the checks below look only at fields
    // that these bytes supply.
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_START_NET_REQ, failed, &resp), 0);
    EXPECT_EQ(resp.resp.result, 1);
    EXPECT_EQ(resp.resp.error, 14);
    ASSERT_EQ(resp.verbose_reason_valid, 1);
    EXPECT_EQ(resp.verbose_reason.type, 2);
    EXPECT_EQ(resp.verbose_reason.reason, 236);
}

// Filled in place: the record is compared byte for byte, padding too.
void connected_v4(wds_pkt_srvc_status_ind_v01 &ind) {
    // The caller passes an uninitialised structure, so this must come before any field is set. It
    // also clears the flags of the optional fields that are not filled in below.
    memset(&ind, 0, sizeof ind);
    ind.status.status = ZVMI_WDS_STATUS_CONNECTED;   // field by field: the padding stays zero
    ind.ip_family_valid = 1;
    ind.ip_family = 4;
    ind.technology_valid = 1;
    ind.technology = ZVMI_WDS_TECH_LTE;
    ind.changed_mask_valid = 1;
    ind.changed_mask = ZVMI_WDS_CHANGED_ADDR | ZVMI_WDS_CHANGED_GW | ZVMI_WDS_CHANGED_DNS | ZVMI_WDS_CHANGED_MTU;
    ind.ipv4_addr_valid = ind.ipv4_mask_valid = ind.ipv4_gw_valid = ind.ipv4_dns1_valid = ind.mtu_valid = 1;
    ind.ipv4_addr = 0x0A00020F;
    ind.ipv4_mask = 0xFFFFFF00;
    ind.ipv4_gw = 0x0A000202;
    ind.ipv4_dns1 = 0x0A000203;
    ind.mtu = 1500;
    // An IPv6 address is set as well, although the family says 4, so that the round trip also
    // covers the 17-byte value made of 16 address bytes and a prefix length.
    ind.ipv6_addr_valid = 1;
    ind.ipv6_addr.addr[0] = 0xFE;
    ind.ipv6_addr.addr[15] = 0x15;
    ind.ipv6_addr.prefix_len = 64;
}

TEST(DataV01Test, APacketServiceStatusRoundTripsAndItsAddressIsFourBytes) {
    wds_pkt_srvc_status_ind_v01 ind;
    connected_v4(ind);
    const Bytes b =
        encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND, &ind, sizeof ind);
    wds_pkt_srvc_status_ind_v01 back{};
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND, b, &back), 0);
    EXPECT_EQ(memcmp(&back, &ind, sizeof ind), 0);
    // The status TLV first: {u32 2, u8 0}; the family one byte, the technology two.
    const Bytes head = {0x01, 5, 0, 2, 0, 0, 0, 0, 0x12, 1, 0, 4, 0x13, 2, 0, 0x01, 0x80};
    // Only the first three TLVs are pinned, 8 + 4 + 5 = 17 bytes. The rest of the message is
    // covered by the round trip above.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), b.begin()));

    // Malformed: a 3-byte IPv4 address, a TLV running past the end, a
    // duplicated TLV, an unknown mandatory TLV, no status at all.
    const Bytes status = {0x01, 5, 0, 2, 0, 0, 0, 0};
    // In order, the tails are a 32-bit field of 3 bytes, a length of 9 with 4 bytes left, tag 0x20
    // twice, unknown tag 0x05, an IPv6 address without its prefix byte, and a lone tag with no
    // length. Tags below 0x10 count as mandatory, so 0x05 is refused where an unknown higher tag
    // is skipped.
    struct Case {
        Bytes tail;
        int32_t want;
    } cases[] = {
        {{0x17, 3, 0, 1, 2, 3}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {{0x17, 9, 0, 1, 2, 3, 4}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {{0x20, 4, 0, 1, 2, 3, 4, 0x20, 4, 0, 1, 2, 3, 4}, ZVMI_IDL_LIB_TLV_DUPLICATED},
        {{0x05, 1, 0, 1}, ZVMI_IDL_LIB_UNKNOWN_MANDATORY_TLV},
        {{0x18, 16, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
        {{0x17}, ZVMI_IDL_LIB_LENGTH_INCONSISTENCY},
    };
    for (const Case &c : cases) {
        Bytes m = status;
        m.insert(m.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND, m, &back), c.want);
    }
    // The MTU TLV is well formed (0x05DC is 1500), which leaves the absent status as the sole
    // reason for the refusal.
    const Bytes no_status = {0x20, 4, 0, 0xDC, 0x05, 0, 0};
    EXPECT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND, no_status, &back),
              ZVMI_IDL_LIB_MISSING_TLV);
    // An optional TLV this side does not know is skipped.
    Bytes extra = status;
    // A known TLV follows the unknown 0x7E. Reading 1500 from it shows that the decoder moved on
    // by the unknown TLV's own length, 2 bytes, and did not stop there.
    put(extra, {0x7E, 2, 0, 9, 9, 0x20, 4, 0, 0xDC, 0x05, 0, 0});
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND, extra, &back), 0);
    EXPECT_EQ(back.mtu, 1500u);
}

TEST(DataV01Test, StatisticsBindAbortAndTheExtendedIpv6List) {
    // Positional initialisers: each optional field is preceded by its valid flag, so this reads as
    // endpoint present, {5, 0}, mux id present, 1. Reordering the structure would change what is
    // sent.
    wds_bind_mux_req_v01 bind{1, {5, 0}, 1, 1};
    const Bytes bw = {0x10, 8, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0x11, 1, 0, 1};
    EXPECT_EQ(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_BIND_MUX_PORT_REQ, &bind, sizeof bind), bw);
    wds_abort_req_v01 abort{0x1234};
    EXPECT_EQ(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_ABORT_REQ, &abort, sizeof abort),
              (Bytes{0x01, 2, 0, 0x34, 0x12}));

    // The 64-bit counter under tag 0x1A has a bit set in each half. A decoder that kept only the
    // low 32 bits would give 1 instead of 0x100000001.
    Bytes stats = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 4, 0, 7, 0, 0, 0, 0x1A, 8, 0, 1, 0, 0, 0, 1, 0, 0, 0};
    wds_get_pkt_stats_resp_v01 s{};
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_PKT_STATS_REQ, stats, &s), 0);
    EXPECT_EQ(s.tx_pkts, 7u);
    EXPECT_EQ(s.rx_bytes, 0x100000001ull);
    EXPECT_EQ(s.rx_pkts_valid, 0);

    wds_get_ipv6_ext_resp_v01 list{};
    list.list_valid = 1;
    list.list_len = ZVMI_WDS_IPV6_LIST_MAX;
    // The index goes into the third address byte, so entries that were swapped, repeated or
    // shifted would fail the comparison below.
    for (uint32_t i = 0; i < list.list_len; ++i) list.list[i] = {{0xFE, 0xC0, uint8_t(i)}, 64};
    Bytes b = encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_IPV6_EXT_REQ, &list, sizeof list);
    wds_get_ipv6_ext_resp_v01 back{};
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_IPV6_EXT_REQ, b, &back), 0);
    EXPECT_EQ(memcmp(&back, &list, sizeof list), 0);
    // A 31st address is refused both ways.
    list.list_len = 31;
    // The helper makes the assertion through its last argument. The count has to be rejected
    // before entries are read, since the list in the structure ends at the maximum.
    encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_IPV6_EXT_REQ, &list, sizeof list,
           ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    b[9] = 31;   // the count byte after the result and the list's TLV header
    // Room for one more entry: 16 address bytes and a prefix length. With the bytes really there,
    // the count is what must be refused, not a short message.
    b.insert(b.end(), 17, 0);
    // The TLV's length leaves out the 10 bytes before its value: 7 for the result TLV and 3 for
    // this one's tag and length. The value starts with the count, at offset 10.
    b[8] = uint8_t(b.size() - 10);
    b[9] = uint8_t((b.size() - 10) >> 8);
    b[10] = 31;
    EXPECT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_IPV6_EXT_REQ, b, &back),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(DataV01Test, NonIpDataCarriesSixteenKilobytesAndNoMore) {
    auto ul = std::make_unique<nipd_uplink_req_v01>();
    ul->data_len = ZVMI_NIPD_DATA_MAX;
    // Multiplying by 7 runs through all 256 byte values before repeating, so data copied from a
    // slightly wrong offset would not match.
    for (uint32_t i = 0; i < ul->data_len; ++i) ul->data[i] = uint8_t(i * 7);
    ul->exception_valid = 1;
    ul->exception = 1;
    const Bytes b = encode(NIPD_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_NIPD_UPLINK_REQ, ul.get(), sizeof *ul);
    // Three bytes of tag and length, a two-byte count, the data, and 4 bytes for the exception
    // TLV.
    ASSERT_EQ(b.size(), 3u + 2 + ZVMI_NIPD_DATA_MAX + 4);
    // The count follows the TLV header with its low byte first: 16384 is 0x4000, sent as 00 40.
    EXPECT_EQ(b[3], 0x00);
    EXPECT_EQ(b[4], 0x40);
    // The same bytes as a downlink indication.
    Bytes dl(b.begin(), b.begin() + 5 + ZVMI_NIPD_DATA_MAX);
    auto ind = std::make_unique<nipd_downlink_ind_v01>();
    // The copied range stops right after the data, so the uplink's exception TLV is left out and
    // only the shared data TLV is decoded.
    ASSERT_EQ(decode(NIPD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_NIPD_DOWNLINK_IND, dl, ind.get()), 0);
    EXPECT_EQ(ind->data_len, ZVMI_NIPD_DATA_MAX);
    EXPECT_EQ(memcmp(ind->data, ul->data, ZVMI_NIPD_DATA_MAX), 0);
    // One byte more is refused either way.
    ul->data_len = ZVMI_NIPD_DATA_MAX + 1;
    encode(NIPD_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_NIPD_UPLINK_REQ, ul.get(), sizeof *ul,
           ZVMI_IDL_LIB_ARRAY_TOO_BIG);
    // The length and the count must both grow with the extra byte. The TLV length becomes 16384 +
    // 1 + 2 = 0x4003 and the count 0x4001, so the message is consistent and only the limit can
    // refuse it.
    dl.push_back(0);
    dl[1] = uint8_t((ZVMI_NIPD_DATA_MAX + 3) & 0xFF);
    dl[2] = uint8_t((ZVMI_NIPD_DATA_MAX + 3) >> 8);
    dl[3] = 0x01;
    EXPECT_EQ(decode(NIPD_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, ZVMI_NIPD_DOWNLINK_IND, dl, ind.get()),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

TEST(DataV01Test, PortOpenDataFormatAndInternalIpv6AreTheirWireLayouts) {
    auto open = std::make_unique<dpm_open_port_req_v01>();
    open->hw_data_ports_valid = 1;
    open->hw_data_ports_len = 1;
    open->hw_data_ports[0].ep = {5, 0};
    // Length 17 is a one-byte count and one 16-byte entry. The entry's 8 bytes after the endpoint
    // are sent as zeros because the structure was zeroed.
    EXPECT_EQ(encode(DPM_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DPM_OPEN_PORT_REQ, open.get(), sizeof *open),
              (Bytes{0x11, 17, 0, 1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

    wda_set_data_format_req_v01 fmt{};
    // The QoS value stays 0 but its flag is set, so a TLV of four zero bytes is expected: presence
    // follows the flag, not the value.
    fmt.qos_valid = fmt.ul_agg_valid = fmt.dl_agg_valid = fmt.ep_valid = 1;
    fmt.ul_agg = fmt.dl_agg = 5;
    fmt.ep = {5, 0};
    EXPECT_EQ(encode(WDA_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDA_SET_DATA_FORMAT_REQ, &fmt, sizeof fmt),
              (Bytes{0x10, 4, 0, 0, 0, 0, 0, 0x12, 4, 0, 5, 0, 0, 0, 0x13, 4, 0, 5, 0, 0, 0, 0x17, 8, 0, 5, 0, 0, 0,
                     0, 0, 0, 0}));
    // The downlink aggregation comes back as 9 where the request above carried 5, so the value
    // must come from these bytes. Tag 0x18 holds 0x2000, which is 8192.
    const Bytes echo = {0x02, 4, 0, 0, 0, 0, 0, 0x13, 4, 0, 9, 0, 0, 0, 0x18, 4, 0, 0, 0x20, 0, 0, 0x1B, 4, 0, 1, 0, 0, 0};
    wda_data_format_resp_v01 r{};
    ASSERT_EQ(decode(WDA_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDA_SET_DATA_FORMAT_REQ, echo, &r), 0);
    EXPECT_EQ(r.dl_agg, 9u);
    EXPECT_EQ(r.ul_max_size, 8192u);
    EXPECT_EQ(r.flow_ctl_valid, 1);
    EXPECT_EQ(r.qos_valid, 0);

    // The address is 16 bytes in network order with no prefix length after it, unlike the address
    // in the packet service status.
    const Bytes addr = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 16, 0, 0xFD, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    dins_get_ipv6_resp_v01 a{};
    ASSERT_EQ(decode(DINS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_DINS_GET_IPV6_REQ, addr, &a), 0);
    EXPECT_EQ(a.addr[0], 0xFD);
    EXPECT_EQ(a.addr[15], 1);
}

TEST(DataV01Test, FilterRulesRoundTripUpToTheirLimit) {
    auto add = std::make_unique<dfs_add_filters_req_v01>();
    add->rules_valid = 1;
    add->rules_len = 2;
    for (uint32_t i = 0; i < 2; ++i) {
        dfs_rule_v01 &r = add->rules[i];
        r.ip.ip_version = 4;
        r.xport.protocol = i == 0 ? ZVMI_DFS_PROTO_TCP : ZVMI_DFS_PROTO_UDP;
        // The TCP and UDP port filters are separate members of a rule. Filling a different one in
        // each rule shows that neither lands in the other's place.
        dfs_port_v01 &p = i == 0 ? r.xport.tcp : r.xport.udp;
        p.valid_mask = ZVMI_DFS_PORT_DST;
        p.dst_port = 50000;
        p.dst_range = 999;
    }
    Bytes b = encode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DFS_ADD_PDN_FILTERS_REQ, add.get(), sizeof *add);
    // Tag and length take 3 bytes, the count 1, and each rule 106 whatever it contains, giving 216
    // in all.
    EXPECT_EQ(b.size(), 3u + 1 + 2 * 106);
    auto back = std::make_unique<dfs_add_filters_req_v01>();
    ASSERT_EQ(decode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DFS_ADD_PDN_FILTERS_REQ, b, back.get()), 0);
    EXPECT_EQ(memcmp(back.get(), add.get(), sizeof *add), 0);
    add->rules_len = ZVMI_DFS_RULES_MAX;
    b = encode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DFS_ADD_PDN_FILTERS_REQ, add.get(), sizeof *add);
    // 27034 - 4 leaves 27030, or 255 rules of 106 bytes. One rule more would no longer fit the
    // one-byte count either.
    EXPECT_EQ(b.size(), 27034u);
    add->rules_len = ZVMI_DFS_RULES_MAX + 1;
    encode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DFS_ADD_PDN_FILTERS_REQ, add.get(), sizeof *add,
           ZVMI_IDL_LIB_ARRAY_TOO_BIG);

    // The response: handles and the parallel list; a count past the bytes is refused.
    const Bytes resp = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 9, 0, 2, 1, 0, 0, 0, 2, 0, 0, 0,
                        0x11, 17, 0, 2, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0};
    auto r = std::make_unique<dfs_add_filters_resp_v01>();
    ASSERT_EQ(decode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_DFS_ADD_PDN_FILTERS_REQ, resp, r.get()), 0);
    EXPECT_EQ(r->handles_len, 2u);
    EXPECT_EQ(r->handles[1], 2u);
    EXPECT_EQ(r->entries[1].precedence, 8u);
    Bytes bad = resp;
    // Offset 10 is the handle count, after the 7-byte result TLV and a 3-byte header. Three
    // handles need 1 + 12 = 13 bytes but the TLV declares 9, so the decoder must not read on into
    // the next TLV.
    bad[10] = 3;
    EXPECT_EQ(decode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_DFS_ADD_PDN_FILTERS_REQ, bad, r.get()),
              ZVMI_IDL_LIB_LENGTH_INCONSISTENCY);

    dfs_remove_filters_req_v01 rm{};
    rm.handles_len = 1;
    rm.handles[0] = 0x01020304;
    EXPECT_EQ(encode(DFS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_DFS_REMOVE_FILTERS_REQ, &rm, sizeof rm),
              (Bytes{0x01, 5, 0, 1, 4, 3, 2, 1}));
}

}  // namespace

namespace {

TEST(DataV01Test, ApnRequestsAndTheApnListAreTheirWireLayouts) {
    auto req = std::make_unique<wds_apn_req_v01>();
    *req = {};
    req->type = 2;
    strcpy(req->name, "ab");
    req->new_type_valid = 1;
    req->new_type = 4;
    req->password_valid = 1;
    strcpy(req->password, "pw");
    // The name and the password are sent as bare characters, their size given only by the TLV
    // length. The user's flag is not set yet, so no TLV for it is expected.
    EXPECT_EQ(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_MODIFY_APN_REQ, req.get(), sizeof *req),
              (Bytes{0x01, 1, 0, 2, 0x02, 2, 0, 'a', 'b', 0x10, 1, 0, 4, 0x12, 2, 0, 'p', 'w'}));
    // An add names the entry by its name only; its type is the new one.
    EXPECT_EQ(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_ADD_APN_REQ, req.get(), sizeof *req),
              (Bytes{0x01, 2, 0, 'a', 'b', 0x10, 1, 0, 4, 0x12, 2, 0, 'p', 'w'}));
    // The longest of everything fits the tables' length.
    memset(req->name, 'n', ZVMI_WDS_APN_MAX);
    req->user_valid = 1;
    memset(req->user, 'u', ZVMI_WDS_USER_MAX);
    memset(req->password, 'p', ZVMI_WDS_USER_MAX);
    // The length check proper happens inside the helper, which compares the encoded size with the
    // table's maximum. The test here only confirms that something was written.
    EXPECT_FALSE(encode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_REQUEST, ZVMI_WDS_MODIFY_APN_REQ, req.get(), sizeof *req)
                     .empty());

    // The list: a count, then {type, length, characters} per entry.
    const Bytes b = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 8, 0, 2, 2, 2, 'a', 'b', 4, 1, 'c'};
    auto list = std::make_unique<wds_list_apns_resp_v01>();
    // The value's 8 bytes are the count, 2 + 2 for "ab" and 2 + 1 for "c". Entries vary in size,
    // so the second is found only by following the first one's length.
    ASSERT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_LIST_APNS_REQ, b, list.get()), 0);
    ASSERT_EQ(list->list_len, 2u);
    EXPECT_EQ(list->list[0].type, 2);
    EXPECT_STREQ(list->list[0].name, "ab");
    EXPECT_EQ(list->list[1].type, 4);
    EXPECT_STREQ(list->list[1].name, "c");
    // A name longer than the entry holds is refused, not cut into the next.
    Bytes longer = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 0, 0, 1, 2, 151};
    longer.insert(longer.end(), 151, 'x');
    // The length is patched in once the name is appended: 164 - 10 = 154, which matches 1 + 2 +
    // 151. The message is thus consistent apart from the oversized name.
    longer[8] = uint8_t(longer.size() - 10);
    longer[9] = uint8_t((longer.size() - 10) >> 8);
    EXPECT_NE(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_LIST_APNS_REQ, longer, list.get()), 0);
    // Nine entries are one too many.
    Bytes nine = {0x02, 4, 0, 0, 0, 0, 0, 0x10, 0, 0, 9};
    for (int i = 0; i < 9; ++i) put(nine, {2, 1, 'a'});
    // Nine 3-byte entries and the count make 28, so the high length byte can stay 0.
    nine[8] = uint8_t(nine.size() - 10);
    EXPECT_EQ(decode(WDS_V01_SERVICE_OBJECT(), ZVMI_IDL_RESPONSE, ZVMI_WDS_LIST_APNS_REQ, nine, list.get()),
              ZVMI_IDL_LIB_ARRAY_TOO_BIG);
}

}  // namespace
