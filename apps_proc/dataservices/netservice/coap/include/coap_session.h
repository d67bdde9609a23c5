/*
 * CoAP sessions: one client end point towards one server, its connection
 * (a UDP socket), the transactions of the confirmable messages it sent,
 * and the "coap" task that serves every session: it waits on their
 * sockets, dispatches what arrives and drives retransmission.
 *
 * Times: transactions keep milliseconds of the system's uptime, the
 * connection its last-packet time in seconds of the same clock.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "coap_message.h"
#include "coap_utils.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zvapi_Coap_Session_Hdl_t;

/* Results of the session calls (coap_status). */
#define COAP_STATUS_OK 0
#define COAP_STATUS_FAILURE (-1)
#define COAP_STATUS_INVALID_PARAMS 28
#define COAP_STATUS_NO_MEMORY 100
#define COAP_STATUS_UNKNOWN_SESSION 101
#define COAP_STATUS_SOCKET_FAILURE 103
#define COAP_STATUS_TLS_FAILURE 104
#define COAP_STATUS_SEND_FLUSHED 105
#define COAP_STATUS_NO_CALLBACK 106

/* Results of the connection layer's send. */
#define COAP_SEND_FAILED 0xA0          /* 160, 5.00 */
#define COAP_SEND_RESUMPTION_FAILED (-3)

/* Event of the event callback: the session's socket failed. */
#define COAP_EVENT_SOCKET_FAILED 3

/* The exchange lifetime without a session, in seconds. */
#define COAP_DEFAULT_EXCHANGE_LIFETIME 247u

/* Bit of the task's wake-up signal set when a connection was made. */
#define COAP_TASK_WAKE_BIT 0x2u

/* Size of the task's receive buffer: the longest datagram taken whole. */
#define COAP_RX_BUFFER_SIZE 1152u

struct coap_session;

/* A request (or RST) from the server that no transaction claimed. The
 * message is the callback's to free (coap_message_free). */
typedef int32_t (*coap_request_cb)(zvapi_Coap_Session_Hdl_t session, zvapi_Coap_Packet_t *message,
                                   void *user_data);
/* Event callback: (session, 0, event, user data). */
typedef void (*coap_event_cb)(zvapi_Coap_Session_Hdl_t session, uint32_t zero, int32_t event, void *user_data);

/* The session configuration. */
typedef struct zvapi_Coap_Session_Info_t {
    void *user_data;
    uint32_t max_retransmissions;
    uint32_t ack_timeout_s;
    uint32_t unused_1;
    double ack_random_factor;
    uint32_t max_latency_s;
    uint32_t unused_2;
    coap_request_cb request_cb;
} zvapi_Coap_Session_Info_t;

/* What a transaction's callback gets beside the response (freed after
 * the call). */
typedef struct coap_transaction_result {
    uint16_t msg_id;
    zvapi_Coap_Packet_t *message;   /* the request */
    void *user_data;
    uint8_t ack_received;
    uint32_t response_timeout;
    uint8_t retrans_counter;
    uint32_t retrans_time;
} coap_transaction_result;

/* Completion of a transaction: the response, or null when none came. The
 * response is the callback's to free (coap_message_free); the request
 * stays its sender's. */
typedef void (*coap_transaction_cb)(zvapi_Coap_Session_Hdl_t session, coap_transaction_result *result,
                                    zvapi_Coap_Packet_t *response);

/* Connection configuration. */
#define COAP_SEC_PSK 0
#define COAP_SEC_CERTIFICATE 2
#define COAP_SEC_NONE 3
#define COAP_FAMILY_IPV4 2
#define COAP_FAMILY_IPV6 3
#define COAP_FAMILY_NONIP 11
typedef struct coap_connection_config {
    uint8_t sec_mode;
    uint8_t transport;
    void *nonip_call_handle;    /* the data call: a non-IP connection's peer; an IP
                                   connection's, when given, resolves a device-identity name */
    const char *local_host;     /* null: not bound */
    uint16_t local_port;
    const char *peer_host;      /* an address literal */
    uint16_t peer_port;
    uint16_t family;
    uint8_t resumption_enabled;
    int32_t resumption_timeout_s;
    const void *tls_config;     /* DTLS: not built on this connection kind yet */
    const char *cert_name;
    const char *ca_list_name;
    const char *psk_name;
    const char *di_cert_name;
    uint8_t close_notify;
} coap_connection_config;

