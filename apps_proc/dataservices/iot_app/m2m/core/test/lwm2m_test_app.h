// A test application of the application interface: what its request
// callback was given.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "zvapi_lwm2m.h"

namespace lwm2m_test {

struct Heard {
    std::vector<zvapi_Net_LWM2M_Server_Request_t> records;
    std::vector<std::vector<uint8_t>> tokens;
};

// The request callback; the user value is the application's Heard.
inline int32_t hear(zvapi_Net_LWM2M_App_Handle_t, zvapi_Net_LWM2M_Server_Request_t *r, void *user) {
    auto *h = static_cast<Heard *>(user);
    h->records.push_back(*r);
    h->tokens.emplace_back(r->token, r->token + r->token_len);
    return 0;
}

// A confirmable 2.05 to the server that sent a request, from its record.
inline zvapi_Net_LWM2M_App_Message_t answer_to(const zvapi_Net_LWM2M_Server_Request_t &r, uint8_t type) {
    zvapi_Net_LWM2M_App_Message_t m{};
    m.msg_type = type;
    m.obj_mask = r.obj_mask;
    m.object_ID = r.object_ID;
    m.instance_ID = r.instance_ID;
    m.resource_ID = r.resource_ID;
    m.status_code = 69;
    m.confirmable = 1;
    m.token_len = r.token_len;
    std::memcpy(m.token, r.token, r.token_len);
    return m;
}

}  // namespace lwm2m_test
