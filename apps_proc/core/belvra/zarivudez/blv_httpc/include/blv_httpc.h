/*
 * The HTTP client wrapper shared by the firmware download and the device
 * application's transfers: four numbered client slots over the HTTP
 * client, sessions created and connected for a URL in one call (TLS for
 * "https://" with the module's CA list and, when present, its client
 * certificate), requests by method name, and a URL parser.
 *
 * Results are 0 on success and 1 on failure unless stated.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_HTTPC_SLOTS 4u
#define BLV_HTTPC_CONNECT_URL_MAX 64u
#define BLV_HTTPC_BODY_MAX 10240u
#define BLV_HTTPC_HEADER_MAX 350u
#define BLV_HTTPC_BODY_DEFAULT 2048u

#define BLV_CERT_DIR "/customer/cert/"
#define BLV_CERT_CA_PEM "/customer/cert/ca_crt.pem"
#define BLV_CERT_CLIENT_PEM "/customer/cert/client_crt.pem"
#define BLV_CERT_CLIENT_KEY "/customer/cert/client_key.pem"
#define BLV_CERT_CA_STORED "ca_list.bin"
#define BLV_CERT_CLIENT_STORED "client_cert.bin"

/* The HTTP client's response callback: the slot record (as given), the
 * state (1 more to come, 0 complete, negative an error) and the response. */
typedef void (*blv_httpc_cb)(void *slot, int32_t state, void *response);

typedef struct blv_httpc_slot {
    uint32_t session;     /* 0: the slot is free */
    uint32_t number;      /* 1 to 4 */
    uint32_t received;    /* body bytes counted by the default callback */
    uint32_t ssl_obj;     /* 0 for plain HTTP */
    void *ssl_config;     /* an owned TLS configuration, or null */
} blv_httpc_slot;

typedef struct blv_url {
    char *scheme;   /* lower case */
    char *host;
    char *port;
    char *path;     /* without its leading "/" */
    char *query;
    char *fragment;
    char *user;
    char *password;
} blv_url;

int blv_httpc_start(void);
int blv_httpc_stop(void);
int blv_httpc_set_limits(uint32_t body_len, uint32_t header_len);
int blv_httpc_new(const char *connect_url, uint16_t port, uint32_t timeout_ms, blv_httpc_cb cb, uint32_t *number);
int blv_httpc_disconnect(uint32_t number);
int blv_httpc_request(const char *method, uint32_t number, const char *path);
int blv_httpc_set_body(uint32_t number, const char *data, uint32_t length);
int blv_httpc_add_header_field(uint32_t number, const char *name, const char *value);
int blv_httpc_clear_header(uint32_t number);
int blv_httpc_set_param(uint32_t number, const char *key, const char *value);
void blv_httpc_default_callback(void *slot, int32_t state, void *response);
/* The name of a receive-error state (-1 to -8), else "UNKNOWN". */
const char *blv_httpc_rx_error_name(int32_t state);
/* A new text of n letters "A" to "Z" repeating; null without memory. */
char *blv_httpc_test_body(uint32_t n);
/* The slot of a number in use, or null. */
blv_httpc_slot *blv_httpc_slot_of(uint32_t number);

blv_url *blv_url_parse(const char *url);
void blv_url_free(blv_url *url);
/* The URL as it may be printed: a password is shown as "****". */
void blv_url_printable(const char *url, char *out, uint32_t size);

/* 0, -1, or -3 without memory; the caller frees *data. */
int blv_cert_file_read(const char *path, uint8_t **data, uint32_t *size);
int blv_cert_convert_ca(const char *pem_path, const char *stored_name);
int blv_cert_convert_client(const char *cert_path, const char *key_path, const char *stored_name);
int blv_cert_convert_ca_list(const char *const *pem_paths, uint32_t count, const char *stored_name);

#ifdef __cplusplus
}
#endif
