// The user data of a mobile-terminated SMS-DELIVER and the WAP push with
// the CoAP request a server sends in it. Nothing is read past the bytes
// given.
#include <cstring>

#include "coap_message.h"
#include "lwm2m_core.h"
#include "lwm2m_data.h"
#include "lwm2m_log.h"
#include "lwm2m_sms.h"
#include "lwm2m_uri.h"

namespace {

// Turns a received SMS-DELIVER into a request for the client in two steps. get_sms_payload walks
// the TPDU, keeps the sender's number in g_number for lwm2m_sms_number, and hands back the user
// data. lwm2m_sms_parse_push takes such bytes, user data header first, checks the push type and
// application, and decodes the CoAP POST behind them into a request that lwm2m_sms_request_release
// frees. The number is one shared buffer, so the next message with an acceptable address
// overwrites it.
char g_number[LWM2M_SMS_NUMBER_MAX + 1];

// First octet, digit count, address type, protocol identifier, coding scheme, seven timestamp
// octets and user data length: 1+1+1+1+1+7+1 = 13. An 11-digit number takes 6 octets, so the
// coding scheme is pdu[10], the length pdu[18] and the user data starts at pdu[19].
constexpr size_t kFixedFields = 13;   // octets of the TPDU around the address digits
constexpr uint8_t kPushType = 6;
constexpr uint8_t kLwm2mApplication = 0x9A;
constexpr uint8_t kCoapPost = 2;

uint8_t *copy_out(const uint8_t *from, size_t n) {
    auto *p = static_cast<uint8_t *>(lwm2m_malloc(n));
    if (p != nullptr) std::memcpy(p, from, n);
    return p;
}

// A GSM 7-bit septet read as a hexadecimal digit.
uint8_t hex_value(uint8_t septet) { return uint8_t(septet > '9' ? septet - 7 : septet); }

}  // namespace

