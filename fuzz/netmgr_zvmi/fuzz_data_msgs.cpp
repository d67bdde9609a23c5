// Responses and indications of the modem's data services, as any bytes:
// the first byte picks the message, the rest is its payload. The image's
// engine decodes it with the data services' tables; what decodes is
// encoded again, and that encoding must decode and encode to itself. The
// modem stand-in's own codec splits the same payload. Nothing reads or
// writes outside its buffers.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "modem_svc_codec.h"
#include "zvmi_data_v01.h"

namespace {

struct Msg {
    const zvmi_idl_service_object *(*svc)();
    uint32_t type;
    uint16_t id;
};

const zvmi_idl_service_object *wds() { return WDS_V01_SERVICE_OBJECT(); }
const zvmi_idl_service_object *nipd() { return NIPD_V01_SERVICE_OBJECT(); }
const zvmi_idl_service_object *dins() { return DINS_V01_SERVICE_OBJECT(); }
const zvmi_idl_service_object *dpm() { return DPM_V01_SERVICE_OBJECT(); }
const zvmi_idl_service_object *wda() { return WDA_V01_SERVICE_OBJECT(); }
const zvmi_idl_service_object *dfs() { return DFS_V01_SERVICE_OBJECT(); }

const Msg kMsgs[] = {
    {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_START_NET_REQ},      {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_STOP_NET_REQ},
    {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_PKT_STATS_REQ},  {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_BEARER_TECH_REQ},
    {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_BEARER_TECH_EX_REQ}, {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_IPV6_EXT_REQ},
    {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_SPLMN_RATE_REQ}, {wds, ZVMI_IDL_RESPONSE, ZVMI_WDS_GET_APN_RATE_REQ},
    {wds, ZVMI_IDL_INDICATION, ZVMI_WDS_EVENT_REPORT_IND}, {wds, ZVMI_IDL_INDICATION, ZVMI_WDS_PKT_SRVC_STATUS_IND},
    {wds, ZVMI_IDL_INDICATION, ZVMI_WDS_XFER_STATUS_IND},  {wds, ZVMI_IDL_INDICATION, ZVMI_WDS_RATE_CHANGE_IND},
    {nipd, ZVMI_IDL_INDICATION, ZVMI_NIPD_DOWNLINK_IND},   {nipd, ZVMI_IDL_RESPONSE, ZVMI_NIPD_GET_STATS_REQ},
    {nipd, ZVMI_IDL_RESPONSE, ZVMI_NIPD_GET_CAPABILITY_REQ}, {dins, ZVMI_IDL_RESPONSE, ZVMI_DINS_GET_IPV6_REQ},
    {dpm, ZVMI_IDL_RESPONSE, ZVMI_DPM_OPEN_PORT_REQ},      {wda, ZVMI_IDL_RESPONSE, ZVMI_WDA_SET_DATA_FORMAT_REQ},
    {wda, ZVMI_IDL_RESPONSE, ZVMI_WDA_SET_ZVMAP_REQ},      {dfs, ZVMI_IDL_RESPONSE, ZVMI_DFS_ADD_PDN_FILTERS_REQ},
    // Requests too: the modem stand-in decodes what the image sends.
    {wds, ZVMI_IDL_REQUEST, ZVMI_WDS_START_NET_REQ},       {dfs, ZVMI_IDL_REQUEST, ZVMI_DFS_ADD_PDN_FILTERS_REQ},
    {nipd, ZVMI_IDL_REQUEST, ZVMI_NIPD_UPLINK_REQ},        {dpm, ZVMI_IDL_REQUEST, ZVMI_DPM_OPEN_PORT_REQ},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 70000) return 0;
    const Msg &m = kMsgs[data[0] % (sizeof kMsgs / sizeof kMsgs[0])];
    const uint8_t *payload = data + 1;
    const uint32_t len = uint32_t(size - 1);

    std::vector<modem_svc::Tlv> tlvs;
    if (modem_svc::parse(payload, len, &tlvs)) {
        for (const modem_svc::Tlv &t : tlvs) {
            uint32_t v;
            modem_svc::get_u32(&t, &v);
        }
    }

    const zvmi_idl_service_object *svc = m.svc();
    uint32_t c_len = 0;
    if (zvmi_idl_get_message_c_struct_len(svc, m.type, m.id, &c_len) != 0) __builtin_trap();
    std::vector<uint8_t> first(c_len), again(c_len);
    // Exactly the record's size, so that a write past it is seen.
    if (zvmi_idl_message_decode(svc, m.type, m.id, len ? payload : nullptr, len, first.data(), c_len) != 0) return 0;
    uint32_t max = 0;
    zvmi_idl_get_max_message_len(svc, m.type, m.id, &max);
    std::vector<uint8_t> wire(max + 16);
    uint32_t used = 0;
    // A failed response may decode without its mandatory fields, which
    // then cannot be encoded; anything else must.
    if (zvmi_idl_message_encode(svc, m.type, m.id, first.data(), c_len, wire.data(), uint32_t(wire.size()), &used) != 0)
        return 0;
    if (used > max) __builtin_trap();
    if (zvmi_idl_message_decode(svc, m.type, m.id, wire.data(), used, again.data(), c_len) != 0) __builtin_trap();
    // The encoding is a fixed point (a string's bytes after an embedded NUL
    // are lost on the first pass, so the records themselves may differ).
    std::vector<uint8_t> wire2(max + 16);
    uint32_t used2 = 0;
    if (zvmi_idl_message_encode(svc, m.type, m.id, again.data(), c_len, wire2.data(), uint32_t(wire2.size()), &used2) != 0)
        __builtin_trap();
    if (used2 != used || memcmp(wire.data(), wire2.data(), used) != 0) __builtin_trap();
    return 0;
}
