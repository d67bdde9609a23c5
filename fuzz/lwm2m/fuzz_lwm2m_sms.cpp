// Any bytes as a mobile-terminated PDU (with or without the service-centre
// address, chosen by the first byte): the user data and the WAP push with
// its CoAP request are read or refused, and every byte taken is given back.
#include <cstdint>
#include <cstdlib>

#include "lwm2m_data.h"
#include "lwm2m_sms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1 || size > 300) return 0;
    uint8_t *payload = nullptr;
    const int n = get_sms_payload(data + 1, int(size - 1), &payload, data[0] & 1);
    if (n < 0) {
        if (payload != nullptr) __builtin_trap();
        return 0;
    }
    lwm2m_sms_request_t request{};
    if (lwm2m_sms_parse_push(payload, size_t(n), &request) != 0 && request.uri != nullptr) __builtin_trap();
    lwm2m_sms_request_release(&request);
    // The push parser alone, on the raw bytes.
    if (lwm2m_sms_parse_push(data, size, &request) == 0) lwm2m_sms_request_release(&request);
    lwm2m_free(payload);
    return 0;
}