extern "C" {

const char *lwm2m_sms_number(void) { return g_number; }

// Returns the octets stored in *payload_out, a buffer from lwm2m_malloc that passes to the caller,
// or -1. A zero smsc_absent means a service centre block comes first and is skipped. g_number may
// already hold the new sender when a later check refuses the message.
int get_sms_payload(const uint8_t *pdu, int length, uint8_t **payload_out, int smsc_absent) {
    if (payload_out != nullptr) *payload_out = nullptr;
    if (pdu == nullptr || length < 1 || payload_out == nullptr) {
        LWM2M_LOG_ERROR("SMS_LOG :ZVMI message buffer is NULL or buffer length is less than zero.");
        return -1;
    }
    size_t n = size_t(length);
    if (smsc_absent == 0) {
        // pdu[0] does not count itself, so a value of 7 skips 8 octets. At least one octet must
        // remain, because the flag test below reads it before n is checked again.
        const size_t smsc = size_t(pdu[0]) + 1;
        if (n <= smsc) {
            LWM2M_LOG_ERROR("SMS_LOG :Received buffer length is not enough.");
            return -1;
        }
        pdu += smsc;
        n -= smsc;
    }
    if ((pdu[0] & 0x40) == 0) {
        LWM2M_LOG_ERROR("SMS_LOG :Message does not have UDH flag set.");
        return -1;
    }
    if (n < 2) {
        LWM2M_LOG_ERROR("SMS_LOG :Buffer length is not enough.");
        return -1;
    }
    const unsigned digits = pdu[1];
    LWM2M_LOG_INFO("SMS_LOG :SMS Number length : %d", int(digits));
    // A number longer than the buffer, or a TPDU too short for its address
    // and fixed fields, is refused before any digit is read.
    if (digits > LWM2M_SMS_NUMBER_MAX) {
        LWM2M_LOG_ERROR("SMS_LOG :Buffer length is not enough.");
        return -1;
    }
    const size_t octets = (digits + 1) / 2;
    if (n < kFixedFields + octets) {
        LWM2M_LOG_ERROR("SMS_LOG :Buffer length is not enough.");
        return -1;
    }
    for (unsigned k = 0; k < digits; ++k) {
        // The low half comes first: octets 0x21 0x43 give "1234".
        const uint8_t o = pdu[3 + k / 2];
        g_number[k] = char('0' + ((k % 2 == 0) ? (o & 0x0F) : (o >> 4)));
    }
    g_number[digits] = '\0';
    LWM2M_LOG_INFO("SMS_LOG :SMS NUMBER : %s", g_number);
    const uint8_t dcs = pdu[4 + octets];
    LWM2M_LOG_INFO("SMS_LOG :Data coding scheme %d", int(dcs));
    // The low four bits choose the path: 0 to 3 is 7-bit, 4 to 7 is 8-bit. The user data length
    // then counts septets for the first and octets for the second.
    if ((dcs & 0x0F) >= 8) {
        LWM2M_LOG_ERROR("SMS_LOG :Data coding scheme other than GSM 7-bit.and 8-bit");
        return -1;
    }
    const size_t udl = pdu[12 + octets];
    if (udl == 0) {
        LWM2M_LOG_ERROR("SMS_LOG :User data length is zero ");
        return -1;
    }
    const uint8_t *ud = pdu + kFixedFields + octets;
    const size_t available = n - kFixedFields - octets;
    if ((dcs & 0x0F) >= 4) {
        if (udl > available) {
            LWM2M_LOG_ERROR("SMS_LOG :Error in PDU decoding.");
            return -1;
        }
        *payload_out = copy_out(ud, udl);
        if (*payload_out == nullptr) {
            LWM2M_LOG_ERROR("SMS_LOG :Failed to allocate memory");
            return -1;
        }
        LWM2M_LOG_INFO("SMS_LOG : User data length is %d", int(udl));
        return int(udl);
    }
    // GSM 7-bit: the septets, then read as hexadecimal digits in pairs.
    if ((udl * 7 + 7) / 8 > available) {
        LWM2M_LOG_ERROR("SMS_LOG :Error in PDU decoding.");
        return -1;
    }
    uint8_t septets[255];
    // Septet i starts at bit 7 * i. With shift 0 or 1 it lies within one octet, and leaving ud[at
    // + 1] alone keeps the last read inside the checked length: eight septets fill 7 octets, and
    // the eighth comes from ud[6] only.
    for (size_t i = 0; i < udl; ++i) {
        const size_t bit = i * 7, at = bit / 8, shift = bit % 8;
        unsigned v = ud[at] >> shift;
        if (shift > 1) v |= unsigned(ud[at + 1]) << (8 - shift);
        septets[i] = uint8_t(v & 0x7F);
    }
    const size_t bytes = udl / 2;
    if (bytes == 0) {
        LWM2M_LOG_ERROR("SMS_LOG :Error in PDU decoding.");
        return -1;
    }
    auto *out = static_cast<uint8_t *>(lwm2m_malloc(bytes));
    if (out == nullptr) {
        LWM2M_LOG_ERROR("SMS_LOG :Failed to allocate memory.");
        return -1;
    }
    // Only the low four bits of hex_value matter: 'A' is 0x41, less 7 is 0x3A, digit A. The cast
    // drops what the shift pushes past eight bits, so "4A" gives 0x4A. An odd last septet is left
    // out.
    for (size_t i = 0; i < bytes; ++i)
        out[i] = uint8_t(hex_value(septets[2 * i]) << 4 | (hex_value(septets[2 * i + 1]) & 0x0F));
    *payload_out = out;
    LWM2M_LOG_INFO("SMS_LOG : User data length is %d", int(bytes));
    return int(bytes);
}

void lwm2m_sms_request_release(lwm2m_sms_request_t *request) {
    if (request == nullptr) return;
    lwm2m_free(request->uri);
    lwm2m_free(request->payload);
    *request = {};
}

// Returns 0 with request->uri set, or -1. The request is overwritten without being freed, so one
// that still holds data has to be released first.
int lwm2m_sms_parse_push(const uint8_t *data, size_t length, lwm2m_sms_request_t *request) {
    if (request == nullptr) return -1;
    *request = {};
    if (data == nullptr || length < 1) {
        LWM2M_LOG_ERROR("LMW2M_LOG: Passed message is not sms-wakeup ");
        return -1;
    }
    const size_t udh = data[0];
    // data[0] does not count itself, so the push type is at 2 + udh and the push header length at
    // 3 + udh; this test makes both readable. With udh 6 and headers 3, the application id is
    // data[12] and CoAP starts at data[13].
    if (length < udh + 4) {
        LWM2M_LOG_ERROR(" Size of CoAP message is not valid or message is NULL ");
        return -1;
    }
    if (data[2 + udh] != kPushType) {
        LWM2M_LOG_ERROR(" Message is not PUSH type ");
        return -1;
    }
    const size_t headers = data[3 + udh];
    if (length <= udh + headers + 4) {
        LWM2M_LOG_ERROR(" Size of CoAP message is not valid or message is NULL ");
        return -1;
    }
    // Only a push for the device-management application is acted on: any
    // other push reaching the port would otherwise reset or reboot the module.
    if (headers == 0 || data[3 + udh + headers] != kLwm2mApplication) {
        LWM2M_LOG_ERROR("Application id URN is not x-wap-application:lwm2m.dm ");
        return -1;
    }
    const uint8_t *coap = data + 4 + udh + headers;
    const size_t coap_len = length - udh - headers - 4;
    zvapi_Coap_Packet_t m{};
    const int rc = coap_message_parse(&m, coap, uint32_t(coap_len), nullptr);
    if (rc != COAP_OK) {
        LWM2M_LOG_ERROR(" CoAP error code  %d ", rc);
        return -1;
    }
    int result = -1;
    if (m.version != 1) {
        LWM2M_LOG_ERROR(" The message have version of %d ", int(m.version));
    } else if (m.code != kCoapPost) {
        if (m.type != COAP_TYPE_CON) LWM2M_LOG_INFO(" The message type recieved is NOT CON MSG TYPE ");
        LWM2M_LOG_ERROR(" The passed message is not of POST type");
    } else {
        if (m.type != COAP_TYPE_CON) LWM2M_LOG_INFO(" The message type recieved is NOT CON MSG TYPE ");
        request->confirmable = m.type == COAP_TYPE_CON;
        request->uri = uri_decode(nullptr, m.uri_path);
        if (request->uri != nullptr) {
            result = 0;
            // The payload is kept just for a URI naming resource 8, and copied because m.payload
            // is freed below. A failed copy still returns 0, with payload null and payload_len 0.
            if (m.payload_len > 0 && m.payload != nullptr && (request->uri->flag & LWM2M_URI_HAS_RESOURCE) &&
                request->uri->resourceId == 8) {
                request->payload = copy_out(m.payload, m.payload_len);
                if (request->payload == nullptr) LWM2M_LOG_ERROR(" Memory allocation failed for SMS payload");
                else request->payload_len = m.payload_len;
            }
        }
    }
    coap_message_free_options(&m, nullptr);
    coap_mem_free(nullptr, m.payload);
    return result;
}

}  // extern "C"
