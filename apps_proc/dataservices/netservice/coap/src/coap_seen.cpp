// Duplicates of what a server sends: a non-confirmable message is taken
// once per message id and peer within the exchange lifetime, a
// confirmable one once it was answered: its resends get the ACK or RST
// that answered it again, and reach nobody a second time.
#include <cstring>

#include "coap_session.h"
#include "ds_util.h"

namespace {

constexpr int kLogLevel = 2;

bool from(const coap_seen &e, const coap_connection *conn) {
    const uint16_t len = conn != nullptr ? conn->peer_len : 0;
    return e.peer_len == len && (len == 0 || std::memcmp(e.peer, conn->peer, len) == 0);
}

bool alive(const coap_seen &e, uint32_t now) { return e.used != 0 && int32_t(e.until_ms - now) > 0; }

coap_seen *find(coap_session *s, const coap_connection *conn, uint16_t msg_id, uint32_t now) {
    for (coap_seen &e : s->seen)
        if (alive(e, now) && e.msg_id == msg_id && from(e, conn)) return &e;
    return nullptr;
}

void forget(coap_seen &e) {
    coap_mem_free(nullptr, e.reply);
    std::memset(&e, 0, sizeof e);
}

}  // namespace

extern "C" {

int coap_seen_duplicate(coap_session *s, const coap_connection *conn, const zvapi_Coap_Packet_t *m) {
    if (s == nullptr || m == nullptr || (m->type != COAP_TYPE_CON && m->type != COAP_TYPE_NON)) return 0;
    const uint32_t now = coap_now_ms();
    if (coap_seen *e = find(s, conn, m->msg_id, now)) {
        // A CON not answered yet is taken again: its application may have
        // set the first copy aside (a client not ready for its server's
        // request) and waits for the resend.
        if (m->type == COAP_TYPE_CON && e->reply == nullptr) return 0;
        ds_log(kLogLevel, __LINE__, "COAP: duplicate of message %u dropped", unsigned(m->msg_id));
        if (m->type == COAP_TYPE_CON) coap_buffer_send(s, e->reply, e->reply_len, nullptr);
        return 1;
    }
    coap_seen &e = s->seen[s->seen_next];
    s->seen_next = uint8_t((s->seen_next + 1) % COAP_SEEN_MAX);
    forget(e);
    e.used = 1;
    e.msg_id = m->msg_id;
    if (conn != nullptr) {
        e.peer_len = conn->peer_len > sizeof e.peer ? uint16_t(sizeof e.peer) : conn->peer_len;
        std::memcpy(e.peer, conn->peer, e.peer_len);
    }
    const uint32_t lifetime_s = s->exchange_lifetime_s != 0 ? s->exchange_lifetime_s : COAP_DEFAULT_EXCHANGE_LIFETIME;
    e.until_ms = now + lifetime_s * 1000u;
    return 0;
}

void coap_seen_answered(coap_session *s, const coap_connection *conn, uint16_t msg_id, const uint8_t *bytes,
                        uint32_t length) {
    if (s == nullptr || bytes == nullptr || length == 0 || length > 0xFFFF) return;
    coap_seen *e = find(s, conn, msg_id, coap_now_ms());
    if (e == nullptr) return;
    auto *copy = static_cast<uint8_t *>(coap_mem_alloc(nullptr, length));
    if (copy == nullptr) return;   // a duplicate then goes unanswered, never delivered twice
    std::memcpy(copy, bytes, length);
    coap_mem_free(nullptr, e->reply);
    e->reply = copy;
    e->reply_len = uint16_t(length);
}

void coap_seen_clear(coap_session *s) {
    if (s == nullptr) return;
    for (coap_seen &e : s->seen) forget(e);
    s->seen_next = 0;
}

}  // extern "C"
