// Sending: a text as one SUBMIT PDU or as concatenated parts, each a raw
// send to the modem; and deleting stored messages.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "memheap.h"
#include "sms_private.h"
#include "zv_rtos.h"

namespace {

using sms::g_sms;

// Waited before each concatenated part but the first, so at_sendMessage holds its caller for this
// long times one less than the number of parts: three parts cost 200 ticks.
constexpr uint32_t kPartPauseTicks = 100;

// Bytes sent in the GSM 7-bit alphabet (ISO 8859-1 above 0x7F); any other
// makes the message UCS2.
constexpr bool gsm7_byte(uint8_t c) {
    constexpr uint8_t kHigh[] = {0xA1, 0xA3, 0xA4, 0xA5, 0xA7, 0xBF, 0xC4, 0xC5, 0xC6, 0xC7, 0xC9, 0xD1, 0xD6,
                                 0xD8, 0xDC, 0xDF, 0xE0, 0xE4, 0xE5, 0xE6, 0xE8, 0xE9, 0xEC, 0xF1, 0xF2, 0xF6,
                                 0xF8, 0xF9, 0xFC};
    // The gaps matter: '[' to '^' and '{' to '~' exist in GSM 7-bit only as two-septet escape
    // sequences. Leaving them out keeps one byte equal to one septet, so at_sendMessage can
    // compare a plain byte count with the limits.
    if (c == 0x0A || c == 0x0D || c == 0x1B || (c >= 0x20 && c <= 0x5A) || c == 0x5F || (c >= 0x61 && c <= 0x7A))
        return true;
    for (uint8_t h : kHigh)
        if (c == h) return true;
    return false;
}

// Memory from sys_calloc must go back through sys_free, so a unique_ptr with its default delete
// would be wrong here.
struct HeapFree {
    void operator()(void *p) const { sys_free(p); }
};
using HeapText = std::unique_ptr<char, HeapFree>;

// The modem's verdict ends here as a log line. It is not passed back to the sender, whose return
// value says only that the request went out.
void wms_raw_send_cb(zvmi_client_type, uint32_t msg_id, void *resp, uint32_t, void *, zvmi_client_error result) {
    const auto *r = static_cast<const wms_raw_send_resp_msg_v01 *>(resp);
    SMS_LOG("message_id: %d\n\r", int(msg_id));
    if (result != ZVMI_NO_ERR) SMS_LOG("Transport error: %d\n\r", int(result));
    else if (msg_id == ZVMI_WMS_RAW_SEND_REQ && r != nullptr && r->resp.result != 0)
        SMS_LOG("result: %d, error: %d\n\r", int(r->resp.result), int(r->resp.error));
    sys_free(resp);
}


}  // namespace

void sms::wms_delete_cb(zvmi_client_type, uint32_t msg_id, void *resp, uint32_t, void *, zvmi_client_error result) {
    const auto *r = static_cast<const wms_result_resp_msg_v01 *>(resp);
    SMS_LOG("message_id: %d\n\r", int(msg_id));
    if (result != ZVMI_NO_ERR) SMS_LOG("Transport error: %d\n\r", int(result));
    else if (r != nullptr && r->resp.result != 0)
        SMS_LOG("result: %d, error: %d\n\r", int(r->resp.result), int(r->resp.error));
    sys_free(resp);
}

bool sms::send_async(uint32_t msg_id, const void *req, uint32_t req_len, void *resp, uint32_t resp_len,
                     zvmi_client_recv_msg_async_cb cb) {
    zvmi_txn_handle txn = 0;
    const int e = zvmi_client_send_msg_async(g_sms.client, msg_id, req, req_len, resp, resp_len, cb, nullptr, &txn);
    // From here resp belongs to cb, which may already have run and freed it. On the failure path
    // below it is freed too, so a caller must not touch or free resp after either outcome.
    if (e == ZVMI_NO_ERR) return true;
    SMS_LOG("Failed to send async ZVMI message. Error code:0x%X\n\r", unsigned(e));
    sys_free(resp);
    return false;
}

