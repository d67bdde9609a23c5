// A test application of the application interface: what its request
// callback was given.
#pragma once

#include <cstdint>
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

}  // namespace lwm2m_test