/* Results of connection_create. */
#define COAP_CONN_OK 0
#define COAP_CONN_MISSING_ARGS 1
#define COAP_CONN_SOCKET_FAILED (-2)
#define COAP_CONN_TLS_FAILED (-3)

typedef struct coap_connection {
    int32_t fd;
    uint8_t peer[36];
    uint16_t peer_len;
    uint32_t last_packet_s;
    void *nonip_call_handle;
    uint8_t transport;
    uint32_t tls_con;           /* 0 without DTLS */
} coap_connection;

typedef struct coap_transaction {
    struct coap_transaction *next;
    uint16_t mID;
    zvapi_Coap_Packet_t *message;
    uint8_t *buffer;
    uint16_t bufferLength;
    uint8_t ackReceived;
    uint8_t response_pending;   /* an empty ACK announced a separate response */
    void *userData;
    coap_transaction_cb callback;
    uint32_t responseTimeout;   /* ms; 0: retransCounter x ACK time-out */
    uint8_t retransCounter;
    uint32_t retransTime;       /* ms of uptime */
    coap_connection *peer;
} coap_transaction;

/* A confirmable or non-confirmable message received within the exchange
 * lifetime, kept to tell its duplicates: its id and sender, until when it
 * is kept, and the ACK or RST that answered it (heap; null until one was
 * sent). */
#define COAP_SEEN_MAX 32
typedef struct coap_seen {
    uint8_t used;
    uint16_t msg_id;
    uint8_t peer[36];
    uint16_t peer_len;
    uint32_t until_ms;
    uint8_t *reply;
    uint16_t reply_len;
} coap_seen;

/* The CoAP session record (coap_session_record). */
typedef struct coap_session {
    int32_t fd;                 /* -1 without connection */
    uint8_t invalid;
    coap_request_cb request_cb;
    void *user_data;
    coap_connection *conn;
    coap_transaction *transactions;
    uint32_t transaction_count;
    uint16_t next_msg_id;
    coap_block1_state *block1;
    uint8_t keep_tls_object;
    uint32_t tls_object;
    uint8_t resumed;
    uint32_t max_retransmissions;
    uint32_t ack_timeout_s;
    double ack_random_factor;
    uint32_t max_latency_s;
    uint32_t exchange_lifetime_s;
    zvrt_mutex *mutex;
    zvapi_Coap_Session_Hdl_t handle;
    uint8_t dtls_epoch0_alert;
    struct coap_session *next;
    coap_event_cb event_cb;
    /* The connection layer's remembered settings. */
    uint32_t random;
    int32_t resumption_timeout_s;
    uint8_t resumption_enabled;
    uint8_t sec_mode;
    /* A user module's pool for everything the module reads; null: heap. */
    TX_BYTE_POOL *pool;
    /* The last connection's configuration with its own copies of the
     * texts and the TLS configuration (heap), for re-creating it. */
    coap_connection_config remembered;
    char remembered_peer[48];
    char remembered_local[48];
    char remembered_psk[64];
    char remembered_cert[64];
    char remembered_ca[64];
    char remembered_di[64];
    /* The name the DTLS peer's certificate is checked against when the
     * session's TLS object has device-identity references: the host of
     * their identifier ("" when none). */
    char di_match[64];
    void *remembered_tls;
    /* Messages received lately, oldest overwritten first. */
    coap_seen seen[COAP_SEEN_MAX];
    uint8_t seen_next;
} coap_session;

/* ---- sessions ---------------------------------------------------------- */
/* The start-up init (clears the task's wake-up signal) and the task. */
void coap_init(void);
void coap(uint32_t arg);
/* The task's loop, without the start-up handshake (tests run it on a
 * thread of their own). Ends only when coap_task_stop was called. */
void coap_task_loop(void);
void coap_task_stop(void);
/* Forgets the task's state and every session without freeing anything:
 * for tests, each on a fresh chip. */
void coap_task_forget(void);
zvrt_thread coap_task_thread_id(void);
/* Sets the task's wake-up bit (a connection was made). */
void coap_task_wake(void);

/* Null when memory runs out or no handle could be drawn. */
coap_session *coap_session_create(const zvapi_Coap_Session_Info_t *info);
/* 1 when the last failed creation found no handle (the secure world's
 * random source failed), 0 when memory ran out. */
