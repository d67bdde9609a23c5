// CoAP transactions: a confirmable message serialised once, sent, resent
// with doubling waits until acknowledged, matched to its response by
// message id and token, and completed through its sender's callback.
#include <cstring>

#include "coap_session.h"
#include "ds_util.h"
#include "memheap.h"

namespace {

constexpr int kLogLevel = 2;

// The signed difference keeps the comparison right when the millisecond counter wraps: with at
// 0xFFFFFFF0 and now 0x10 the difference is 32, so the time is due. This holds while the two times
// lie less than 2^31 ms apart.
bool due(uint32_t at, uint32_t now) { return int32_t(now - at) >= 0; }

// Comparing the lengths first keeps memcmp within the bytes both tokens have; two empty tokens
// count as equal.
bool same_token(const zvapi_Coap_Packet_t &a, const zvapi_Coap_Packet_t &b) {
    return a.token_len == b.token_len && std::memcmp(a.token, b.token, a.token_len) == 0;
}

// Sorted by message id, a new one after those of an equal id: the id-sorted
// list's coap_list_insert.
void list_insert(coap_session *s, coap_transaction *t) {
    // The cursor points at the link to rewrite and not at a node, so an empty list and a new head
    // need no case of their own.
    coap_transaction **at = &s->transactions;
    while (*at != nullptr && (*at)->mID <= t->mID) at = &(*at)->next;
    t->next = *at;
    *at = t;
}

// The list's coap_list_remove.
bool list_unlink(coap_session *s, coap_transaction *t) {
    for (coap_transaction **at = &s->transactions; *at != nullptr; at = &(*at)->next) {
        if (*at == t) {
            *at = t->next;
            t->next = nullptr;
            return true;
        }
    }
    // False tells transaction_remove that the node was not listed, so the count must stay as it
    // is.
    return false;
}

// The completion record goes to the callback and is freed after it.
void complete(coap_session *s, coap_transaction *t, zvapi_Coap_Packet_t *response) {
    if (t->callback == nullptr) return;
    auto *r = static_cast<coap_transaction_result *>(coap_mem_alloc(s->pool, sizeof(coap_transaction_result)));
    if (r == nullptr) return;
    std::memset(r, 0, sizeof *r);
    r->msg_id = t->mID;
    // This is the pointer the sender passed in, not a copy, and the callback receives it back
    // here.
    r->message = t->message;
    r->user_data = t->userData;
    r->ack_received = t->ackReceived;
    r->response_timeout = t->responseTimeout;
    r->retrans_counter = t->retransCounter;
    r->retrans_time = t->retransTime;
    t->callback(s->handle, r, response);
    coap_mem_free(s->pool, r);
}


}  // namespace

