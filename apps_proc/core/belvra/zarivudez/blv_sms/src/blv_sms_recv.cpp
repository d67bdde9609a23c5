// Receiving: the modem's reports, stored messages read, decoded, joined
// and deleted, and messages handed over whole by the transfer route.
#include <cstdio>
#include <cstring>
#include <memory>

#include "blv_loop.h"
#include "memheap.h"
#include "sms_private.h"
#include "zvmi_idl.h"

namespace {

using sms::g_sms;

// Half a minute for one stored message to be read. Only the SMS thread waits this long, never the
// indication callback.
constexpr uint32_t kReadTimeoutMs = 30000;
constexpr uint32_t kEventReportInd = ZVMI_WMS_EVENT_REPORT_IND;
// An indication accepted without a log line.
constexpr uint32_t kIgnoredInd = 0x46;

// Blocks from sys_calloc have to go back through sys_free; the default deleter would use the wrong
// heap.
struct HeapFree {
    void operator()(void *p) const { sys_free(p); }
};
template <typename T>
using HeapPtr = std::unique_ptr<T, HeapFree>;

template <typename T>
HeapPtr<T> heap_calloc(size_t count = 1) {
    // The memory is zeroed but no constructor runs, which suits the plain structs and byte arrays
    // used here. When memory runs out the pointer is empty, so callers test for null.
    return HeapPtr<T>(static_cast<T *>(sys_calloc(count, sizeof(T))));
}

// The octets as upper-case hexadecimal text; null when out of memory.
HeapPtr<char> hex_text(const uint8_t *bytes, uint32_t count, const char *what) {
    // Two characters for each octet and a final zero: 3 octets need 7 bytes. The count is widened
    // before it is doubled, and a failed conversion returns null as well.
    HeapPtr<char> text = heap_calloc<char>(2 * size_t(count) + 1);
    if (text == nullptr) {
        SMS_LOG("str_pdu calloc failed\n\r");
        return nullptr;
    }
    if (hex2str(text.get(), bytes, int(count)) != 1) {
        SMS_LOG("change %s from hex to string\n\r", what);
        return nullptr;
    }
    return text;
}

// Acknowledges a routed message to the modem, which waits for it before it
// tells the network the message arrived.
void send_ack(uint32_t transaction, bool cdma, bool success) {
    // The request is asynchronous, so the response buffer has to outlive this function. It is
    // therefore a plain heap pointer handed over with the callback and not a HeapPtr, which would
    // free it on return.
    auto *resp = static_cast<wms_result_resp_msg_v01 *>(sys_calloc(1, sizeof(wms_result_resp_msg_v01)));
    if (resp == nullptr) return;
    wms_send_ack_req_msg_v01 req{};
    req.ack_information = {transaction, uint8_t(cdma ? 0 : 1), uint8_t(success ? 1 : 0)};
    sms::send_async(ZVMI_WMS_SEND_ACK_REQ, &req, sizeof req, resp, sizeof *resp, sms::wms_delete_cb);
}

// A message handed over whole: decoded by its format and posted, and
// acknowledged when the modem asks for it.
void routed_message(const wms_transfer_route_mt_message_v01 &m) {
    const bool cdma = m.format == ZVMI_WMS_FORMAT_CDMA;
    // Stays false when the hexadecimal text, the allocation or the decoding fails, and the
    // acknowledgement then reports failure to the modem.
    bool posted = false;
    HeapPtr<char> pdu = hex_text(m.data, m.data_len, "transfer_route_mt_message");
    if (pdu != nullptr) {
        SMS_LOG("pdu is %s\n\r", pdu.get());
        // Each routed message is decoded by itself: parts are not joined on this path, nothing has
        // to be deleted from the modem, and sms_rx is not raised.
        HeapPtr<sms_data> data = heap_calloc<sms_data>();
        if (data == nullptr) {
            SMS_LOG("sms_data calloc failed\n\r");
        } else if (sms_save_pdu(data.get(), pdu.get(), cdma ? 1 : 0) == 1) {
            sms::post_message(*data);
            posted = true;
        }
    }
    // An indicator of 0 is the one value that asks for an acknowledgement.
    if (m.ack_indicator == 0) send_ack(m.transaction_id, cdma, posted);
}

}  // namespace