namespace {

// Fills the send record with a PDU and sends it: true when sent.
bool send_pdu(char *pdu) {
    if (pdu == nullptr) return false;
    // Takes ownership of the string before the first check that can fail, so the returns below
    // free it.
    HeapText owned(pdu);
    auto record = std::unique_ptr<sms_send_record, HeapFree>(
        static_cast<sms_send_record *>(sys_calloc(1, sizeof(sms_send_record))));
    const size_t chars = strlen(pdu);
    // Equality is refused as well, because the copy below needs one more byte for the terminator.
    if (record == nullptr || chars >= sizeof record->pdu) return false;
    std::memcpy(record->pdu, pdu, chars + 1);
    // Counts octets without the leading service-centre octet: 40 hex characters are 20 octets,
    // giving a length of 19.
    record->length = uint32_t(chars / 2 - 1);
    record->cdma = 0;
    SMS_LOG("len[%d], pdu[%s]\n\r", int(record->length), record->pdu);
    return zvz7k_request_send_sms(record.get()) == 0;
}

}  // namespace

extern "C" {

int zvz7k_request_send_sms(const sms_send_record *record) {
    if (record == nullptr) return -1;
    // A PDU of more octets than a raw message holds is refused whole
    // instead of being sent cut.
    const size_t chars = strnlen(record->pdu, sizeof record->pdu);
    // strnlen gives the full buffer size when it meets no terminator, so that case is refused
    // before str2hex walks the string.
    if (chars == 0 || chars == sizeof record->pdu || chars > 2 * WMS_MESSAGE_MAX_V01) {
        SMS_LOG("pdu of %d characters refused\n\r", int(chars));
        return -1;
    }
    auto *resp = static_cast<wms_raw_send_resp_msg_v01 *>(sys_calloc(1, sizeof(wms_raw_send_resp_msg_v01)));
    if (resp == nullptr) {
        SMS_LOG("Memory allocation failed to get response message, wms_raw_send_resp\n\r");
        return -1;
    }
    wms_raw_send_req_msg_v01 req{};
    req.raw_message.format = uint8_t(record->cdma ? ZVMI_WMS_FORMAT_CDMA : ZVMI_WMS_FORMAT_GW_PP);
    const int n = str2hex(req.raw_message.data, record->pdu, int(WMS_MESSAGE_MAX_V01));
    // The response buffer has not been handed to send_async yet, so this path must free it itself.
    if (n <= 0) {
        sys_free(resp);
        return -1;
    }
    req.raw_message.data_len = uint32_t(n);
    // No sys_free here: send_async has already released resp when it returns false, and a second
    // free would corrupt the heap.
    if (!sms::send_async(ZVMI_WMS_RAW_SEND_REQ, &req, sizeof req, resp, sizeof *resp, wms_raw_send_cb)) return -1;
    // Counts PDUs, not texts: a message of two parts adds 2. It is raised once the request is out,
    // before the modem's answer is known.
    sms::write_count("sms_tx", ++g_sms.sent);
    return 0;
}

int at_sendMessage(const char *number, const char *text) {
    if (number == nullptr || text == nullptr) return 0;
    const size_t count = strlen(text);
    uint32_t alphabet = SMS_ALPHABET_GSM7;
    // A single byte outside the alphabet turns the whole message into UCS2, which lowers the
    // single-message limit from 160 to 70 characters.
    for (size_t i = 0; i < count; ++i)
        if (!gsm7_byte(uint8_t(text[i]))) alphabet = SMS_ALPHABET_UCS2;
    SMS_LOG("alphabet is %d\n\r", int(alphabet));
    const size_t single = alphabet == SMS_ALPHABET_GSM7 ? SMS_CHARS_GSM7 : SMS_CHARS_UCS2;
    // More parts than a reference can number cannot be sent.
    if (lsms_part_count(int(count), alphabet) > 255 || count > 255u * SMS_PART_CHARS_GSM7) return 0;
    HeapText groups(static_cast<char *>(sys_calloc(4 * count + 1, 1)));
    if (groups == nullptr) return 0;
    // Each byte becomes four hex digits, so "Hi" gives 00480069. The terminator of one group is
    // overwritten by the next, and the last lands in the extra byte allocated above. An empty text
    // leaves the zeroed buffer as an empty string.
    for (size_t i = 0; i < count; ++i) std::snprintf(groups.get() + 4 * i, 5, "%04X", unsigned(uint8_t(text[i])));

    if (count <= single) return send_pdu(text2pdu(SMS_FLAGS(0, alphabet), int(count), number, groups.get())) ? 1 : 0;

    srand(get_uptime_msecs());
    // Drawn once, outside the loop: the receiver joins parts by their shared reference, so it must
    // not change between them.
    const uint8_t reference = uint8_t(rand() & 0xFF);
    const int total = lsms_part_count(int(count), alphabet);
    SMS_LOG("total is %d\n\r", total);
    for (int part = 1; part <= total; ++part) {
        if (part > 1) tx_thread_sleep(kPartPauseTicks);
        const uint32_t word = SMS_PART_WORD(reference, total, part);
        // Every call gets the whole text and its full count; only the word tells which part to
        // build. A failure stops the loop and returns 0, although earlier parts have already gone
        // out.
        if (!send_pdu(text2pdu_lsms(SMS_FLAGS(1, alphabet), int(count), number, groups.get(), word))) return 0;
    }
    return 1;
}

// An index of -1 deletes by tag; with any other index the tag is ignored. Returns 1 when the
// request went out and 0 otherwise, unlike the 0 and -1 of zvz7k_request_send_sms.
int zvz7k_del_sms_request(int32_t index, uint32_t storage_type, uint32_t tag) {
    if (storage_type != ZVMI_WMS_STORAGE_CARD && storage_type != ZVMI_WMS_STORAGE_NV) return 0;
    auto *resp = static_cast<wms_result_resp_msg_v01 *>(sys_calloc(1, sizeof(wms_result_resp_msg_v01)));
    if (resp == nullptr) {
        SMS_LOG("Memory allocation failed to get response message, wms_delete_resp\n\r");
        return 0;
    }
    wms_delete_req_msg_v01 req{};
    req.storage_type = uint8_t(storage_type);
    if (index == -1) {
        req.tag_type_valid = 1;
        req.tag_type = uint8_t(tag);
    } else {
        req.index_valid = 1;
        req.index = uint32_t(index);
        SMS_LOG("storage_index: %d\n\r", int(index));
    }
    req.message_mode_valid = 1;
    req.message_mode = 1;
    SMS_LOG("message_mode: %d\n\r", int(req.message_mode));
    return sms::send_async(ZVMI_WMS_DELETE_REQ, &req, sizeof req, resp, sizeof *resp, sms::wms_delete_cb) ? 1 : 0;
}

int at_DeleteAllSMS(uint8_t storage) {
    switch (storage) {
    case 0: return zvz7k_del_sms_request(-1, ZVMI_WMS_STORAGE_CARD, ZVMI_WMS_TAG_MT_NOT_READ);
    case 1: return zvz7k_del_sms_request(-1, ZVMI_WMS_STORAGE_NV, ZVMI_WMS_TAG_MT_NOT_READ);
    case 2:
        // The bitwise | is deliberate in effect: || would skip the second storage once the first
        // request went out. The result is 1 if at least one request was sent.
        return zvz7k_del_sms_request(-1, ZVMI_WMS_STORAGE_CARD, ZVMI_WMS_TAG_MT_NOT_READ) |
               zvz7k_del_sms_request(-1, ZVMI_WMS_STORAGE_NV, ZVMI_WMS_TAG_MT_NOT_READ);
    default: return 0;
    }
}

}  // extern "C"
