/*
 * The HTTP client demo commands of the "Net" console group ("httpc"): the
 * client started and stopped, four sessions per demo application made
 * directly or through a proxy, optionally over TLS, and their requests.
 * Responses are written to "/datatx/http_app_persist.html" (the header of
 * the last response, then its body) and reported on the console.
 */
#pragma once

#include <stdint.h>

#include "net_http.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HTTPC_DEMO_PERSIST_FILE "/datatx/http_app_persist.html"
#define HTTPC_DEMO_CLIENTS 4u

/* The work of the "httpc" row: 0 done, 1 failed, 2 print the usage. */
int32_t httpc_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

/* A heap text of len letters "A" to "Z" repeated, terminated; null when
 * the memory can't be had. */
char *httpc_make_body(uint32_t len);

#ifdef __cplusplus
}

/* One client record of an application. */
struct httpc_demo_client {
    zvapi_Net_HTTPc_Handle_t session;   /* 0: free */
    uint32_t client_num;                /* 1..4 */
    uint32_t received;                  /* body bytes since the last report */
    net_ssl::zvapi_Net_SSL_Obj_Hdl_t ssl_obj;
    net_ssl::zvapi_Net_SSL_Config_t *ssl_cfg;
    zvapi_Net_HTTPc_Config_t *http_cfg;
    uint8_t proxy_pending;
    uint16_t proxy_port;
    char proxy_target[256];
    uint8_t domain_given;               /* "sslconfig" named a domain (or "domain 0") */
};

/* Record k (0..3) of application app_id; null outside. */
httpc_demo_client *httpc_demo_client_of(uint32_t app_id, uint32_t k);

/* The session callback (zvapi_HTTPc_CB_t) with a record as its argument. */
void httpc_response_cb(void *arg, int32_t state, void *response);
#endif
