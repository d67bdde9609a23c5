// CoAP sessions and the "coap" task: the session list, the task that
// waits on every connected session's socket, the dispatch of received
// datagrams and the sending of single messages.
#include <cstring>

#include "coap_internal.h"
#include "coap_session.h"
#include "ds_util.h"
#include "memheap.h"
#include "net_port.h"
#include "net_ssl.h"
#include "rcinit.h"
#include "zvapi_coap.h"
#include "socket.h"
#include "zvrt_guard.h"

namespace {

using coap_impl::SessionGuard;
// Runs CoAP sessions on one task: it steps each usable session's transactions, waits on their
// sockets and turns received datagrams into transaction results or application requests. A
// datagram is peeked, read, parsed and checked for duplicates before it is matched to a
// transaction; without a match it may go to the session's request callback. Sessions sit on a list
// shared between the task and its callers and guarded by the list mutex, which is taken before a
// session's own guard. coap_init comes before the task loop, and whoever connects a session must
// wake the task, since it blocks without limit while no socket is open.
constexpr int kLogLevel = 2;

struct TaskState {
    // Guards the session list. Code that needs both takes this one first and the SessionGuard
    // second; the reverse order could deadlock against the task.
    zvrt::LazyMutex list_mutex;
    coap_session *sessions;     // newest first
    zvrt_signal wake;
    bool wake_ready;
    zvrt_thread thread;
    // Set from outside the task and read at the top of each loop pass.
    volatile bool stop;
    bool random_failed;   // the last creation found no handle
    // One receive buffer for all sessions, which works because the task handles one datagram at a
    // time. Its contents last only until the next receive.
    uint8_t rx[COAP_RX_BUFFER_SIZE];
};
TaskState g;

// Callers may reach the signal before the task has run. The interrupt lock joins the test and the
// initialisation into one step, so two first callers cannot both initialise it.
void wake_signal_ready() {
    zvrt::IntLock lock;
    if (!g.wake_ready) {
        zvrt_signal_init_default(&g.wake);
        g.wake_ready = true;
    }
}

// The caller must hold the list mutex, as coap_session_create does.
bool handle_in_use(uint32_t h) {
    for (coap_session *s = g.sessions; s != nullptr; s = s->next)
        if (s->handle == h) return true;
    return false;
}

// Codes pack the class in the upper three bits and the detail in the lower five: 65 is 2.01 and
// 165 is 5.05.
bool is_response_code(uint8_t code) { return code >= 65 && code <= 165; }

bool fatal_socket_error(int32_t e) {
    return e == SOE_CONNABORTED || e == SOE_CONNREFUSED || e == SOE_CONNRESET || e == SOE_PIPE || e == SOE_NOTSOCK;
}

// The record is zeroed so that coap_message_free can be called on it even if nothing was parsed
// into it.
zvapi_Coap_Packet_t *new_message(TX_BYTE_POOL *pool) {
    auto *m = static_cast<zvapi_Coap_Packet_t *>(coap_mem_alloc(pool, sizeof(zvapi_Coap_Packet_t)));
    if (m != nullptr) std::memset(m, 0, sizeof *m);
    return m;
}

// Answers a datagram that did not parse with an ACK carrying the failure.
void answer_parse_failure(coap_session *s, zvapi_Coap_Packet_t *m, int code, uint16_t msg_id,
                          coap_connection *conn) {
    coap_message_free_options(m, s->pool);
    // 192 would be class 6, beyond the CoAP error classes, so such internal results are reported
    // as 160, which is 5.00.
    if (code >= 192) code = 160;
    coap_message_init(m, COAP_TYPE_ACK, uint8_t(code), msg_id);
    const char *text = coap_error_text;
    coap_set_payload(m, reinterpret_cast<const uint8_t *>(text), uint16_t(std::strlen(text)));
    coap_send_message(s, m, conn, nullptr);
    // The caller passes this record to coap_message_free, which would otherwise try to release the
    // payload pointer set above.
    m->payload = nullptr;
}

// One ready session's datagram: false ends this pass's scan.
bool receive_one(coap_session *s, zv_fd_set *set) {
    // A resumed session sits out one pass. Nothing is read, so a waiting datagram is still there
    // for the next select.
    if (s->resumed != 0) {
        s->resumed = 0;
        return true;
    }
    const int32_t err = zvapi_errno(s->fd);
    if (fatal_socket_error(err)) {
        if (Callback_Invoke_If_Coap_Event(s, COAP_EVENT_SOCKET_FAILED) == 0)
            ds_log(kLogLevel, __LINE__, "Callback_Invoke_If_Coap_Event returned success");
        zvapi_fd_clr(s->fd, set);
        // The task loop skips invalid sessions, so a dead socket is not reported again and again.
        // coap_close_connection resets the mark.
        s->invalid = 1;
        return true;
    }
    uint8_t from[36];
    int32_t from_len = sizeof from;
    std::memset(g.rx, 0, sizeof g.rx);
    // Peeking leaves the datagram queued, so each path that drops it must still read it or select
    // would keep reporting it. The call must not wait, because the task holds the list mutex here.
    const int32_t peeked = zvapi_recv_from(s->fd, g.rx, sizeof g.rx, SO_MSG_PEEK | SO_MSG_DONTWAIT, from, &from_len);
    if (peeked < 0) {
        // Nothing to read is no failure: the session stays valid and the scan goes on.
        if (zvapi_errno(s->fd) == SOE_WOULDBLOCK) return true;
        ds_log(kLogLevel, __LINE__, "There seems to be an error : %d on the socket; Marking it as invalid",
               int(zvapi_errno(s->fd)));
        s->invalid = 1;
        return true;
    }
    if (peeked == 0) {
        ds_log(kLogLevel, __LINE__, "Recvd a Zero length UDP packet dropping it!!");
        from_len = sizeof from;
        zvapi_recv_from(s->fd, g.rx, sizeof g.rx, SO_MSG_DONTWAIT, from, &from_len);
        return true;
    }
    // Without a connection the datagram is read and discarded. Ending the scan loses nothing for
    // the sessions after this one, as their datagrams stay queued for the next pass.
    if (s->conn == nullptr) {
        from_len = sizeof from;
        zvapi_recv_from(s->fd, g.rx, sizeof g.rx, SO_MSG_DONTWAIT, from, &from_len);
        ds_log(kLogLevel, __LINE__, "COAP: not able to find the connection");
        return false;
    }
    // The earlier peek may have changed from_len, so the buffer's full size is set again.
    from_len = sizeof from;
    const int32_t n = zvapi_recv_from(s->fd, g.rx, sizeof g.rx, SO_MSG_DONTWAIT, from, &from_len);
    if (n <= 0) return true;
    s->conn->last_packet_s = coap_now_ms() / 1000u;
    ds_log(kLogLevel, __LINE__, "COAP:UPdated last packet time");
    // Held through parsing, matching and any application callback, so other users of the guard
    // cannot change the session meanwhile.
    SessionGuard guard(s);
    coap_handle_packet(s, g.rx, uint32_t(n), s->conn);
    return true;
}

}  // namespace