namespace sms {

void count_undecodable() {
    const uint32_t n = ++g_sms.undecodable;
    // Printed for the first such message alone, so that a run of them does not flood the console;
    // the file still receives every new count.
    if (n == 1) blv_printf("sms: a stored message that does not decode was deleted (counted in sms_undecodable)\n\r");
    write_count("sms_undecodable", n);
}

void post_message(const sms_data &message) {
    HeapPtr<char> out = heap_calloc<char>(BLV_SMS_PAYLOAD_BYTES);
    if (out == nullptr) {
        SMS_LOG("recv_sms_msg calloc failed\n\r");
        return;
    }
    // Bounded, as the text may fill its array without a final zero. The length counts hexadecimal
    // digits, four to a character: 400 digits become 100 bytes of text.
    const size_t length = strnlen(message.text, sizeof message.text);
    ucs2str_to_ascii(message.text, length, out.get());
    // The sender goes right behind the text area, at byte 4,096, and is cut to the 64 bytes left
    // in the payload. The precision keeps the read inside message.number when that has no final
    // zero.
    std::snprintf(out.get() + BLV_SMS_TEXT_BYTES, BLV_SMS_PAYLOAD_BYTES - BLV_SMS_TEXT_BYTES, "%.*s",
                  int(sizeof message.number), message.number);
    SMS_LOG("msg:%s number:%s\n\r", out.get(), out.get() + BLV_SMS_TEXT_BYTES);
    // The whole fixed size is posted whatever the text's length; the unused bytes are zero from
    // the allocation.
    blv_loop_msg_enqueue(OEM_SMS_REV_MSG, out.get(), BLV_SMS_PAYLOAD_BYTES);
}

void ind_wms_event_report(const wms_event_report_ind_msg_v01 &r) {
    if (r.mt_message_valid) {
        SMS_LOG("mt_message.storage_type: %d\n\r", int(r.mt_message.storage_type));
        SMS_LOG("mt_message.storage_index: %d\n\r", int(r.mt_message.storage_index));
    }
    const wms_transfer_route_mt_message_v01 &t = r.transfer_route_mt_message;
    if (r.transfer_route_mt_message_valid) {
        SMS_LOG("transfer_route_mt_message.ack_indicator: %d\n\r", int(t.ack_indicator));
        SMS_LOG("transfer_route_mt_message.transaction_id: %d\n\r", int(t.transaction_id));
        SMS_LOG("transfer_route_mt_message.format: %d\n\r", int(t.format));
        SMS_LOG("transfer_route_mt_message.data_len: %d\n\r", int(t.data_len));
        SMS_LOG("transfer_route_mt_message.data: \n\r");
        // Bounded by the array as well, since the length in the report may be larger than the data
        // it can hold.
        for (uint32_t i = 0; i < t.data_len && i < sizeof t.data; ++i) SMS_LOG("%02X\n\r", unsigned(t.data[i]));
    }
    if (r.message_mode_valid) SMS_LOG("message_mode: %d\n\r", int(r.message_mode));
    if (r.sms_on_ims_valid) SMS_LOG("sms_on_ims: %d\n\r", int(r.sms_on_ims));

    // A routed message takes precedence and ends the handling. One with no data or an impossible
    // length falls through, and a stored message named in the same report is still queued.
    if (r.transfer_route_mt_message_valid && t.data_len > 0 && t.data_len <= sizeof t.data) {
        routed_message(t);
        return;
    }
    if (!r.mt_message_valid) return;
    // Only the location is queued, and pdu stays empty until the thread reads the message. The
    // read waits for an answer from the modem, which would hold up the client's callback if it
    // were done here.
    sms_recv_record record{};
    record.storage_index = r.mt_message.storage_index;
    record.format = r.transfer_route_mt_message_valid ? t.format : 0;
    record.on_ims = r.sms_on_ims_valid ? r.sms_on_ims : 0;
    sms_recv_info_queue_send(&record, sizeof record);
}

}  // namespace sms

