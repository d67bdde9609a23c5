// The relay's reading of the framed packets and the endpoint rewrites: the
// named messages are decoded with their service's tables, their endpoint
// replaced and encoded again behind the packet's first 13 octets.
#include <string.h>

#include "byteorder.h"
#include "msg.h"
#include "wds_v01.h"
#include "zvmi_data_v01.h"
#include "zvti.h"

// Swaps endpoints in control packets passing between host and modem. Both translation calls check
// the frame, read the service type and message id at fixed octets, and answer unchanged for what
// they do not handle, so the caller sends the original packet. Otherwise the message is decoded
// into a local Record, edited and encoded into the caller's buffer. The two directions are linked
// by the caller's zvti_ep_info: requests set its modem and host endpoints, and responses read the
// host one. A data-format set that names an endpoint therefore has to pass before responses can
// carry the host's own.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

// Every record a rewrite decodes.
union Record {
    // One member is in use at a time. The service, message id and direction passed to the decoder
    // settle which, and the code that reads the record must pick the same one.
    wds_bind_mux_req_v01 bind;
    wds_start_resp_v01 start;
    wds_get_last_throughput_resp_v01 throughput;
    wda_set_data_format_req_v01 set_format;
    wda_get_data_format_req_v01 get_format;
    wda_set_zvmap_req_v01 set_map;
    wda_get_zvmap_req_v01 get_map;
};

// Serves only the log lines; no rewrite depends on this table.
struct Named {
    uint8_t service;
    uint16_t msg;
    const char *name;
};
constexpr Named kNames[] = {
    {ZVTI_SVC_WDA, ZVMI_WDA_SET_DATA_FORMAT_REQ, "WDA_SET_DATA_FORMAT_MESSAGE"},
    {ZVTI_SVC_WDA, ZVMI_WDA_GET_DATA_FORMAT_REQ, "WDA_GET_DATA_FORMAT_MSG"},
    {ZVTI_SVC_WDA, ZVMI_WDA_SET_ZVMAP_REQ, "WDA_SET_ZVMAP_SETTINGS_MSG"},
    {ZVTI_SVC_WDA, ZVMI_WDA_GET_ZVMAP_REQ, "WDA_GET_ZVMAP_SETTINGS_MSG"},
    {ZVTI_SVC_WDS, ZVMI_WDS_BIND_MUX_PORT_REQ, "WDS_BIND_MUX_DATA_PORT"},
    {ZVTI_SVC_WDS, ZVMI_WDS_START_NET_REQ, "WDS_START_NETWORK_INTERFACE_MSG"},
    {ZVTI_SVC_WDS, ZVMI_WDS_GET_LAST_THROUGHPUT_REQ, "ZVMI_WDS_GET_LAST_THROUGHPUT_INFO_RESP_MSG"},
};
// Both keys are compared because ids repeat between services: 0x20 is the start message in one and
// the data-format set in the other.
const char *name_of(uint8_t service, uint16_t msg) {
    for (const Named &n : kNames)
        if (n.service == service && n.msg == msg) return n.name;
    return "";
}

// Anything other than ZVTI_SVC_WDS gets the other table, so callers must have narrowed the service
// to these two first.
const zvmi_idl_service_object *service_object(uint8_t service) {
    return service == ZVTI_SVC_WDS ? WDS_V01_SERVICE_OBJECT() : WDA_V01_SERVICE_OBJECT();
}

zvmi_data_ep_v01 to_wire(const zvti_ep &e) { return {e.ep_type, e.iface_id}; }

// The packet must already have passed zvti_frame_check: with fewer than 13 octets the size
// subtraction would wrap to a huge length. A negative result means the record must not be used.
int32_t zvti_rmnet_zvmi_message_decode(uint8_t service, uint32_t kind, uint16_t msg, const uint8_t *packet,
                                       uint32_t size, Record *rec) {
    const zvmi_idl_service_object *svc = service_object(service);
    if (svc == nullptr) {
        if (service == ZVTI_SVC_WDS) MSG_LOG(MSG_LVL_ERROR, " wds_service_object  is NULL ");
        else MSG_LOG(MSG_LVL_ERROR, " wda_service_object  is NULL ");
        return -1;
    }
    // An optional TLV that is absent leaves its valid flag at 0, which the callers rely on to tell
    // whether there is an endpoint to replace.
    memset(rec, 0, sizeof *rec);
    // The decoder sees only the TLVs: a packet of 29 octets hands it 16, starting at octet 13.
    const int32_t rc = zvmi_idl_message_decode(svc, kind, msg, packet + ZVTI_HDR_LEN, size - ZVTI_HDR_LEN, rec,
                                               sizeof *rec);
    if (rc < 0) {
        MSG_LOG(MSG_LVL_ERROR, "Error in decoding ZVMI message %d", rc);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, " %s decode failure ", name_of(service, msg));
    }
    return rc;
}