extern "C" {

void coap_session_lock(zvrt_mutex *m) {
    if (m == nullptr) return;
    zvrt_mutex_lock(m);
    ds_log(1, __LINE__, "tid[%u]CoAP LOCK MUTEX %p prio[%d]", unsigned(uintptr_t(zvrt_thread_get_id())),
           static_cast<void *>(m), int(zvrt_thread_get_priority(zvrt_thread_get_id())));
}

void coap_session_unlock(zvrt_mutex *m) {
    if (m == nullptr) return;
    // Logged before the release, as coap_session_lock logs after taking it, so both lines are
    // written while the mutex is held.
    ds_log(1, __LINE__, "tid[%u]CoAP UNLOCK MUTEX %p prio[%d]", unsigned(uintptr_t(zvrt_thread_get_id())),
           static_cast<void *>(m), int(zvrt_thread_get_priority(zvrt_thread_get_id())));
    zvrt_mutex_unlock(m);
}

// Frees options, payload and record, in that order because the first two are reached through the
// record. All must come from the same pool; a payload that is not the record's own has to be
// cleared beforehand.
void coap_message_free(zvapi_Coap_Packet_t *m, TX_BYTE_POOL *pool) {
    if (m == nullptr) return;
    coap_message_free_options(m, pool);
    coap_mem_free(pool, m->payload);
    coap_mem_free(pool, m);
}

uint32_t coap_exchange_lifetime(const coap_session *s) {
    if (s == nullptr) return COAP_DEFAULT_EXCHANGE_LIFETIME;
    const double power = s->max_retransmissions >= 32 ? 0.0 : double(1ull << s->max_retransmissions);
    // This is the EXCHANGE_LIFETIME formula of CoAP, with the ACK timeout standing for the
    // processing delay. With 4 retransmissions, a timeout of 2, a factor of 1.5 and a latency of
    // 100 it gives 2 * 15 * 1.5 + 200 + 2 = 247 seconds.
    const double v = double(s->ack_timeout_s) * (power - 1.0) * s->ack_random_factor + 2.0 * s->max_latency_s +
                     s->ack_timeout_s;
    // Converting a negative double to unsigned is undefined, so such results become 0. The
    // duplicate check replaces a lifetime of 0 with the default.
    return v <= 0 ? 0u : uint32_t(v);
}

// Returns a listed session without a socket, or null with everything allocated so far released.
// After a null, coap_session_last_failure_was_random tells whether the random source or the search
// for a free handle was the cause.
coap_session *coap_session_create(const zvapi_Coap_Session_Info_t *info) {
    if (info == nullptr) return nullptr;
    auto *s = static_cast<coap_session *>(coap_mem_alloc(nullptr, sizeof(coap_session)));
    if (s == nullptr) return nullptr;
    std::memset(s, 0, sizeof *s);
    // 0 counts as an open descriptor in this file, so the zeroed field must be set to -1 to mean
    // no socket.
    s->fd = -1;
    s->request_cb = info->request_cb;
    s->user_data = info->user_data;
    s->max_retransmissions = info->max_retransmissions;
    s->ack_timeout_s = info->ack_timeout_s;
    s->ack_random_factor = info->ack_random_factor;
    s->max_latency_s = info->max_latency_s;
    s->exchange_lifetime_s = coap_exchange_lifetime(s);
    ds_log(kLogLevel, __LINE__, "##############COAP REGISTER CLIENT ex value %lu",
           static_cast<unsigned long>(s->exchange_lifetime_s));
    {
        zvrt::MutexGuard list(g.list_mutex.get());
        uint32_t h = 0;
        uint32_t tries = 0;
        g.random_failed = false;
        do {
            // A failed draw gives up at once. A handle that is 0 or taken is drawn again, until
            // the number of draws exceeds NET_RANDOM_UNIQUE_TRIES.
            if (ssl_tz_prng_get_u32_checked(&h) != 0 || ++tries > NET_RANDOM_UNIQUE_TRIES) {
                g.random_failed = true;
                coap_mem_free(nullptr, s);
                return nullptr;
            }
        } while (h == 0 || handle_in_use(h));
        s->handle = h;
        // Message ids start at a random point, so that a new session's
        // first ids are not taken by a server for those of an earlier one.
        uint32_t first = 0;
        if (ssl_tz_prng_get_u32_checked(&first) != 0) {
            g.random_failed = true;
            coap_mem_free(nullptr, s);
            return nullptr;
        }
        // Only the low 16 bits are kept: 0x12345678 starts the ids at 0x5678.
        s->next_msg_id = uint16_t(first);
    }
    s->mutex = static_cast<zvrt_mutex *>(coap_mem_alloc(nullptr, sizeof(zvrt_mutex)));
    if (s->mutex == nullptr || zvrt_mutex_init(s->mutex) != 0) {
        // coap_mem_free ignores null, so this path serves both a failed allocation and a failed
        // initialisation.
        coap_mem_free(nullptr, s->mutex);
        coap_mem_free(nullptr, s);
        return nullptr;
    }
    // Linking comes last, so the task cannot meet a session whose mutex is not ready, and the
    // failure paths above need no unlinking.
    zvrt::MutexGuard list(g.list_mutex.get());
    s->next = g.sessions;
    g.sessions = s;
    return s;
}

// The mutex covers the search only. The returned pointer is good until coap_close frees that
// session, so the caller must keep the two apart.
coap_session *coap_session_lookup(zvapi_Coap_Session_Hdl_t handle) {
    zvrt::MutexGuard list(g.list_mutex.get());
    for (coap_session *s = g.sessions; s != nullptr; s = s->next)
        if (s->handle == handle) return s;
    return nullptr;
}

int coap_session_last_failure_was_random(void) { return g.random_failed ? 1 : 0; }

// Returns the current id and then advances it, wrapping from 65535 to 0. A null session also gives
// 0, which is a valid id too.
uint16_t coap_session_next_msg_id(coap_session *s) { return s == nullptr ? 0 : s->next_msg_id++; }

// Shuts down TLS and closes the socket but frees neither conn nor s. A nonzero keep_tls_object
// leaves the session's TLS object in place for later use.
void coap_close_connection(coap_connection *conn, coap_session *s, int keep_tls_object) {
    if (s == nullptr) {
        ds_log(kLogLevel, __LINE__, "coap: CoAP APP data NULL");
        return;
    }
    // The close-notify goes out before the socket closes.
    if (conn != nullptr && conn->tls_con != 0) {
        net_ssl::SSL_shutdown(conn->tls_con);
        conn->tls_con = 0;
    }
    if (!keep_tls_object && s->tls_object != 0) {
        net_ssl::SSL_obj_free(s->tls_object);
        s->tls_object = 0;
    }
    if (s->fd >= 0) zvapi_socketclose(s->fd);
    // With the descriptor at -1 a second call does not close it again, and the task loop leaves
    // the session out.
    s->fd = -1;
    s->invalid = 0;
    ds_log(kLogLevel, __LINE__, "coap: Marked the socket as Invalid ");
}

void coap_close(coap_session *s) {
    if (s == nullptr) return;
    // The task holds this mutex whenever it works on listed sessions, so waiting for it here means
    // the task is not using the session being closed.
    zvrt::MutexGuard list(g.list_mutex.get());
    {
        SessionGuard guard(s);
        transaction_flush(s, 1);
        coap_block1_free(&s->block1);
        coap_seen_clear(s);
        // Walking the links rather than the nodes lets the first session be removed like the
        // others.
        for (coap_session **at = &g.sessions; *at != nullptr; at = &(*at)->next) {
            if (*at == s) {
                *at = s->next;
                break;
            }
        }
        // The connection is shut down before it is freed, because the TLS shutdown still reads it.
        coap_close_connection(s->conn, s, 0);
        connection_free(s->conn);
        coap_session_forget_config(s);
        s->conn = nullptr;
    }
    // The guard's block has ended by now, so the mutex is no longer held through it when it is
    // destroyed. The session goes last because it holds the mutex pointer.
    zvrt_mutex_destroy(s->mutex);
    coap_mem_free(nullptr, s->mutex);
    coap_mem_free(nullptr, s);
}

// Serializes the message into a temporary buffer and sends it on the session. The caller keeps
// ownership of the message.
int coap_send_message(coap_session *s, zvapi_Coap_Packet_t *m, coap_connection *conn, uint16_t *msg_id_out) {
    (void)conn;
    if (s == nullptr || m == nullptr) return COAP_SEND_FAILED;
    const uint32_t bound = coap_message_length_bound(m);
    auto *buf = static_cast<uint8_t *>(coap_mem_alloc(s->pool, bound == 0 ? 1 : bound));
    if (buf == nullptr) {
        if (s->pool != nullptr) ds_log(kLogLevel, __LINE__, "COAP:Failed to Allocate User Space memory");
        return COAP_SEND_FAILED;
    }
    // Set before serializing, so the caller has the id even when the send then fails, though not
    // when the buffer could not be allocated.
    if (msg_id_out != nullptr) *msg_id_out = m->msg_id;
    const int32_t n = coap_serialize_message(m, buf);
    ds_log(kLogLevel, __LINE__, "coap_serialize_message() returned %d", int(n));
    const int rc = n > 0 ? coap_buffer_send(s, buf, uint32_t(n), nullptr) : COAP_SEND_FAILED;
    // what answered a message received answers its duplicates too
    if (rc == 0 && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST))
        coap_seen_answered(s, s->conn, m->msg_id, buf, uint32_t(n));
    // coap_seen_answered keeps its own copy of the bytes, so the buffer can go whether or not they
    // were recorded.
    coap_mem_free(s->pool, buf);
    m->raw = nullptr;
    return rc;
}

