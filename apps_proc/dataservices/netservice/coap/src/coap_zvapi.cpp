// The CoAP application interface: every call checks its arguments, finds
// the session by handle and works under the session's mutex where it
// touches the session's connection or transactions.
#include <cstring>

#include "coap_internal.h"
#include "ds_util.h"
#include "zvapi_coap.h"

namespace {

constexpr int kLogLevel = 2;

using SessionLock = coap_impl::SessionGuard;

int invalid() {
    ds_log(kLogLevel, __LINE__, "COAP:Invalid Params Passed");
    return COAP_STATUS_INVALID_PARAMS;
}

// The session of a handle, or null after logging.
coap_session *find(zvapi_Coap_Session_Hdl_t handle) {
    // The lookup takes no SessionLock; callers that need one build it from the session returned
    // here, after their null check.
    coap_session *s = coap_session_lookup(handle);
    if (s == nullptr) ds_log(kLogLevel, __LINE__, "COAP:Failed to retrieve Context from CID");
    return s;
}

// A connection result as the interface answers it.
int connection_status(int rc, const char *where) {
    // The TLS and socket failures are translated to the interface's own codes; other results,
    // success included, pass through unchanged. The where argument affects just the log text.
    if (rc == COAP_CONN_TLS_FAILED) {
        ds_log(kLogLevel, __LINE__, "COAP:Failed create CoAP Connection failed %s SSL", where);
        return COAP_STATUS_TLS_FAILURE;
    }
    if (rc == COAP_CONN_SOCKET_FAILED) {
        ds_log(kLogLevel, __LINE__, "COAP:Failed create CoAP Connection failed %s TCP", where);
        return COAP_STATUS_SOCKET_FAILURE;
    }
    return rc;
}

// The CoAP methods GET, POST, PUT and DELETE, codes 0.01 to 0.04.
bool request_code(uint8_t c) { return c >= 1 && c <= 4; }
// A code is class * 32 + detail, so 65 is 2.01 and 165 is 5.05.
bool response_code(uint8_t c) { return c >= 65 && c <= 165; }

template <typename T>
T read_as(const void *value) {
    // Copying bytes avoids an aligned access through the caller's untyped pointer, which may have
    // any alignment. The caller must provide at least sizeof v readable bytes.
    T v;
    std::memcpy(&v, value, sizeof v);
    return v;
}
template <typename T>
void write_as(void *out, T v) {
    // The counterpart of read_as: the caller's storage must have room for the whole of T, and T is
    // taken from the value passed, so the variable's type at the call site fixes how many bytes
    // are written.
    std::memcpy(out, &v, sizeof v);
}

// Option number each header selector writes (0: none), by selector.
constexpr uint16_t kOrderOf[17] = {
    ZVAPI_COAP_OPTION_URI_PATH, ZVAPI_COAP_OPTION_URI_QUERY, ZVAPI_COAP_OPTION_CONTENT_FORMAT, 0,
    ZVAPI_COAP_OPTION_OBSERVE, ZVAPI_COAP_OPTION_LOCATION_PATH, 0, 0, ZVAPI_COAP_OPTION_BLOCK1,
    ZVAPI_COAP_OPTION_BLOCK2, ZVAPI_COAP_OPTION_ETAG, ZVAPI_COAP_OPTION_LOCATION_QUERY, ZVAPI_COAP_OPTION_MAX_AGE,
    ZVAPI_COAP_OPTION_ACCEPT, ZVAPI_COAP_OPTION_URI_HOST, ZVAPI_COAP_OPTION_SIZE1, ZVAPI_COAP_OPTION_SIZE,
};

// Sets one header; the setter's result (negative on refusal).
int set_one(zvapi_Coap_Packet_t *m, uint8_t type, const void *v, uint32_t n, TX_BYTE_POOL *pool) {
    const char *text = static_cast<const char *>(v);
    const auto *bytes = static_cast<const uint8_t *>(v);
    // The selector decides how the value is read. Text and byte strings use the length n, while
    // numbers and blocks are read at their fixed type, so the caller has to pass exactly that
    // type.
    switch (type) {
    case ZVAPI_COAP_URI_PATH: return coap_set_uri_path(m, text, n, pool);
    case ZVAPI_COAP_URI_QUERY: return coap_set_uri_query(m, text, n, pool);
    case ZVAPI_COAP_CONTENT_FORMAT: return coap_set_content_format(m, read_as<uint16_t>(v));
    case ZVAPI_COAP_TOKEN: return coap_set_token(m, bytes, n);
    case ZVAPI_COAP_OBSERVE: return coap_set_observe(m, read_as<uint32_t>(v));
    case ZVAPI_COAP_LOCATION_PATH: return coap_set_location_path(m, text, n, pool);
    case ZVAPI_COAP_CODE: return coap_set_code(m, read_as<uint8_t>(v));
    case ZVAPI_COAP_BLOCK1:
    case ZVAPI_COAP_BLOCK2: {
        // The block's offset is not passed on; number, more flag and size are what the setters
        // take.
        const auto b = read_as<zvapi_Coap_Block_t>(v);
        return type == ZVAPI_COAP_BLOCK1 ? coap_set_block1(m, b.num, b.more, b.size)
                                         : coap_set_block2(m, b.num, b.more, b.size);
    }
    case ZVAPI_COAP_ETAG: return coap_set_etag(m, bytes, n);
    case ZVAPI_COAP_LOCATION_QUERY: return coap_set_location_query(m, text, n);
    case ZVAPI_COAP_MAX_AGE: return coap_set_max_age(m, read_as<uint32_t>(v));
    case ZVAPI_COAP_ACCEPT: return coap_set_accept(m, read_as<uint16_t>(v));
    case ZVAPI_COAP_URI_HOST: return coap_set_uri_host(m, text, n);
    case ZVAPI_COAP_SIZE1: return coap_set_size1(m, read_as<uint32_t>(v));
    case ZVAPI_COAP_SIZE2: return coap_set_size2(m, read_as<uint32_t>(v));
    // A selector without a setter counts as success and leaves the message unchanged.
    default: return 0;
    }
}

// Reads one header: its reported length, or -1 when absent.
int get_one(const zvapi_Coap_Packet_t *m, uint8_t type, void *out, TX_BYTE_POOL *pool) {
    // For text and byte strings the caller's storage receives a pointer and not the characters, so
    // out must address a pointer variable.
    auto ptr_out = [out](const void *p) { write_as<const void *>(out, p); };
    int r = -1;
    switch (type) {
    case ZVAPI_COAP_URI_PATH:
    case ZVAPI_COAP_URI_QUERY:
    case ZVAPI_COAP_LOCATION_PATH: {
        char *text = nullptr;
        r = type == ZVAPI_COAP_URI_PATH    ? coap_get_uri_path(m, &text, pool)
            : type == ZVAPI_COAP_URI_QUERY ? coap_get_uri_query(m, &text, pool)
                                           : coap_get_location_path(m, &text, pool);
        // An absent header leaves the caller's variable unwritten, and the negative result becomes
        // a failure in zvapi_Coap_Get_Header.
        if (r >= 0) ptr_out(text);
        return r;
    }
    case ZVAPI_COAP_CONTENT_FORMAT: {
        uint16_t v = 0;
        if (coap_get_content_format(m, &v) < 0) return -1;
        write_as(out, v);
        return 4;
    }
    case ZVAPI_COAP_TOKEN: {
        const uint8_t *p = nullptr;
        r = coap_get_token(m, &p);
        if (r >= 0) ptr_out(p);
        return r;
    }
    case ZVAPI_COAP_OBSERVE:
    case ZVAPI_COAP_MAX_AGE:
    case ZVAPI_COAP_SIZE1:
    case ZVAPI_COAP_SIZE2: {
        uint32_t v = 0;
        // These four share one branch because each yields a 32-bit number, which is why the
        // reported length is 4.
        r = type == ZVAPI_COAP_OBSERVE   ? coap_get_observe(m, &v)
            : type == ZVAPI_COAP_MAX_AGE ? coap_get_max_age(m, &v)
            : type == ZVAPI_COAP_SIZE1   ? coap_get_size1(m, &v)
                                         : coap_get_size2(m, &v);
        if (r < 0) return -1;
        write_as(out, v);
        return 4;
    }
    case ZVAPI_COAP_BLOCK1:
    case ZVAPI_COAP_BLOCK2: {
        zvapi_Coap_Block_t b{};
        r = type == ZVAPI_COAP_BLOCK1 ? coap_get_block1(m, &b.num, &b.more, &b.size, &b.offset)
                                      : coap_get_block2(m, &b.num, &b.more, &b.size, &b.offset);
        if (r < 0) return -1;
        write_as(out, b);
        return 12;
    }
    case ZVAPI_COAP_ETAG: {
        const uint8_t *p = nullptr;
        r = coap_get_etag(m, &p);
        if (r >= 0) ptr_out(p);
        return r;
    }
    case ZVAPI_COAP_LOCATION_QUERY:
    case ZVAPI_COAP_URI_HOST: {
        const char *p = nullptr;
        r = type == ZVAPI_COAP_URI_HOST ? coap_get_uri_host(m, &p) : coap_get_location_query(m, &p);
        if (r >= 0) ptr_out(p);
        return r;
    }
    case ZVAPI_COAP_ACCEPT: {
        const uint16_t *p = nullptr;
        // The getter's result must be above zero here, so an empty set of accepted formats counts
        // as absent. The pointer goes to the first entry, and the reported 2 is the size of one
        // entry.
        if (coap_get_accept(m, &p) <= 0) return -1;
        ptr_out(p);
        return 2;
    }
    default: return 0;
    }
}

}  // namespace