namespace {

void delete_from_modem(const sms_recv_record &record) {
    // Deletes from the non-volatile store, the same one the routes store to and the raw read uses,
    // so the index means the same message.
    if (zvz7k_del_sms_request(int32_t(record.storage_index), ZVMI_WMS_STORAGE_NV, ZVMI_WMS_TAG_MT_NOT_READ) != 1)
        SMS_LOG("Delete SMS Failed\n\r");
}

// A stored message that cannot be read as a PDU: counted and deleted.
void discard_unreadable(const sms_recv_record &record) {
    // Counted and logged before the delete request, so the count does not depend on whether the
    // modem accepts it.
    sms::count_undecodable();
    delete_from_modem(record);
}

void response_get_sms_from_buf(sms_recv_record *record) {
    if (record == nullptr) {
        SMS_LOG("response_get_sms_from_buf function parameter is NULL\n\r");
        return;
    }
    lsms_info info{};
    // Fills info from the PDU's header and tells whether the message is a part of a longer one,
    // which decides between the two paths below.
    const int concatenated = sms_type_gsm(&info, record->pdu);
    SMS_LOG("is_lsms : %d\n\r", concatenated);
    SMS_LOG("hdl : %d, id : %d, total : %d, number : %d\n\r", int(info.header_length), int(info.reference),
            int(info.total), int(info.sequence));
    SMS_LOG("pdu : %s\n\r", record->pdu);
    HeapPtr<sms_data> data = heap_calloc<sms_data>();
    if (data == nullptr) {
        SMS_LOG("sms_data calloc failed\n\r");
        return;
    }
    // Three outcomes: decoded is posted, stored_only waits for more parts, and neither of them
    // counts as undecodable.
    bool decoded = false, stored_only = false;
    if (concatenated) {
        // A part that does not decode is not stored.
        if (recv_lsms(&info, record->pdu) == 0) {
            // With a total of 3, the first two parts give counts of 1 and 2 and set stored_only;
            // the third gives 3, and the joined text is decoded.
            const int count = lsms_part_present_count(&info);
            SMS_LOG("sms app cnt is %d\n\r", count);
            if (count >= int(info.total)) {
                decoded = lsms_save_pdu(data.get(), &info, 0) == 1;
                if (!decoded) SMS_LOG("lsms_save_pdu fail\n\r");
            } else {
                stored_only = true;
            }
        }
    } else {
        // The last argument, 0, selects the format that is not CDMA, as in routed_message; stored
        // messages are all decoded this way.
        decoded = sms_save_pdu(data.get(), record->pdu, 0) == 1;
        if (!decoded) SMS_LOG("sms_save_pdu fail\n\r");
    }
    // A message that does not decode is deleted too: kept, it would hold one
    // of the modem's slots for good, and enough of them refuse every later
    // message.
    if (!stored_only && !decoded) sms::count_undecodable();
    // Parts still waiting for others are deleted as well, since recv_lsms has stored them by now
    // and the join reads from there.
    delete_from_modem(*record);
    // Posted from the decoded copy, so it does not matter that the modem's own is already deleted.
    if (decoded) sms::post_message(*data);
}

}  // namespace