// Tries three rules on each transaction of the same connection: message id, token, then an
// acknowledged transaction where a token is missing. The first transaction in list order that fits
// any rule wins.
coap_transaction *transaction_find(coap_session *s, const coap_connection *conn, const zvapi_Coap_Packet_t *m) {
    if (s == nullptr || m == nullptr) return nullptr;
    for (coap_transaction *t = s->transactions; t != nullptr; t = t->next) {
        if (t->peer != conn) continue;
        // An ACK or RST repeats the id of the message it answers. Once the transaction is
        // acknowledged, the id no longer counts.
        if (t->ackReceived == 0 && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST) && m->msg_id == t->mID)
            return t;
        const bool both = t->message->token_len > 0 && m->token_len > 0;
        // A separate response has a message id of its own, so the token ties it to the request.
        // When both sides have tokens that differ, the looser rule below is not tried.
        if (both) {
            if (t->message->token_len == m->token_len &&
                std::memcmp(t->message->token, m->token, m->token_len) == 0)
                return t;
        } else if (t->ackReceived != 0) {
            // With a token missing on either side, an acknowledged transaction is taken as the one
            // still waiting.
            return t;
        }
    }
    return nullptr;
}

// Takes one datagram from parsing to its receiver. The parsed message is either handed on, to a
// transaction or the application, or freed at the end; the ack record is released here in both
// cases.
void coap_handle_packet(coap_session *s, const uint8_t *data, uint32_t length, coap_connection *conn) {
    if (s == nullptr || data == nullptr) return;
    zvapi_Coap_Packet_t *m = new_message(s->pool);
    if (m == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP: Memory Allocation Failed");
        return;
    }
    const int rc = coap_message_parse(m, data, length, s->pool);
    if (rc != COAP_OK) {
        // The id sits in bytes 2 and 3, high byte first: 0x12, 0x34 gives 0x1234. A datagram too
        // short to hold it is answered with id 0.
        const uint16_t mid = length >= 4 ? uint16_t(data[2] << 8 | data[3]) : 0;
        ds_log(kLogLevel, __LINE__, "COAP: Message parsing failed %u.%2u", unsigned(rc >> 5), unsigned(rc & 31));
        answer_parse_failure(s, m, rc, mid, conn);
        coap_message_free(m, s->pool);
        return;
    }
    m->raw = nullptr;
    // Must run before the matching, so that a duplicate reaches neither a transaction nor the
    // application. The call also records first copies, so a second call for the same datagram
    // would report a duplicate.
    if (coap_seen_duplicate(s, conn, m) != 0) {
        coap_message_free(m, s->pool);
        return;
    }
    bool handed = false;
    zvapi_Coap_Packet_t *ack = nullptr;
    coap_transaction *t = transaction_find(s, conn, m);
    if (t != nullptr) {
        // True when the transaction sent a response rather than a request. An empty ACK then
        // completes it instead of announcing an answer to come.
        const bool response = is_response_code(t->message->code);
        int consumed = 0;
        switch (m->type) {
        case COAP_TYPE_CON:
            if (t->response_pending == 0) {
                ds_log(kLogLevel, __LINE__, "COAP:CON Message Recieved before getting ACK with MID : %u ",
                       unsigned(m->msg_id));
                // The message is dropped without a reply. As no answer was recorded for it, the
                // duplicate check lets its resend through, by which time the ACK may have arrived.
                break;
            }
            ack = new_message(s->pool);
            // If the ack record cannot be allocated, the response is not handed on either, and the
            // peer's resend gets another try.
            if (ack != nullptr) transaction_handleResponse(s, conn, m, ack, &consumed);
            break;
        case COAP_TYPE_NON:
            if (m->code == 0) {
                ds_log(kLogLevel, __LINE__, "COAP:TF Empty message with NON CON is invalid ");
                break;
            }
            transaction_handleResponse(s, conn, m, nullptr, &consumed);
            break;
        case COAP_TYPE_ACK:
            // An empty ACK to a request means that the peer has it and will send the response
            // separately, so the transaction stays open.
            if (m->code == 0 && t->response_pending == 0 && !response) {
                ds_log(kLogLevel, __LINE__, "COAP:TF Got an Empty ACK , Response pending");
                // Puts the counter past the session's maximum: with 4 retransmissions it becomes
                // 6.
                t->retransCounter = uint8_t(s->max_retransmissions + 2);
                t->response_pending = 1;
                // Moves the transaction's time out by a whole exchange lifetime, in milliseconds:
                // 247 seconds adds 247000.
                t->retransTime += s->exchange_lifetime_s * 1000u;
            } else if (m->code == 0 && response) {
                transaction_handleResponse(s, conn, m, nullptr, &consumed);
            } else if (t->response_pending != 0) {
                // Leaves the transaction as it is; the message is freed at the end.
                ds_log(kLogLevel, __LINE__, "COAP:TF Got an Empty ACK already , Response pending");
            } else {
                transaction_handleResponse(s, conn, m, nullptr, &consumed);
            }
            break;
        default:
            ds_log(kLogLevel, __LINE__, "COAP:RST MESSAGE RECEIVED  ");
            transaction_handleResponse(s, conn, m, nullptr, &consumed);
            break;
        }
        handed = consumed != 0;
    } else {
        auto request = [&] {
            // Without a callback the message is not marked as handed and is freed below.
            if (s->request_cb == nullptr) return;
            ds_log(kLogLevel, __LINE__, "COAP: Client DL Request Callback Called");
            const int32_t st = s->request_cb(s->handle, m, s->user_data);
            ds_log(kLogLevel, __LINE__, "CoAP: Client DL Request Callback Returned with Status %d ", int(st));
            // Set whatever status the callback returned: from the call on, the message belongs to
            // the application, which has to free it.
            handed = true;
        };
        switch (m->type) {
        case COAP_TYPE_CON:
            if (m->code != 0) {
                request();
            } else {
                ds_log(kLogLevel, __LINE__, "COAP: Received CON:NON request message type");
                ack = new_message(s->pool);
                if (ack != nullptr) {
                    coap_message_init(ack, COAP_TYPE_ACK, 0, m->msg_id);
                    // The send also records this ACK as the answer, so a resent empty CON gets the
                    // same bytes from the duplicate check.
                    coap_send_message(s, ack, conn, nullptr);
                    ds_log(kLogLevel, __LINE__, "COAP: Sending ACK for CON message Request");
                }
            }
            break;
        case COAP_TYPE_NON:
            if (m->code == 0) {
                ds_log(kLogLevel, __LINE__, "COAP: Empty message with NON CON is invalid ");
            } else {
                request();
            }
            break;
        case COAP_TYPE_ACK: ds_log(kLogLevel, __LINE__, "COAP: Dropping this ACK as TRANSACTION not found "); break;
        default:
            ds_log(kLogLevel, __LINE__, "COAP: Received RST message type");
            // A reset that fits no transaction still goes to the application, which has to expect
            // messages of this type in its request callback.
            request();
            break;
        }
    }
    if (!handed) coap_message_free(m, s->pool);
    coap_message_free(ack, s->pool);
}

