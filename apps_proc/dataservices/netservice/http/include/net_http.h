/*
 * The HTTP client: up to four sessions, each connected to a server directly
 * or through a proxy, over TCP or TLS; requests built from a method, a URL,
 * header fields and a raw or form-encoded body, sent in paced chunks; the
 * "httpc" thread reads the responses and calls each session's callback
 * (http_response.h has the record and the states).
 *
 * Results: 0 success; -1 no memory or failure (and a null handle or a
 * missing required pointer); -2 the slot no longer holds the session; -3 not
 * connected, connection or name resolution failed; -4 sending failed; -5 no
 * memory for the request or URL; -6 busy; -7 invalid argument, handle or
 * command; -8 TLS connection failed; -9 socket creation failed; -10 TLS
 * configuration refused.
 */
#pragma once

#include <stdint.h>

#include "http_response.h"
#include "net_ssl.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t zvapi_Net_HTTPc_Handle_t;   /* 0: none */

typedef void (*zvapi_HTTPc_CB_t)(void *arg, int32_t state, void *response);

typedef struct {
    int32_t level;
    int32_t option;
    void *value;
    uint32_t length;
} zvapi_Net_HTTPc_Sock_Opt_t;

/* Zero fields take the defaults. */
typedef struct {
    uint16_t addr_type;                 /* 0 any, 2 IPv4, 3 IPv6 */
    uint32_t sock_opt_count;
    zvapi_Net_HTTPc_Sock_Opt_t *sock_opts;
    uint16_t send_chunk;                /* bytes, default 2000 */
    uint16_t send_chunk_delay_ms;       /* default 400 */
    uint8_t send_chunk_retries;         /* default 10 */
    uint8_t connect_poll_count;         /* default 15 */
    uint32_t connect_poll_interval_ms;  /* default 500 */
} zvapi_Net_HTTPc_Config_t;

enum { HTTPC_EXT_DNS_IFACE = 1, HTTPC_EXT_BIND_ADDR = 2 };

enum {
    HTTPC_OK = 0, HTTPC_ERR = -1, HTTPC_ERR_STALE = -2, HTTPC_ERR_CONN = -3, HTTPC_ERR_SEND = -4,
    HTTPC_ERR_NOMEM = -5, HTTPC_ERR_BUSY = -6, HTTPC_ERR_INVAL = -7, HTTPC_ERR_TLS = -8, HTTPC_ERR_SOCKET = -9,
    HTTPC_ERR_TLS_CFG = -10,
};

int32_t zvapi_Net_HTTPc_Start(void);
int32_t zvapi_Net_HTTPc_Stop(void);
zvapi_Net_HTTPc_Handle_t zvapi_Net_HTTPc_New_Session(uint32_t timeout_ms, uint32_t ssl_obj, zvapi_HTTPc_CB_t cb,
                                                     void *arg, uint32_t body_size, uint32_t header_size);
int32_t zvapi_Net_HTTPc_Free_Session(zvapi_Net_HTTPc_Handle_t h);
int32_t zvapi_Net_HTTPc_Connect(zvapi_Net_HTTPc_Handle_t h, const char *server, uint16_t port);
int32_t zvapi_Net_HTTPc_Proxy_Connect(zvapi_Net_HTTPc_Handle_t h, const char *server, uint16_t port, uint32_t secure);
int32_t zvapi_Net_HTTPc_Disconnect(zvapi_Net_HTTPc_Handle_t h);
int32_t zvapi_Net_HTTPc_Request(zvapi_Net_HTTPc_Handle_t h, uint32_t cmd, const char *url);
int32_t zvapi_Net_HTTPc_Set_Body(zvapi_Net_HTTPc_Handle_t h, const char *body, uint32_t len);
int32_t zvapi_Net_HTTPc_Set_Param(zvapi_Net_HTTPc_Handle_t h, const char *key, const char *value);
int32_t zvapi_Net_HTTPc_Add_Header_Field(zvapi_Net_HTTPc_Handle_t h, const char *name, const char *value);
int32_t zvapi_Net_HTTPc_Clear_Header(zvapi_Net_HTTPc_Handle_t h);
int32_t zvapi_Net_HTTPc_Configure_SSL(zvapi_Net_HTTPc_Handle_t h, const net_ssl::zvapi_Net_SSL_Config_t *cfg);
int32_t zvapi_Net_HTTPc_Configure(zvapi_Net_HTTPc_Handle_t h, const zvapi_Net_HTTPc_Config_t *cfg);
int32_t zvapi_Net_HTTPc_Extended_Config_Option(zvapi_Net_HTTPc_Handle_t h, uint32_t option, const void *value,
                                               uint32_t length);

/* Start-up init (group 2): binds the module calls 66267..66286 and starts
 * the client. */
void http_client_init(void);
/* The module-call handler of that range (ids without an operation: -1). */
int32_t http_zvapi_dispatch(uint32_t id, uint32_t w0, uint32_t w1, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                            uint32_t a4, uint32_t a5, uint32_t a6, uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