int coap_session_last_failure_was_random(void);
coap_session *coap_session_lookup(zvapi_Coap_Session_Hdl_t handle);
/* Completes every transaction without response, then frees the session. */
void coap_close(coap_session *session);
void coap_close_connection(coap_connection *conn, coap_session *session, int keep_tls_object);
/* Sends one message outside any transaction: 0, or 160 on any failure. */
int coap_send_message(coap_session *session, zvapi_Coap_Packet_t *message, coap_connection *conn,
                      uint16_t *msg_id_out);
void coap_handle_packet(coap_session *session, const uint8_t *data, uint32_t length, coap_connection *conn);
coap_transaction *transaction_find(coap_session *session, const coap_connection *conn,
                                   const zvapi_Coap_Packet_t *message);
/* Message ids of a session follow each other from a random start. */
uint16_t coap_session_next_msg_id(coap_session *session);
/* A received NON seen before within the exchange lifetime from the same
 * peer, or a CON answered before: 1, after sending the CON's answer
 * again. A new one is kept, and a CON not answered yet taken again: 0. */
int coap_seen_duplicate(coap_session *session, const coap_connection *conn, const zvapi_Coap_Packet_t *message);
/* Keeps the bytes of an ACK or RST sent for a message received. */
void coap_seen_answered(coap_session *session, const coap_connection *conn, uint16_t msg_id, const uint8_t *bytes,
                        uint32_t length);
/* Forgets every message received (their answers freed). */
void coap_seen_clear(coap_session *session);
uint32_t coap_exchange_lifetime(const coap_session *session);
void coap_session_lock(zvrt_mutex *mutex);
void coap_session_unlock(zvrt_mutex *mutex);

/* A received or made message and everything hanging from it, back to the
 * pool or heap it came from. */
void coap_message_free(zvapi_Coap_Packet_t *message, TX_BYTE_POOL *pool);

/* ---- transactions ------------------------------------------------------ */
typedef struct coap_transaction_params {
    coap_session *session;
    const uint8_t *token;       /* null: generated when token_len > 0 */
    zvapi_Coap_Packet_t *message;
    uint8_t token_len;
} coap_transaction_params;

coap_transaction *transaction_new(const coap_transaction_params *params);
/* 0 sent or waiting, -1 expired (callback called, removed), 100 no pool
 * buffer, 105 the connection failed and the session's transactions were
 * flushed, 160 any other failure. */
int transaction_send(coap_session *session, coap_transaction *t);
/* 1 when the message belonged to a transaction, else 0. *consumed is set
 * when the message went to a transaction's callback. */
int transaction_handleResponse(coap_session *session, coap_connection *peer, zvapi_Coap_Packet_t *message,
                               zvapi_Coap_Packet_t *ack, int *consumed);
void transaction_step(coap_session *session, uint32_t now_ms, uint32_t *next_wakeup_ms);
void transaction_remove(coap_session *session, coap_transaction *t);
void transaction_free(coap_transaction *t, TX_BYTE_POOL *pool);
void Callback_Invoke_If_Send_Failure(coap_session *session);
/* Removes every transaction of the session, after completing each
 * without response when notify is set. */
void transaction_flush(coap_session *session, int notify);
int Callback_Invoke_If_Coap_Event(coap_session *session, int32_t event);

/* ---- connections ------------------------------------------------------- */
int connection_create(coap_session *session, const coap_connection_config *config);
/* Closes the connection, completes every open transaction without
 * response, and connects to peer_host with the configuration's other
 * settings: connection_create's results. */
int coap_reconnect(coap_session *session, coap_connection *conn, const char *peer_host,
                   const coap_connection_config *config);
/* Closes the connection (keeping the session's TLS object, so that DTLS
 * can resume its session) and makes it again to the same peer with the
 * remembered settings: connection_create's results. */
int coap_session_resumption(coap_session *session, coap_connection *conn, int32_t timeout_s);
/* Frees what the session remembers of its connection's configuration. */
void coap_session_forget_config(coap_session *session);
/* 0 sent, 160 failure, -3 resumption failed. A connection idle for more
 * than the session's resumption time-out is re-created first, for a
 * transaction only at its first transmission. */
int coap_buffer_send(coap_session *session, const uint8_t *buffer, uint32_t length, coap_transaction *t);
void connection_free(coap_connection *conn);

/* Milliseconds of uptime, the clock of transactions. */
uint32_t coap_now_ms(void);

#ifdef __cplusplus
}
#endif