// The packet's 13 octets with their lengths set to the new TLVs.
int32_t zvti_rmnet_zvmi_message_encode(uint8_t service, uint32_t kind, uint16_t msg, const uint8_t *packet,
                                       const Record *rec, uint8_t *out, uint32_t out_size, uint32_t *out_len) {
    const zvmi_idl_service_object *svc = service_object(service);
    uint32_t tlvs = 0;
    // Tested first because out_size - ZVTI_HDR_LEN below would wrap for a buffer smaller than the
    // headers.
    int32_t rc = out_size < ZVTI_HDR_LEN ? ZVMI_IDL_LIB_BUFFER_TOO_SMALL : 0;
    if (rc == 0 && svc != nullptr)
        rc = zvmi_idl_message_encode(svc, kind, msg, rec, sizeof *rec, out + ZVTI_HDR_LEN, out_size - ZVTI_HDR_LEN,
                                     &tlvs);
    // Both length fields are 16 bits wide. At the limit of 65,522 octets of TLVs the frame length
    // is 65,534, which still fits.
    if (svc == nullptr || rc < 0 || tlvs > 0xFFFFu - ZVTI_HDR_LEN) {
        MSG_LOG(MSG_LVL_ERROR, "Error in encoding response message. ret_val %d", rc);
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, " %s encode failure ", name_of(service, msg));
        return -1;
    }
    // The original headers keep the transaction id, client id and flags, so the receiver can still
    // match the message. The copy must come before the two lengths are written over it.
    memcpy(out, packet, ZVTI_HDR_LEN);
    const uint32_t total = ZVTI_HDR_LEN + tlvs;
    // The frame length leaves out only the first octet, the same rule zvti_frame_check applies.
    // With 17 octets of TLVs the total is 30, so 29 is stored here and 17 in the service header.
    le16_put(out + 1, uint16_t(total - 1));
    // Octets 11 and 12, the last two of the service header, hold the TLV length.
    le16_put(out + ZVTI_HDR_LEN - 2, uint16_t(tlvs));
    *out_len = total;
    MSG_LOG(MSG_LVL_LOW, "Successfully encoded response message");
    return 0;
}

// A message without the endpoint TLV is no failure: the caller sends the original packet, not the
// decoded record.
int32_t not_valid(uint8_t service, uint16_t msg) {
    if (msg == ZVMI_WDA_GET_ZVMAP_REQ && service == ZVTI_SVC_WDA)
        MSG_LOG(MSG_LVL_MED, "USB EP ID TLV valid set to falsefor WDA_GET_ZVMAP_SETTINGS_MSG");
    else
        MSG_LOG_SPRINTF(MSG_LVL_MED, "USB EP ID TLV valid set to false for %s", name_of(service, msg));
    return ZVTI_REWRITE_UNCHANGED;
}

}  // namespace

