// Shared insides of the CoAP message calls.
#pragma once

#include <cstdint>

#include "coap_message.h"
#include "coap_session.h"

namespace coap_impl {

inline void mark(zvapi_Coap_Packet_t &m, uint16_t n) {
    if (n < 64) m.option_map[n / 8] |= uint8_t(1u << (n % 8));
}
inline bool marked(const zvapi_Coap_Packet_t &m, uint16_t n) {
    return n < 64 && (m.option_map[n / 8] >> (n % 8)) & 1u;
}

// The options the record has a field for; every other number is unknown.
bool known_option(uint16_t n);
// The three element lists by number, null for any other.
coap_multi_option **element_list(zvapi_Coap_Packet_t &m, uint16_t n);
const coap_multi_option *element_list(const zvapi_Coap_Packet_t &m, uint16_t n);

// Appends a copied element; false when memory runs out.
bool append_element(coap_multi_option **list, const uint8_t *value, uint8_t len, TX_BYTE_POOL *pool);
void free_elements(coap_multi_option **list, TX_BYTE_POOL *pool);

void set_error(const char *text);

// The session mutex held for a scope, with its trace lines (which
// zvrt::MutexGuard would not write).
class SessionGuard {
public:
    explicit SessionGuard(coap_session *s) : m_(s->mutex) { coap_session_lock(m_); }
    ~SessionGuard() { coap_session_unlock(m_); }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;

private:
    zvrt_mutex *m_;
};

}  // namespace coap_impl
