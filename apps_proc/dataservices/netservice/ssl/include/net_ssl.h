/*
 * The TLS layer: TLS objects and connections by handle over the TLS/DTLS
 * engine, run inside the IP stack's receive path so that reading a TLS
 * connection is an ordinary socket receive. The stack starts the layer and
 * calls its socket hooks (C linkage); applications use the SSL_* calls.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct socket;
struct netbuf;

/* The stack's notice to TLS that a socket's state changed. */
typedef void (*ssl_stack_notify_fn)(void *socket, int event);

/* Start of the layer at the end of the stack's start-up; 0 or -1. */
int ssl_stack_init(void);
/* The stack's callback that TLS calls when its records need the stack. */
void ssl_stack_notify_set(ssl_stack_notify_fn fn);

/* ---- socket hooks, called by the stack with net lock 4 held ------------- */
/* In-order bytes that arrived on a stream socket bound to a TLS connection;
 * answers how many the layer took (the rest is not acknowledged). */
uint32_t ssl_sock_rx_input(struct socket *so, const uint8_t *data, uint32_t len);
/* Free space of the socket's receive queue less what the connection holds. */
uint32_t ssl_sock_recv_space(struct socket *so);
/* The reader took bytes: the connection decodes what it still holds. */
void ssl_sock_read_done(struct socket *so);
/* A datagram that arrived on a UDP socket bound to a DTLS connection, with
 * its sender record; 0 when the layer took (and freed) it. */
int ssl_udp_input(struct socket *so, struct netbuf *pkt, const void *sender);
/* A non-IP socket's receive routine: a downlink message through the socket's
 * DTLS connection when it has one, else straight to nonip_soinput; takes
 * the stack lock. 0 when taken (and freed or kept), else the caller frees. */
int ssl_raw_input(struct netbuf *pkt, void *so);
/* The socket closed or was reset under its connection. */
void ssl_sock_close_hook(struct socket *so);

#ifdef __cplusplus
}