extern "C" {

// The size is tested before the length field is read, so a short packet is never read past its
// end.
int32_t zvti_frame_check(const uint8_t *packet, uint32_t size) {
    if (packet == nullptr || size < ZVTI_HDR_LEN) return -1;
    // The length excludes the interface type octet: a bare 13-octet packet must carry 12.
    return le16_get(packet + 1) == size - 1 ? 0 : -2;
}

// Changes eps as well as the packet. A data-format set points the modem endpoint at the function's
// even before the message is decoded, so that change stays if the rewrite then fails.
int32_t zvti_rmnet_ep_info_translation_req(zvti_ep_info *eps, const uint8_t *packet, uint32_t size, uint8_t *out,
                                           uint32_t out_size, uint32_t *out_len) {
    if (zvti_frame_check(packet, size) != 0 || eps == nullptr || out == nullptr || out_len == nullptr)
        return ZVTI_REWRITE_FAILED;
    const uint8_t service = packet[ZVTI_SVC_TYPE_AT];
    const uint16_t msg = le16_get(packet + ZVTI_MSG_ID_AT);
    zvmi_data_ep_v01 *ep = nullptr;
    Record rec;
    if (service == ZVTI_SVC_WDA) {
        MSG_LOG(MSG_LVL_MED, "**** Sending WDA message to Modem: %d ****", msg);
        // A data-format set fixes the endpoint the modem sees to the function's.
        if (msg == ZVMI_WDA_SET_DATA_FORMAT_REQ) eps->modem = eps->usb;
        // Just these four messages of the service are decoded; its others leave here untouched.
        if (msg != ZVMI_WDA_SET_DATA_FORMAT_REQ && msg != ZVMI_WDA_GET_DATA_FORMAT_REQ &&
            msg != ZVMI_WDA_SET_ZVMAP_REQ && msg != ZVMI_WDA_GET_ZVMAP_REQ)
            return ZVTI_REWRITE_UNCHANGED;
    } else if (service != ZVTI_SVC_WDS || msg != ZVMI_WDS_BIND_MUX_PORT_REQ) {
        return ZVTI_REWRITE_UNCHANGED;
    }
    if (zvti_rmnet_zvmi_message_decode(service, ZVMI_IDL_REQUEST, msg, packet, size, &rec) < 0)
        return ZVTI_REWRITE_FAILED;
    uint8_t valid = 0;
    if (service == ZVTI_SVC_WDS) {
        valid = rec.bind.ep_valid;
        ep = &rec.bind.ep;
    } else if (msg == ZVMI_WDA_SET_DATA_FORMAT_REQ) {
        valid = rec.set_format.ep_valid;
        ep = &rec.set_format.ep;
        // Must happen before the endpoint is overwritten below, since ep points into the same
        // record and the host's own value would be lost. It is the value the response rewrite
        // later puts back.
        if (valid) eps->host = {ep->ep_type, ep->iface_id};
    } else if (msg == ZVMI_WDA_GET_DATA_FORMAT_REQ) {
        valid = rec.get_format.ep_valid;
        ep = &rec.get_format.ep;
    } else if (msg == ZVMI_WDA_SET_ZVMAP_REQ) {
        valid = rec.set_map.ep_valid;
        ep = &rec.set_map.ep;
    } else {
        valid = rec.get_map.ep_valid;
        ep = &rec.get_map.ep;
    }
    // The flag comes from the decoded member chosen above, and without it the endpoint field holds
    // only the zeros from decoding.
    if (!valid) return not_valid(service, msg);
    *ep = to_wire(eps->modem);
    if (zvti_rmnet_zvmi_message_encode(service, ZVMI_IDL_REQUEST, msg, packet, &rec, out, out_size, out_len) != 0)
        return ZVTI_REWRITE_FAILED;
    return ZVTI_REWRITE_DONE;
}

// The reverse direction: it puts the host's endpoint where the modem wrote the one it knows. It
// only reads eps, so the host endpoint stays as the caller set it until a data-format set names
// one.
int32_t zvti_rmnet_ep_info_translation_resp(const zvti_ep_info *eps, const uint8_t *packet, uint32_t size,
                                            uint8_t *out, uint32_t out_size, uint32_t *out_len) {
    if (zvti_frame_check(packet, size) != 0 || eps == nullptr || out == nullptr || out_len == nullptr)
        return ZVTI_REWRITE_FAILED;
    const uint8_t service = packet[ZVTI_SVC_TYPE_AT];
    const uint16_t msg = le16_get(packet + ZVTI_MSG_ID_AT);
    // Only responses carry the endpoints the host must see as its own.
    if (service != ZVTI_SVC_WDS || packet[ZVTI_FRAME_HDR_LEN] != ZVMI_CTL_RESPONSE) return ZVTI_REWRITE_UNCHANGED;
    MSG_LOG(MSG_LVL_LOW, "Got WDS msg from Modem: %d", msg);
    if (msg != ZVMI_WDS_START_NET_REQ && msg != ZVMI_WDS_GET_LAST_THROUGHPUT_REQ) return ZVTI_REWRITE_UNCHANGED;
    Record rec;
    if (zvti_rmnet_zvmi_message_decode(service, ZVMI_IDL_RESPONSE, msg, packet, size, &rec) < 0)
        return ZVTI_REWRITE_FAILED;
    // A response carries the same message id as its request, so the request constants serve here
    // too; the response kind given to the decoder selects the right layout.
    if (msg == ZVMI_WDS_START_NET_REQ) {
        if (!rec.start.ep_valid) {
            MSG_LOG(MSG_LVL_MED, "USB EP ID will not be set for successful call setup");
            return ZVTI_REWRITE_UNCHANGED;
        }
        rec.start.ep = to_wire(eps->host);
    } else {
        if (!rec.throughput.list_valid) {
            MSG_LOG(MSG_LVL_MED, "EP ID info Not valid for ZVMI_WDS_GET_LAST_THROUGHPUT_INFO_RESP_MSG");
            return ZVTI_REWRITE_UNCHANGED;
        }
        // One response can list several endpoints, and each entry gets the same host endpoint. The
        // other fields of an entry are encoded again as they were decoded.
        for (uint32_t i = 0; i < rec.throughput.list_len; ++i) rec.throughput.list[i].ep = to_wire(eps->host);
    }
    if (zvti_rmnet_zvmi_message_encode(service, ZVMI_IDL_RESPONSE, msg, packet, &rec, out, out_size, out_len) != 0)
        return ZVTI_REWRITE_FAILED;
    return ZVTI_REWRITE_DONE;
}

}  // extern "C"