extern "C" {

// Wraps the sender's message in a listed transaction, putting a token into the message first if
// one is asked for. The message is held by pointer, so it must outlive the transaction. A null
// return means that nothing was listed.
coap_transaction *transaction_new(const coap_transaction_params *p) {
    if (p == nullptr || p->session == nullptr || p->message == nullptr) return nullptr;
    coap_session *s = p->session;
    // Taken without a pool, unlike the buffer and the completion record, so transaction_free has
    // to release it without one too.
    auto *t = static_cast<coap_transaction *>(coap_mem_alloc(nullptr, sizeof(coap_transaction)));
    if (t == nullptr) return nullptr;
    // Zero is meaningful here: retransCounter 0 marks the first send, a null buffer makes
    // transaction_send serialise, and callback and peer stay null until the caller sets them.
    std::memset(t, 0, sizeof *t);
    t->mID = p->message->msg_id;
    t->message = p->message;
    // A token length of 0 leaves whatever token the message already has.
    if (p->token_len > 0) {
        uint8_t token[COAP_MAX_TOKEN_LEN] = {};
        const uint8_t len = p->token_len > COAP_MAX_TOKEN_LEN ? COAP_MAX_TOKEN_LEN : p->token_len;
        if (p->token != nullptr) {
            std::memcpy(token, p->token, len);
        } else {
            // Message id and the time in seconds; bytes 7 and 8 repeat the
            // id so that a long token stays distinct per message.
            const uint32_t secs = coap_now_ms() / 1000u;
            // For id 0x1234 at 0x0A0B seconds, a length of 4 gives the bytes 34 12 0B 0A.
            const uint8_t seq[8] = {uint8_t(t->mID), uint8_t(t->mID >> 8), uint8_t(secs), uint8_t(secs >> 8),
                                    uint8_t(secs >> 16), uint8_t(secs >> 24), uint8_t(t->mID), uint8_t(t->mID >> 8)};
            std::memcpy(token, seq, len);
        }
        coap_set_token(p->message, token, len);
    }
    ds_log(kLogLevel, __LINE__, "Exiting on success");
    coap_session_lock(s->mutex);
    list_insert(s, t);
    ++s->transaction_count;
    coap_session_unlock(s->mutex);
    return t;
}

// Releases the serialised bytes and the node but not the message, which stays with the sender.
void transaction_free(coap_transaction *t, TX_BYTE_POOL *pool) {
    if (t == nullptr) return;
    coap_mem_free(pool, t->buffer);
    coap_mem_free(nullptr, t);
}

void transaction_remove(coap_session *s, coap_transaction *t) {
    if (s == nullptr || t == nullptr) return;
    ds_log(kLogLevel, __LINE__, "Entering");
    // The count drops only for a node that was really on the list, but the node is freed either
    // way, so the pointer is dead after this call.
    if (list_unlink(s, t) && s->transaction_count > 0) --s->transaction_count;
    transaction_free(t, s->pool);
}

// Performs one step of a transaction: the first send, a resend, or the end of it. On 0 the
// transaction is still listed; after -1 or COAP_STATUS_SEND_FLUSHED it has been freed and must not
// be touched.
int transaction_send(coap_session *s, coap_transaction *t) {
    if (s == nullptr || t == nullptr) return COAP_SEND_FAILED;
    if (t->buffer == nullptr) {
        const uint32_t bound = coap_message_length_bound(t->message);
        t->buffer = static_cast<uint8_t *>(coap_mem_alloc(s->pool, bound == 0 ? 1 : bound));
        // With a pool, a shortage keeps the transaction listed without a buffer, so a later call
        // serialises afresh; without one, it is removed below.
        if (t->buffer == nullptr && s->pool != nullptr) {
            ds_log(kLogLevel, __LINE__, "COAP:Failed to Allocate User Space memory");
            return COAP_STATUS_NO_MEMORY;
        }
        const int32_t n = t->buffer != nullptr ? coap_serialize_message(t->message, t->buffer) : 0;
        // The message outlives the buffer, which goes with the transaction, so it is left holding
        // no raw pointer.
        t->message->raw = nullptr;
        if (t->buffer == nullptr || n <= 0 || n > 0xFFFF) {
            transaction_remove(s, t);
            return COAP_SEND_FAILED;
        }
        t->bufferLength = uint16_t(n);
    }
    bool expired = false;
    if (t->ackReceived == 0) {
        const uint32_t now = coap_now_ms();
        uint32_t wait;
        const bool first = t->retransCounter == 0;
        if (first) {
            t->retransCounter = 1;
            wait = s->ack_timeout_s * 1000u;
        } else {
            wait = (s->ack_timeout_s << (t->retransCounter - 1)) * 1000u;
        }
        // The counter is already 1 at the first send, hence the + 1. With a 2 s timeout and 4
        // retransmissions, sends go out at 0, 2, 6, 14 and 30 s; at 62 s the counter is 6, above
        // 5, and the transaction expires.
        if (uint32_t(t->retransCounter) > s->max_retransmissions + 1) {
            expired = true;
        } else {
            const int rc = coap_buffer_send(s, t->buffer, t->bufferLength, t);
            // The flush frees this transaction with the others, so the distinct status tells
            // transaction_step to stop walking the list.
            if (rc == COAP_SEND_FAILED || rc == COAP_SEND_RESUMPTION_FAILED) {
                // The send that failed reports it to its caller.
                transaction_flush(s, 0);
                return COAP_STATUS_SEND_FLUSHED;
            }
            if (rc != 0) return COAP_SEND_FAILED;
            // Resends count from the previous deadline and not from now, so a late step does not
            // stretch the schedule.
            t->retransTime = first ? now + wait : t->retransTime + wait;
            ++t->retransCounter;
        }
    }
    // An acknowledged transaction comes here when its wait for the response has run out, an
    // unacknowledged one when its resends are used up. Both end with a null response, and the
    // callback runs first because it needs the node's fields.
    if (t->ackReceived != 0 || expired) {
        ds_log(kLogLevel, __LINE__, "Transaction Handle Response transaction address %p and userdata %p ",
               static_cast<void *>(t), t->userData);
        complete(s, t, nullptr);
        transaction_remove(s, t);
        return -1;
    }
    return 0;
}

// Also known as transaction_handle_response.
int transaction_handleResponse(coap_session *s, coap_connection *peer, zvapi_Coap_Packet_t *m,
                               zvapi_Coap_Packet_t *ack, int *consumed) {
    if (consumed != nullptr) *consumed = 0;
    if (s == nullptr || m == nullptr) return 0;
    for (coap_transaction *t = s->transactions; t != nullptr;) {
        coap_transaction *next = t->next;
        if (t->peer != peer) {
            t = next;
            continue;
        }
        bool reset = false;
        // An ACK or reset is tied to its request by message id; a reset also ends the exchange,
        // whatever the tokens say.
        if (t->ackReceived == 0 && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST) && m->msg_id == t->mID) {
            t->ackReceived = 1;
            reset = m->type == COAP_TYPE_RST;
        }
        const bool both_tokens = t->message->token_len > 0 && m->token_len > 0;
        // When both sides carry a token, the tokens decide, so a response sent later under its own
        // message id still finds its request.
        const bool finished = reset || (both_tokens ? same_token(*t->message, *m) : t->ackReceived != 0);
        if (finished) {
            // A confirmable response must itself be acknowledged, under its own message id and not
            // the request's; the caller supplies the storage for that ACK.
            if (!reset && m->type == COAP_TYPE_CON && ack != nullptr) {
                coap_message_init(ack, COAP_TYPE_ACK, 0, m->msg_id);
                coap_send_message(s, ack, peer, nullptr);
            }
            // 129 is 4 * 32 + 1, CoAP's 4.01. With a limit of 4, a counter of 2 or 3 earns another
            // send, while at 4 the answer goes to the callback.
            if (!reset && m->code == 129 && t->retransCounter < s->max_retransmissions) {
                // Unauthorised: the request goes again at the next step.
                t->ackReceived = 0;
                t->retransTime += s->ack_timeout_s * 1000u;
                return 1;
            }
            complete(s, t, m);
            // The callback field is read before transaction_remove frees the node.
            if (consumed != nullptr && t->callback != nullptr) *consumed = 1;
            transaction_remove(s, t);
            return 1;
        }
        if (t->ackReceived != 0 && m->type == COAP_TYPE_ACK && m->msg_id == t->mID) {
            // An empty ACK announcing a separate response.
            const uint32_t wait = t->responseTimeout != 0 ? t->responseTimeout
                                                          : t->retransCounter * s->ack_timeout_s * 1000u;
            t->retransTime = coap_now_ms() + wait;
            return 1;
        }
        t = next;
    }
    return 0;
}

