// Helpers of the CoAP tests against libcoap's server on the host: what a
// host program prints, the server's index text as libcoap's own client
// gets it, a CON's completion as the tests read it, and the session
// settings the LwM2M client uses.
#pragma once

#include <stdio.h>

#include <cstdint>
#include <string>

#include "coap_session.h"
#include "zvapi_coap.h"

namespace coap_host {

// What a host program printed.
inline std::string output_of(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// The server's index text as libcoap's own client gets it (the text a
// session must get), without the line end the client adds; empty on failure.
inline std::string index_text(uint16_t port) {
    std::string text = output_of("coap-client-notls -m get coap://127.0.0.1:" + std::to_string(port) + "/");
    if (!text.empty()) text.pop_back();
    return text;
}

struct Result {
    bool done = false;
    int code = -1;
    std::string payload;
};
inline Result *g_result;

// A response callback filling *g_result.
inline void on_complete(zvapi_Coap_Session_Hdl_t, coap_transaction_result *, zvapi_Coap_Packet_t *response) {
    g_result->done = true;
    if (response != nullptr) {
        g_result->code = response->code;
        g_result->payload.assign(reinterpret_cast<const char *>(response->payload), response->payload_len);
    }
    coap_message_free(response, nullptr);
}

inline zvapi_Coap_Session_Info_t lwm2m_settings() {
    zvapi_Coap_Session_Info_t si{};
    si.max_retransmissions = 4;
    si.ack_timeout_s = 2;
    si.ack_random_factor = 1.5;
    si.max_latency_s = 100;
    return si;
}

}  // namespace coap_host