extern "C" {

// Creates a session and gives out its handle, which the other calls use to find it. The handle is
// written on success alone.
int zvapi_Coap_Create_Session(zvapi_Coap_Session_Hdl_t *handle_out, const zvapi_Coap_Session_Info_t *info) {
    if (handle_out == nullptr || info == nullptr) return invalid();
    coap_session *s = coap_session_create(info);
    if (s == nullptr) {
        // No handle could be drawn: the random source failed.
        if (coap_session_last_failure_was_random()) return COAP_STATUS_FAILURE;
        ds_log(kLogLevel, __LINE__, "COAP: zvapi_Coap_Create_Session Failed with context as NULL");
        return COAP_STATUS_NO_MEMORY;
    }
    *handle_out = s->handle;
    return COAP_STATUS_OK;
}

int zvapi_Coap_Destroy_Session(zvapi_Coap_Session_Hdl_t handle) {
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // No SessionLock is held here: the guard would release the mutex at the end of the scope,
    // after coap_close has already closed the session.
    coap_close(s);
    return COAP_STATUS_OK;
}

int zvapi_Coap_Create_Connection(zvapi_Coap_Session_Hdl_t handle, const coap_connection_config *config) {
    if (config == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // The guard holds until the function returns, so no other locked call sees the connection half
    // made.
    SessionLock lock(s);
    return connection_status(connection_create(s, config), "at");
}

int zvapi_Coap_Reconnect(zvapi_Coap_Session_Hdl_t handle, const char *peer_host, const coap_connection_config *config) {
    if (peer_host == nullptr || config == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    SessionLock lock(s);
    // The session's present connection is passed in and worked on under the lock; failures are
    // translated as in zvapi_Coap_Create_Connection, with different log wording.
    return connection_status(coap_reconnect(s, s->conn, peer_host, config), "in");
}

int zvapi_Coap_Close_Connection(zvapi_Coap_Session_Hdl_t handle) {
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    SessionLock lock(s);
    // The session itself stays usable after this and keeps its handle, so a connection can be
    // created again; keep_tls_object passes on the session's choice about the TLS object.
    coap_close_connection(s->conn, s, s->keep_tls_object);
    return COAP_STATUS_OK;
}

int zvapi_Coap_Init_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t **out, uint8_t type,
                            uint8_t code) {
    if (out == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // The message comes from the session's pool, so it must be released through
    // zvapi_Coap_Free_Message with the same session's handle.
    auto *m = static_cast<zvapi_Coap_Packet_t *>(coap_mem_alloc(s->pool, sizeof(zvapi_Coap_Packet_t)));
    if (m == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP: zvapi_Coap_Init_Message Failed with NOMEM as NULL");
        return COAP_STATUS_NO_MEMORY;
    }
    // The id is drawn from the session, so the messages of one session share a single sequence; a
    // confirmable send later matches its ACK by this id.
    coap_message_init(m, type, code, coap_session_next_msg_id(s));
    *out = m;
    return COAP_STATUS_OK;
}

// Must not be called while a transaction still refers to the message: the transaction keeps the
// pointer for its callback and for matching tokens.
int zvapi_Coap_Free_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m) {
    if (m == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    coap_message_free(m, s->pool);
    return COAP_STATUS_OK;
}

int zvapi_Coap_Set_Payload(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, const uint8_t *data,
                           uint32_t length) {
    // The message stores the length in 16 bits, so 65536 would turn into 0 in the cast below. Null
    // data is accepted with length 0, which clears the payload.
    if (m == nullptr || (data == nullptr && length > 0) || length > 0xFFFF) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    uint8_t *copy = nullptr;
    if (length > 0) {
        // The copy is complete before the old payload is freed, so a shortage leaves the message
        // as it was, and data may even point into the old payload.
        copy = static_cast<uint8_t *>(coap_mem_alloc(s->pool, length));
        if (copy == nullptr) return COAP_STATUS_NO_MEMORY;
        std::memcpy(copy, data, length);
    }
    // The message's payload is always its own copy, so the old one goes.
    coap_mem_free(s->pool, m->payload);
    // Cleared before the setter runs, so that a refusal leaves an empty payload and not a pointer
    // to freed memory.
    m->payload = nullptr;
    m->payload_len = 0;
    if (coap_set_payload(m, copy, uint16_t(length)) < 0) {
        // The setter refused the copy, so it is still this function's to free.
        coap_mem_free(s->pool, copy);
        return COAP_STATUS_FAILURE;
    }
    return COAP_STATUS_OK;
}

int zvapi_Coap_Set_Header(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, uint8_t type, const void *value,
                          uint32_t length) {
    if (m == nullptr || value == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // Selectors outside the table, and 7, are accepted without effect. The bound also guards the
    // kOrderOf lookup below.
    if (type >= sizeof kOrderOf / sizeof kOrderOf[0] || type == 7) return COAP_STATUS_OK;
    if (set_one(m, type, value, length, s->pool) < 0) return COAP_STATUS_FAILURE;
    // The option number is recorded after its value has been accepted, so a refused value leaves
    // no entry in the order. Selectors with a 0 in the table have no option number to record.
    if (kOrderOf[type] != 0 && coap_message_add_option_order(m, kOrderOf[type], s->pool) != 0)
        return COAP_STATUS_FAILURE;
    return COAP_STATUS_OK;
}

int zvapi_Coap_Get_Header(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, uint8_t type, void *value_out,
                          uint32_t *length_out) {
    if (m == nullptr || value_out == nullptr || length_out == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // These selectors have nothing to read here: the call succeeds and leaves both outputs as they
    // were, so a caller should preset them.
    if (type == ZVAPI_COAP_CODE || type == 7 || type > ZVAPI_COAP_SIZE2) return COAP_STATUS_OK;
    const int n = get_one(m, type, value_out, s->pool);
    // On failure length_out keeps its old value; it is written once a header has been found.
    if (n < 0) return COAP_STATUS_FAILURE;
    *length_out = uint32_t(n);
    return COAP_STATUS_OK;
}

// Adds an option by its raw number, for options that have no selector in zvapi_Coap_Set_Header. An
// empty option is allowed, so null is refused only together with a length above 0.
int zvapi_Coap_Set_Header_Ext(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, uint16_t number,
                              const uint8_t *value, uint16_t length) {
    if (m == nullptr || (value == nullptr && length > 0)) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // Value first, then order, as in zvapi_Coap_Set_Header: the number is recorded once the option
    // itself has been stored.
    if (coap_message_add_unknown_option(m, number, value, length, s->pool) != 0) return COAP_STATUS_FAILURE;
    return coap_message_add_option_order(m, number, s->pool) == 0 ? COAP_STATUS_OK : COAP_STATUS_FAILURE;
}

int zvapi_Coap_Get_Header_Ext(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, coap_unknown_option **list_out,
                              uint16_t number, uint8_t all) {
    if (m == nullptr || list_out == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // The choice between one number and the whole set is left to the message layer through all; a
    // nonzero result becomes a plain failure.
    return coap_message_get_unknown_options(m, list_out, number, all, s->pool) == 0 ? COAP_STATUS_OK
                                                                                    : COAP_STATUS_FAILURE;
}

int zvapi_Coap_Parse_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m, const uint8_t *data,
                             uint32_t length) {
    if (m == nullptr || data == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // The parser's specific error is reduced to COAP_STATUS_FAILURE, so callers cannot tell one
    // malformed datagram from another.
    if (coap_message_parse(m, data, length, s->pool) != COAP_OK) return COAP_STATUS_FAILURE;
    m->raw = nullptr;   // the datagram stays the caller's
    return COAP_STATUS_OK;
}

int zvapi_Coap_Get_Exchange_Lifetime(zvapi_Coap_Session_Hdl_t handle, uint32_t *seconds_out) {
    if (seconds_out == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    SessionLock lock(s);
    *seconds_out = s->exchange_lifetime_s;
    return COAP_STATUS_OK;
}

int zvapi_Coap_Set_Extended_Config_Option(zvapi_Coap_Session_Hdl_t handle, uint8_t option, const void *value,
                                          uint32_t length) {
    if (value == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    SessionLock lock(s);
    // Other options, and a length other than one byte, are accepted without effect, so a success
    // status alone does not show that a setting changed.
    if (option != ZVAPI_COAP_EXT_DTLS_EPOCH0_ALERT || length != 1) return COAP_STATUS_OK;
    const uint8_t v = *static_cast<const uint8_t *>(value);
    // The range is checked before the store, so the session's flag stays 0 or 1 through this call
    // and a refused value leaves the earlier setting in force.
    if (v > 1) {
        ds_log(kLogLevel, __LINE__, "Option value passed %d is not 0/1", int(v));
        return COAP_STATUS_INVALID_PARAMS;
    }
    s->dtls_epoch0_alert = v;
    ds_log(kLogLevel, __LINE__, "DTLS handle alert with epoch_0 [%d]", int(v));
    return COAP_STATUS_OK;
}

int zvapi_Coap_Register_Event(zvapi_Coap_Session_Hdl_t handle, coap_event_cb callback) {
    // Null is refused, so this call can replace a callback but not remove it.
    if (callback == nullptr) {
        ds_log(kLogLevel, __LINE__, "%s: %s", "zvapi_Coap_Register_Event", "Invalid Params Passed");
        return COAP_STATUS_INVALID_PARAMS;
    }
    coap_session *s = coap_session_lookup(handle);
    if (s == nullptr) {
        ds_log(kLogLevel, __LINE__, "%s: %s", "zvapi_Coap_Register_Event", "Failed to retrieve Context from CID");
        return COAP_STATUS_UNKNOWN_SESSION;
    }
    SessionLock lock(s);
    // Callback_Invoke_If_Coap_Event calls this with the session's own user_data; there is no
    // separate argument for it here.
    s->event_cb = callback;
    return COAP_STATUS_OK;
}

// Sends a message over the session's connection. Confirmable messages become transactions that are
// resent and end in the callback; the other types go out once with no later report.
int zvapi_Coap_Send_Message(zvapi_Coap_Session_Hdl_t handle, zvapi_Coap_Packet_t *m,
                            const zvapi_Coap_Message_Params_t *p) {
    if (m == nullptr || p == nullptr) return invalid();
    coap_session *s = find(handle);
    if (s == nullptr) return COAP_STATUS_UNKNOWN_SESSION;
    // A request cannot travel in an ACK or reset, a response cannot travel in a reset, and a
    // non-confirmable message cannot be empty. So code 69 in an ACK passes, code 1 in an ACK is
    // refused, and an empty ACK with code 0 passes.
    if ((request_code(m->code) && (m->type == COAP_TYPE_ACK || m->type == COAP_TYPE_RST)) ||
        (response_code(m->code) && m->type == COAP_TYPE_RST) || (m->type == COAP_TYPE_NON && m->code == 0)) {
        return invalid();
    }
    // Refused here because transaction_new would otherwise shorten the token without a word, and
    // the response would be matched on fewer bytes than the caller gave.
    if (p->token_len > COAP_MAX_TOKEN_LEN) return invalid();
    ds_log(kLogLevel, __LINE__, "COAP: ZVAPI COAP SEND MESSAGE CALLED for Message  %d ID", int(m->msg_id));
    SessionLock lock(s);
    if (m->type != COAP_TYPE_CON) {
        ds_log(kLogLevel, __LINE__, "COAP:Message type:%d Send Called", int(m->type));
        // ACK and reset messages keep the token they already have. For a non-confirmable one a
        // length of 0 means 4, so the caller's token must then hold 4 bytes.
        if (m->type == COAP_TYPE_NON && p->token != nullptr)
            coap_set_token(m, p->token, p->token_len == 0 ? 4 : p->token_len);
        const int rc = coap_send_message(s, m, s->conn, p->msg_id_out);
        return rc == COAP_SEND_RESUMPTION_FAILED ? COAP_STATUS_SEND_FLUSHED : rc;
    }
    ds_log(kLogLevel, __LINE__, "COAP:Sending CON Message");
    // The callback is the sole way to report how a confirmable exchange ended, so it is required
    // before a transaction exists that would need undoing.
    if (p->callback == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP:Transaction Callback not Set");
        return COAP_STATUS_NO_CALLBACK;
    }
    coap_transaction_params tp{s, nullptr, m, 0};
    // A token already in the message is kept when the length is 0, and replaced when the caller
    // gives both a token and a length. A length without a token asks transaction_new for a
    // generated one, as long as the message's old token and not as long as the length given.
    if (m->token_len > 0) {
        if (p->token_len != 0) {
            tp.token = p->token;
            tp.token_len = p->token != nullptr ? p->token_len : m->token_len;
        }
    } else {
        // With neither token nor length, the token is null and the length 4, so transaction_new
        // generates four bytes from the message id and the time.
        tp.token = p->token;
        tp.token_len = p->token_len == 0 ? 4 : p->token_len;
    }
    // An empty message carries no token (a ping with one is malformed).
    if (m->code == 0) {
        tp.token = nullptr;
        tp.token_len = 0;
    }
    coap_transaction *t = transaction_new(&tp);
    if (t == nullptr) return COAP_STATUS_FAILURE;
    // Callback, user data and peer must be in place before transaction_send, which may free the
    // transaction.
    t->callback = p->callback;
    t->userData = p->user_data;
    if (p->msg_id_out != nullptr) *p->msg_id_out = m->msg_id;
    // Responses are compared with this pointer, so one arriving over a different connection does
    // not match the transaction.
    t->peer = s->conn;
    ds_log(kLogLevel, __LINE__, "COAP:Transaction Send Called");
    // The lock is still held for this first send. A nonzero status comes straight back to the
    // caller; on COAP_STATUS_SEND_FLUSHED the session's other pending transactions are gone too,
    // without their callbacks having run.
    return transaction_send(s, t);
}

}  // extern "C"