// Sends what is due and lowers next_wakeup to the nearest remaining deadline. The value is read as
// well as written, so the caller must set it to its longest acceptable wait beforehand.
void transaction_step(coap_session *s, uint32_t now, uint32_t *next_wakeup) {
    if (s == nullptr) return;
    uint32_t dummy = 0;
    if (next_wakeup == nullptr) next_wakeup = &dummy;
    if (s->transactions == nullptr) {
        *next_wakeup = 2000;
        return;
    }
    for (coap_transaction *t = s->transactions; t != nullptr;) {
        // Saved first because transaction_send may free the current node.
        coap_transaction *next = t->next;
        if (due(t->retransTime, now)) {
            const int rc = transaction_send(s, t);
            if (rc != 0) *next_wakeup = 1000;
            if (rc == COAP_STATUS_SEND_FLUSHED) return;   // next went with the others
        } else {
            // The deadline lies ahead here, so the subtraction gives the milliseconds left: 5000
            // against 3800 leaves 1200.
            const uint32_t left = t->retransTime - now;
            if (left < *next_wakeup) *next_wakeup = left;
        }
        t = next;
    }
}

void Callback_Invoke_If_Send_Failure(coap_session *s) {
    if (s == nullptr) return;
    ds_log(kLogLevel, __LINE__, "COAP: Callback_Invoke_If_Send_Failure : Calling callbacks before flushing the packets");
    // The nodes stay listed, and the link is read after the callback returns, so a callback must
    // not remove its own transaction.
    for (coap_transaction *t = s->transactions; t != nullptr; t = t->next) complete(s, t, nullptr);
}

// Frees every node of the session's list (coap_list_free).
void transaction_flush(coap_session *s, int notify) {
    if (s == nullptr) return;
    // Callbacks come before the removals because they are fed from nodes the loop below frees.
    if (notify) Callback_Invoke_If_Send_Failure(s);
    while (s->transactions != nullptr) transaction_remove(s, s->transactions);
}

int Callback_Invoke_If_Coap_Event(coap_session *s, int32_t event) {
    if (s == nullptr) {
        ds_log(kLogLevel, __LINE__, "context or coap_pkt is NULL");
        return -1;
    }
    if (s->event_cb == nullptr) {
        ds_log(kLogLevel, __LINE__, "%s: %s", "Callback_Invoke_If_Coap_Event", "Event callback not set");
        return -1;
    }
    s->event_cb(s->handle, 0, event, s->user_data);
    return 0;
}

}  // extern "C"