namespace net_ssl {

typedef uint32_t zvapi_Net_SSL_Obj_Hdl_t;
typedef uint32_t zvapi_Net_SSL_Con_Hdl_t;

/* Roles and protocols. */
constexpr int SSL_SERVER_ROLE = 1, SSL_CLIENT_ROLE = 2;
constexpr int SSL_TLS_PROTOCOL = 1, SSL_DTLS_PROTOCOL = 2;

/* Record-layer results. */
constexpr int32_t SSL_CERT_ERROR = -20001, SSL_INTERNAL_FAILURE = -20002, SSL_HANDSHAKE_NOT_COMPLETE = -20003,
                  SSL_ALERT_RECEIVED = -20004, SSL_CONNECTION_FINISHED = -20005, SSL_MORE_DATA = -20006,
                  SSL_CONNECTED = -20007, SSL_CERT_EXPIRED = -20008, SSL_CERT_NAME_MISMATCH = -20009,
                  SSL_CERT_UNTRUSTED = -20010, SSL_NO_NETBUFS = -20011, SSL_SOCKET_CLOSED = -20012,
                  SSL_HANDSHAKE_TIMEOUT = -9;

#pragma pack(push, 1)
typedef struct {
    uint8_t domain;          /* check the host name */
    uint8_t time_validity;   /* check the validity times */
    uint8_t send_alert;      /* a failed check ends the connection with an alert */
    char match_name[64];
} zvapi_Net_SSL_Verify_Policy_t;
#pragma pack(pop)
static_assert(sizeof(zvapi_Net_SSL_Verify_Policy_t) == 67, "the policy is 67 bytes");

typedef struct {
    uint16_t protocol;       /* 0 default; TLS 0x31..0x33, DTLS 0xEF, 0xED */
    uint16_t cipher[8];      /* IANA numbers, 0 skipped */
    zvapi_Net_SSL_Verify_Policy_t verify;
    uint8_t pad;
    uint16_t max_frag_len;
    uint16_t max_frag_len_neg_disable;
    uint16_t sni_name_size;
    const char *sni_name;
} zvapi_Net_SSL_Config_t;

/* Credential kinds. */
constexpr int SSL_CERTIFICATE_TYPE = 1, SSL_CA_LIST_TYPE = 2, SSL_PSK_TABLE_TYPE = 3, SSL_DI_CERT_TYPE = 4;

typedef struct {
    const uint8_t *ca_Buf;
    uint32_t ca_Size;
} zvapi_Net_SSL_CA_Info_t;

/* Input of SSL_cert_convert_and_store: the kind and its record. */
typedef struct {
    uint8_t type;
    union {
        struct {
            const uint8_t *cert_Buf;
            uint32_t cert_Size;
            const uint8_t *key_Buf;
            uint32_t key_Size;
            const char *pass_Key;
        } cert;
        struct {
            uint32_t ca_Cnt;
            const zvapi_Net_SSL_CA_Info_t *ca_Info[10];
        } ca_List;
        struct {
            uint32_t psk_Size;
            const uint8_t *psk_Buf;
        } psk_Tbl;
        struct {
            uint32_t di_Size;
            const uint8_t *di_Buf;
        } di;
    } info;
} zvapi_Net_SSL_Cert_Info_t;

int SSL_cert_convert_and_store(const zvapi_Net_SSL_Cert_Info_t *info, const char *name);
/* Stores a credential in its stored form; without data deletes it. */
int ssl_store_cert_file(const char *name, int kind, const uint8_t *data, uint32_t len);
int SSL_cert_load(zvapi_Net_SSL_Obj_Hdl_t obj, int kind, const char *name);
/* A device-identity certificate's identifier: its type (1 common name,
 * 2 a DNS alternative name, 4 a URI alternative name) and its name, at most
 * 64 bytes, zero-terminated. */
typedef struct {
    uint8_t type;
    char name[67];
} zvapi_Net_SSL_Identifier_t;
static_assert(sizeof(zvapi_Net_SSL_Identifier_t) == 68, "the identifier record is 68 bytes");

/* Loads the stored device-identity certificates NAME into a client object
 * as the references its peer must present, and gives the identifier of the
 * last one: 0, -1 a failure, -2 bad arguments, -3 not stored or not
 * readable. */
int SSL_cert_load_get_identifier(zvapi_Net_SSL_Obj_Hdl_t obj, zvapi_Net_SSL_Identifier_t *id, const char *name);
/* Up to 10 names of stored credentials of a kind; the count or -1, -2. */
int SSL_cert_list(int kind, char names[10][64]);
int Is_SSL_cert_file_exist(const char *name, int kind);

/* Buffers of a module's zero-copy socket I/O. flags bit 0 clear: a plain
 * heap block; bit 0 set, bit 1 clear: a packet buffer of the stack's pool
 * with 88 bytes of head room; both set: refused. Update copies into a
 * plain block at the offset (the length, or -1 past its end) or appends to
 * the packet at the offset (what fit); -1 for missing arguments. */
void *zvapi_Net_Buf_Alloc(uint32_t size, uint32_t flags);
int32_t zvapi_Net_Buf_Free(void *buf, uint32_t flags);
int32_t zvapi_Net_Buf_Update(void *buf, uint32_t offset, const void *data, uint32_t len, uint32_t flags);

int SSL_init();
zvapi_Net_SSL_Obj_Hdl_t SSL_obj_new(int role);
int SSL_obj_free(zvapi_Net_SSL_Obj_Hdl_t obj);
zvapi_Net_SSL_Con_Hdl_t SSL_con_new(zvapi_Net_SSL_Obj_Hdl_t obj, int protocol);
int SSL_fd_set(zvapi_Net_SSL_Con_Hdl_t con, int32_t fd);
int SSL_configure(zvapi_Net_SSL_Con_Hdl_t con, const zvapi_Net_SSL_Config_t *cfg);
int SSL_Set_Extended_Option(zvapi_Net_SSL_Con_Hdl_t con, int option, const void *value, uint32_t len);
int SSL_connect(zvapi_Net_SSL_Con_Hdl_t con);
int SSL_accept(zvapi_Net_SSL_Con_Hdl_t con);
int SSL_read(zvapi_Net_SSL_Con_Hdl_t con, void *buf, int32_t len);
int SSL_write(zvapi_Net_SSL_Con_Hdl_t con, const void *buf, int32_t len);
int SSL_shutdown(zvapi_Net_SSL_Con_Hdl_t con);
int SSL_send_alert(zvapi_Net_SSL_Con_Hdl_t con, int level, int desc);

/* The live objects and connections, one text line each (for the control
 * socket): "object H role R connections N cert P ca P psk P" and
 * "connection H object H protocol P socket FD result N". */
void SSL_describe(void (*line)(const char *text, void *ctx), void *ctx);

}  // namespace net_ssl
#endif
