// The test service's tables and the recording transport.
#include "zvmi_csi_tables.h"

#include <string.h>

namespace csi_test {

namespace {

// Describes the test service's messages to the encoding engine and supplies a transport that
// stores what it is given in g_rec instead of sending it. Opening keeps the framework's record
// there, so tests can deliver requests through it, and closing reports back within the same call.
// The single g_rec holds one open record at a time, so tests clear it between cases.
const uint8_t kEchoReq[] = {0x01, 0x02, 0x00,                // u32 at 0
                            0xC4, 0x10, 0x02, 0x08};         // optional u32 at 8, valid 4 back
const uint8_t kEchoResp[] = {0x02, 0x07, 0x00, 0x00, 0x01,   // the result
                             0x81, 0x02, 0x08};              // u32 at 8
const uint8_t kResult[] = {0x82, 0x07, 0x00, 0x00, 0x01};
const uint8_t kNoticeTlvs[] = {0x81, 0x02, 0x00};

// The order matters: the second number in each request, response and indication entry below is a
// position in this array, such as 1 for the echo response and 4 for the notice.
const zvmi_idl_message_table_entry kMessages[] = {
    {sizeof(echo_req), kEchoReq}, {sizeof(echo_resp), kEchoResp}, {1, nullptr},
    {sizeof(zvmi_response_type), kResult}, {sizeof(notice), kNoticeTlvs},
};
// Declared ahead because kRefs points to the table and the table points back to kRefs.
extern const zvmi_idl_type_table_object kTable;
const zvmi_idl_type_table_object *const kRefs[] = {&kTable, &zvmi_idl_common_type_table};
const zvmi_idl_type_table_object kTable = {0, 5, 1, nullptr, kMessages, kRefs, nullptr};

// The last number is the longest payload: an echo request has two 4-byte values with 3 bytes
// before each, 2 * 7 = 14.
const zvmi_idl_service_message_table_entry kRequests[] = {{kEcho, 0, 14}, {kEmpty, 2, 0}};
const zvmi_idl_service_message_table_entry kResponses[] = {{kEcho, 1, 14}, {kEmpty, 3, 7}};
const zvmi_idl_service_message_table_entry kIndications[] = {{kNotice, 4, 7}};

// ---- the recording transport ----------------------------------------------------------

void *rec_open_ex(void *, zvmi_csi_xport *xport, uint32_t, zvmi_csi_os_params *, const zvmi_csi_xport_options *) {
    g_rec.xport = xport;
    // Any non-null handle will do; null would count as a failed open.
    return &g_rec;
}
int32_t rec_reg(void *, uint32_t, uint32_t) {
    g_rec.registered = true;
    return 0;
}
int32_t rec_send_ex(void *, const void *addr, const uint8_t *msg, uint32_t len, uint32_t flags, void **) {
    uint64_t a = 0;
    // The 8 bytes copied match the length that rec_addr_len reports.
    memcpy(&a, addr, sizeof a);
    g_rec.sent.push_back({a, std::vector<uint8_t>(msg, msg + len), flags});
    return g_rec.send_result;
}
void rec_handle_event(void *, zvmi_csi_os_params *) {}
void rec_close(void *) {
    // Counted before the report, which may free the service.
    ++g_rec.closes;
    zvmi_csi_xport_closed(g_rec.xport);
}
uint32_t rec_addr_len(void) { return 8; }
void rec_decision(void *, uint8_t accept) { g_rec.decisions.push_back(accept); }

}  // namespace

Recorder g_rec;

const zvmi_idl_service_object service_object = {
    6, 1, kServiceId, 14, {2, 2, 1}, {kRequests, kResponses, kIndications}, &kTable, 0, nullptr};

// The plain open and send are null, so the framework opens through open_ex.
const zvmi_csi_xport_ops recording_xport = {nullptr,     rec_reg,         nullptr,      nullptr,
                                            rec_handle_event, rec_close, rec_addr_len, rec_open_ex,
                                            rec_send_ex, rec_decision};
const zvmi_csi_xport_ops recording_xport_no_decision = {nullptr,          rec_reg,   nullptr,      nullptr,
                                                        rec_handle_event, rec_close, rec_addr_len, rec_open_ex,
                                                        rec_send_ex,      nullptr};

std::vector<uint8_t> wire(uint8_t control, uint16_t txn, uint16_t msg, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> out(ZVMI_HEADER_LEN + payload.size());
    const zvmi_msg_header h = {control, txn, msg, uint16_t(payload.size())};
    zvmi_msg_header_encode(&h, out.data());
    if (!payload.empty()) memcpy(out.data() + ZVMI_HEADER_LEN, payload.data(), payload.size());
    return out;
}

std::vector<uint8_t> tlv_u32(uint8_t type, uint32_t v) {
    return {type, 4, 0, uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// A failure is exactly 14 bytes, the 7-byte header and one result entry whose first value is 1.
// The error follows low byte first: 94 is 0x5E, 0x00.
bool Sent::failed_with(uint16_t error) const {
    return control() == 2 && length() == 7 && bytes.size() == 14 && bytes[7] == 0x02 && bytes[8] == 4 &&
           bytes[9] == 0 && bytes[10] == 1 && bytes[11] == 0 && bytes[12] == uint8_t(error) &&
           bytes[13] == uint8_t(error >> 8);
}

}  // namespace csi_test
