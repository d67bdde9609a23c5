// The HTTP client's records, shared by the request side and the "httpc"
// response thread.
#pragma once

#include <stdint.h>

#include "http_port.h"
#include "msg.h"
#include "net_http.h"
#include "zvapi_dnsc.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace http_client {

constexpr int kSessions = 4;
constexpr uint32_t kRxBufSize = 8350;
constexpr uint32_t kWakeBit = 0x2;   // a request was sent: read the responses

enum : uint8_t { ST_IDLE = 1, ST_CONNECTING = 2, ST_CONNECTED = 3 };
enum : uint32_t { FL_RECONNECT = 1 };

// The request side's session record (httpc_session).
struct Session {
    zvapi_Net_HTTPc_Handle_t handle;
    uint32_t index;
    char dns_iface[31];
    uint16_t bind_type;          // 0 none, 2 IPv4, 3 IPv6
    ip46addr bind_addr;
    zvapi_Net_HTTPc_Config_t cfg;   // defaults filled in; sock_opts owned
    uint8_t state;
    uint32_t flags;
    int32_t fd;
    uint16_t family;
    ip46addr server_addr;
    uint16_t port;
    char server[257];
    bool v6_literal;
    uint32_t timeout_ms;
    uint64_t last_ms;
    uint8_t cmd;
    char *body;
    uint32_t body_size, body_len;
    char *hdr;
    uint32_t hdr_size, hdr_len;
    uint8_t *rxbuf;
    bool via_proxy, secure_proxy;
    volatile bool abort;
    uint32_t ssl_obj, ssl_con;
    net_ssl::zvapi_Net_SSL_Config_t *ssl_cfg;
    char *ssl_sni;               // the configuration's SNI name, owned
    bool pending;
    bool reconnect_disabled;
    zvapi_HTTPc_CB_t cb;
    void *arg;
    void *module;                // the user module that owns the session, null for ours
    httpc_rx_t rx;               // the response in progress
};

struct Client {
    bool started;
    bool thread_running;
    zvrt_thread thread;
    zvrt_signal signal;
};

extern Client g_client;
extern zvrt_mutex g_client_mutex;
extern zvrt_mutex g_session_mutex[kSessions];
extern Session *g_slots[kSessions];

// A session with this handle exists (taken under the client mutex).
bool session_exists(zvapi_Net_HTTPc_Handle_t h);
// Closes the TLS connection and the socket, resets the session, state 1.
void disconnect(Session *s);
// The response thread's entry.
void response_thread(void *);

// Delivery of a callback to the session's owner (ours, or a user module's
// pool through its callback).
void deliver(void *ctx, int32_t state, const zvapi_Net_HTTPc_Response_t *r);

}  // namespace http_client