// Prepares the signal first, so it can be called before the task has started; the bit then stays
// set until the task waits for it.
void coap_task_wake(void) {
    wake_signal_ready();
    zvrt_signal_set(&g.wake, COAP_TASK_WAKE_BIT);
}

void coap_init(void) {
    // Cleared here, before the task runs, so that a stop asked before its
    // first pass is not lost.
    g.stop = false;
    wake_signal_ready();
    // Removes a wake left from before, which would otherwise end the task's first wait early.
    zvrt_signal_clear(&g.wake, COAP_TASK_WAKE_BIT);
}

// Also known as coap_task_handle_get.
zvrt_thread coap_task_thread_id(void) { return g.thread; }

void coap_task_stop(void) {
    // The flag is set before the wake. The other way round, the task could wake, find no stop and
    // block again. The call does not wait for the loop to end.
    g.stop = true;
    coap_task_wake();
}

// Resets the shared state without freeing sessions or destroying the mutex or signal, which are
// set up anew at their next use. The task must no longer be running, and no earlier session may
// still be in use.
void coap_task_forget(void) {
    g.sessions = nullptr;
    g.random_failed = false;
    g.list_mutex.ready = false;
    g.wake_ready = false;
    g.thread = nullptr;
    g.stop = false;
}

void coap_task_loop(void) {
    wake_signal_ready();
    g.thread = zvrt_thread_get_id();
    zv_fd_set set;
    while (!g.stop) {
        coap_module_tend();
        uint32_t next_wakeup = 5000;
        // Read once per pass, so all sessions are stepped against the same time.
        const uint32_t now = coap_now_ms();
        zvapi_fd_zero(&set);
        uint32_t connected = 0;
        {
            // The count has its own block so that the mutex is released before the wait below;
            // held there, it would keep others from creating or looking up a session.
            zvrt::MutexGuard list(g.list_mutex.get());
            for (coap_session *s = g.sessions; s != nullptr; s = s->next)
                if (s->fd != -1) ++connected;
        }
        if (connected == 0) {
            ds_log(kLogLevel, __LINE__, "COAP: CoAP Blocked because no connection in the list yet");
            // This wait has no time limit, so opening a socket or asking for a stop has to be
            // followed by coap_task_wake. The wait clears the bit, and the loop then looks at the
            // stop flag and the list afresh.
            zvrt_signal_wait(&g.wake, COAP_TASK_WAKE_BIT, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK);
            ds_log(kLogLevel, __LINE__, "COAP:CoAP Unblocked");
            continue;
        }
        {
            zvrt::MutexGuard list(g.list_mutex.get());
            for (coap_session *s = g.sessions; s != nullptr; s = s->next) {
                // Invalid sessions are left out of the set, and their transactions are not stepped
                // either.
                if (s->fd == -1 || s->invalid != 0) continue;
                SessionGuard guard(s);
                zvapi_fd_set(s->fd, &set);
                transaction_step(s, now, &next_wakeup);
            }
        }
        if (set.fd_count == 0) {
            // Every connected session is marked invalid: wait for a new
            // connection (or the next step) instead of spinning.
            uint32_t bits = 0;
            zvrt_signal_wait_timed(&g.wake, COAP_TASK_WAKE_BIT, ZVRT_SIGNAL_ATTR_WAIT_ANY | ZVRT_SIGNAL_ATTR_CLEAR_MASK,
                                   &bits, xo_ticks(500) * 19200u);
            continue;
        }
        // A socket's failure (a port unreachable, a reset) makes it
        // exceptional, not readable: both sets are watched.
        zv_fd_set failed = set;
        // No mutex is held during the wait, so sessions may be created or closed meanwhile. The
        // time limit lets the loop come round to step transactions and notice a stop even when
        // nothing arrives.
        const int32_t ready = zvapi_select(&set, nullptr, &failed, 500);
        if (ready < 0) {
            ds_log(kLogLevel, __LINE__, "coap: zvapi_select(): %d", int(ready));
            zvrt::MutexGuard list(g.list_mutex.get());
            for (coap_session *s = g.sessions; s != nullptr; s = s->next) s->resumed = 0;
            // The sets cannot be relied on after a failure, so the next pass builds them again
            // from the list.
            continue;
        }
        if (ready == 0) continue;
        zvrt::MutexGuard list(g.list_mutex.get());
        for (coap_session *s = g.sessions; s != nullptr; s = s->next) {
            // The list may have changed during select, so each session's state is tested again
            // before its socket is touched.
            if (s->fd < 0 || s->invalid != 0) continue;
            if (zvapi_fd_isset(s->fd, &set) != 1 && zvapi_fd_isset(s->fd, &failed) != 1) continue;
            if (!receive_one(s, &set)) break;
        }
    }
}

void coap(uint32_t) {
    rcinit_task_handshake();
    // Bound once for the life of the system; the task is started once.
    if (coap_module_bind() != 0) ds_log(kLogLevel, __LINE__, "COAP: module calls not bound");
    coap_task_loop();
}

}  // extern "C"