extern "C" {

// "00480069" with length 8 gives "Hi". The high byte of a group is dropped, so a character above
// 0xFF loses part of its code: "20AC" becomes the single byte 0xAC.
void ucs2str_to_ascii(const char *text, size_t length, char *output) {
    if (text == nullptr || output == nullptr) {
        SMS_LOG("ucs2str_to_ascii function parameter is NULL\n\r");
        return;
    }
    size_t out = 0;
    // Whole groups of four alone are converted; with length 10 the last two digits are ignored.
    for (size_t i = 0; i + 4 <= length; i += 4) {
        // The group's last two digits are its low byte.
        uint8_t low = 0;
        const char pair[3] = {text[i + 2], text[i + 3], '\0'};
        str2hex(&low, pair, 1);
        output[out++] = char(low);
    }
    output[out] = '\0';
}

void zvz7k_request_get_sms_from_buf(sms_recv_record *record) {
    if (record == nullptr) return;
    // The store has to be the one the message was routed to, as the report's index is valid only
    // there.
    wms_raw_read_req_msg_v01 req{};
    req.message_memory_storage_identification = {uint8_t(ZVMI_WMS_STORAGE_NV), record->storage_index};
    req.message_mode_valid = 1;
    req.message_mode = 1;
    SMS_LOG("storage_index: %d\n\r", int(record->storage_index));
    SMS_LOG("format: %d\n\r", int(req.message_mode));
    HeapPtr<wms_raw_read_resp_msg_v01> resp = heap_calloc<wms_raw_read_resp_msg_v01>();
    if (resp == nullptr) return;
    // Blocks the SMS thread until the answer or the time-out; the response struct is on the heap
    // to spare the thread's stack.
    const int e = zvmi_client_send_msg_sync(g_sms.client, ZVMI_WMS_RAW_READ_REQ, &req, sizeof req, resp.get(),
                                            sizeof *resp, kReadTimeoutMs);
    // A failed read says nothing about the message itself, so it is neither counted as undecodable
    // nor deleted.
    if (e != ZVMI_NO_ERR || resp->resp.result != 0) {
        SMS_LOG("err[%d], wms_raw_read_resp.resp.result[%d], wms_raw_read_resp.resp.error[%d]\n\r", e,
                int(resp->resp.result), int(resp->resp.error));
        return;
    }
    const wms_read_message_v01 &m = resp->raw_message_data;
    if (!resp->raw_message_data_valid || m.data_len == 0) {
        // The read worked but brought no data, so trying again would not help and the slot is
        // freed.
        discard_unreadable(*record);
        return;
    }
    // A message the record cannot hold whole is not decoded cut.
    if (2 * m.data_len > SMS_RECV_PDU_CHARS) {
        // Two characters to an octet: 174 octets give 348 characters and pass, 175 give 350, over
        // the limit of 349.
        SMS_LOG("raw message of %d octets is longer than the record holds\n\r", int(m.data_len));
        discard_unreadable(*record);
        return;
    }
    HeapPtr<char> pdu = hex_text(m.data, m.data_len, "raw_message_data");
    if (pdu == nullptr) return;
    // The length was checked above, so the text fits in the record with its final zero.
    std::snprintf(record->pdu, sizeof record->pdu, "%s", pdu.get());
    response_get_sms_from_buf(record);
}

void zvmi_ind_wms(zvmi_client_type, uint32_t msg_id, const void *buffer, uint32_t length, void *) {
    uint32_t size = 0;
    // Message numbers have 16 bits. A larger value is refused before the cast, which would
    // otherwise turn 0x10001 into 1 and decode with the wrong table.
    const int32_t got = msg_id > 0xFFFF ? ZVMI_IDL_LIB_MESSAGE_ID_NOT_FOUND
                                        : zvmi_idl_get_message_c_struct_len(WMS_V01_SERVICE_OBJECT(),
                                                                            ZVMI_IDL_INDICATION, uint16_t(msg_id), &size);
    if (got != 0) {
        SMS_LOG("message_id: %d: error %d getting message struct len for ZVMI WMS Indication\n\r", int(msg_id),
                int(got));
        return;
    }
    // The size comes from the service's tables for this message number, so the buffer fits the
    // decoded struct and not the encoded bytes, whose length can differ.
    HeapPtr<uint8_t> payload = heap_calloc<uint8_t>(size);
    if (payload == nullptr) {
        SMS_LOG("message_id: %d: calloc msg_payload failed\n\r", int(msg_id));
        return;
    }
    // Decoded with the service's own tables: the same for every client.
    const int e = zvmi_idl_message_decode(WMS_V01_SERVICE_OBJECT(), ZVMI_IDL_INDICATION, uint16_t(msg_id), buffer,
                                          length, payload.get(), size);
    if (e != ZVMI_NO_ERR) {
        SMS_LOG("message_id: %d: error: %d zvmi_client_message_decode failed\n\r", int(msg_id), e);
        return;
    }
    // The cast holds because the buffer was sized and decoded for this very number. The payload is
    // freed on return, so the handler copies what the thread needs into a record of its own.
    if (msg_id == kEventReportInd)
        sms::ind_wms_event_report(*reinterpret_cast<const wms_event_report_ind_msg_v01 *>(payload.get()));
    else if (msg_id != kIgnoredInd)
        SMS_LOG("Got a uncontrolled msg_id: %d\n\r", int(msg_id));
}

}  // extern "C"
