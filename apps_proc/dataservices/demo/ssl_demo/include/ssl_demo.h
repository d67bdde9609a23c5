/*
 * The TLS and credential demo commands of the "Net" console group:
 * "ssl" (TLS objects per demo application and role: start, stop, config,
 * cert) and "cert" (credentials: get from a certificate server, store,
 * delete, list, convert). The work functions run on the demo application
 * tasks with (word count, words, application id), release the words'
 * texts on every path and answer 0 done, 1 failed, 2 print the row's usage.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "net_ssl.h"
#include "zvcli.h"

#ifdef __cplusplus
extern "C" {
#endif

int32_t ssl_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);
int32_t cert_command(uint32_t count, zvcli_parameter *params, uint32_t app_id);

#ifdef __cplusplus
}

/* The TLS demo context of one application and role. */
struct ssl_demo_context {
    net_ssl::zvapi_Net_SSL_Obj_Hdl_t object;      /* 0: not started */
    net_ssl::zvapi_Net_SSL_Con_Hdl_t connection;  /* 0: none */
    net_ssl::zvapi_Net_SSL_Config_t config;       /* the configuration last parsed */
    uint8_t config_valid;
    uint8_t role;                                 /* 1 server, 2 client */
};

/* The context of application app_id (0, 1) and role (1 server, 2 client);
 * null for other values. */
ssl_demo_context *ssl_demo_context_of(uint32_t app_id, int role);

/* 1 TLS, 2 DTLS, 0 any other protocol value. */
int ssl_protocol_kind(uint16_t protocol);

/* Parses option/value words into cfg (cleared first); 0 or 1 after a
 * printed error. The six outputs are optional (null: not wanted); the
 * session name takes up to 254 characters and a terminator. An SNI name is
 * a heap copy the caller releases with ssl_demo_config_release. */
int ssl_parse_config_args(uint32_t count, zvcli_parameter *params, net_ssl::zvapi_Net_SSL_Config_t *cfg, int is_server,
                          char *session_name, uint32_t *lifetime, uint32_t *conn_timer, uint8_t *alert_epoch0,
                          uint8_t *enforce_secure_reneg, uint8_t *enable_reneg_ext);
int ssl_parse_config_args_basic(uint32_t count, zvcli_parameter *params, net_ssl::zvapi_Net_SSL_Config_t *cfg,
                                int is_server);
/* Releases the configuration's SNI name and clears its reference. */
void ssl_demo_config_release(net_ssl::zvapi_Net_SSL_Config_t *cfg);

void ssl_print_config_usage(const char *head, const char *tail);
void ssl_print_config_where(void);
void ssl_print_config_ext_usage(const char *head);
void ssl_print_sslconfig_usage(const char *head);

/* The IANA number of a cipher word ("ZVAPI_NET_TLS_..."); 0 unknown. */
uint16_t ssl_demo_cipher_number(const char *word);

/* ---- the certificate server's reply ----------------------------------- */

/* Reads a certificate server's reply chunk by chunk into a buffer of
 * exactly the length the header announces. */
class cert_reply_reader {
public:
    enum class State { header, data, done, failed };
    enum class Fault { none, bad_magic, short_header, too_long, no_memory, overrun, closed };
    static constexpr uint32_t kMaxLength = 65535;   // what a slot holds
    static constexpr size_t kHeader = 8;

    cert_reply_reader() = default;
    ~cert_reply_reader();
    cert_reply_reader(const cert_reply_reader &) = delete;
    cert_reply_reader &operator=(const cert_reply_reader &) = delete;

    /* Takes the next chunk (the first must hold the whole header); the
     * state after it. */
    State feed(const uint8_t *chunk, size_t len);
    /* The peer closed or no more data can come. */
    void end();
    State state() const { return state_; }
    Fault fault() const { return fault_; }
    uint32_t announced() const { return announced_; }
    uint32_t received() const { return received_; }
    /* The complete data, handed over (heap, malloc'ed); null unless done. */
    uint8_t *take(uint16_t *len);

private:
    void fail(Fault f);
    State state_ = State::header;
    Fault fault_ = Fault::none;
    uint32_t announced_ = 0;
    uint32_t received_ = 0;
    uint8_t *data_ = nullptr;
};

#endif
