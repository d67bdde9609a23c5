// The TLS layer's records and what its files share.
#pragma once

#include <stdint.h>

#include <vector>

#include "msg.h"
#include "net_port.h"
#include "net_ssl.h"
#include "zv_tls.h"

MSG_SSID_REGISTER(MSG_SSID_DS);

namespace net_ssl {

constexpr int kSlots = 10;

// A reference an object holds to a cached credential.
struct CacheRef {
    int cache;
    const uint8_t *data;
};

// A device-identity reference: the peer must present a copy of it.
struct DiRef {
    std::vector<uint8_t> der;
    uint8_t ident[65];
};

struct SslObj {
    int role = SSL_CLIENT_ROLE;
    zv_tls::Context *eng = nullptr;
    int cons = 0;            // live connections
    bool has_certs = false;
    bool has_ca = false;
    bool has_psk = false;
    // the credentials' file paths: they name the object's session files
    char cert_path[256] = {};
    char ca_path[256] = {};
    char psk_path[256] = {};
    // device-identity references; in use once one is loaded
    std::vector<DiRef> di;
    bool di_in_use = false;
    // the cached credentials loaded into it, released when it goes
    std::vector<CacheRef> refs;
};

struct SslCon {
    uint32_t handle = 0;
    SslObj *obj = nullptr;
    zv_tls::Con *eng = nullptr;
    int protocol = SSL_TLS_PROTOCOL;
    int32_t fd = 0;
    struct socket *so = nullptr;
    uint16_t frag_size = 0;
    int32_t last = 0;
    uint16_t mtu = 1460, inbuf_after = 1460;
    uint16_t max_frag_len = 0, neg_off = 0;
    uint32_t cap = 5000;
    zvapi_Net_SSL_Verify_Policy_t verify{};
    char session_name[256] = {};
    uint32_t hs_timeout_ms = 60000;
    uint32_t lifetime = 86400;
    uint8_t no_close_notify = 0, alert_epoch0 = 0, enforce_reneg = 0, reneg_seen = 0, reneg_ext = 0;
    int32_t cert_status = 0;
    bool finished = false;   // an alert, a fatal error or the socket gone
    bool waiting = false;
    osport_event ev{};
    char *sni = nullptr;
    // decrypted bytes the socket's queue could not take yet (no buffers)
    std::vector<uint8_t> plain;
    // the sender of the datagram being decoded (DTLS), as the socket records it
    uint8_t from[28] = {};
    uint32_t from_len = 0;
    char session_file[256] = {};
    uint16_t suites[8] = {};   // the configured suites, for the session offered
    int suites_n = 0;
    // receive paths working on the connection, under the stack lock; a
    // non-IP send lets that lock go, so a shutdown waits for them to leave
    uint32_t inputs = 0;
};

// Lookup under net lock 11; null when the handle finds nothing.
SslObj *obj_find(uint32_t handle);
SslCon *con_find(uint32_t handle);
// Releases a connection's slot and map entry (net lock 11 taken inside).
void con_release(SslCon *c);

// Record processing of a connection (net lock 4 held): runs the handshake
// or decodes what the engine holds into the socket; the stored result.
int32_t ssl_handshake(SslCon *c);
// Sends what the engine produced through the socket (net lock 4 held);
// 0, or -20012 on a short send.
int32_t ssl_flush(SslCon *c);
// Moves what a server's peer sent before the bind into the engine (lock 4).
int32_t ssl_take_early_bytes(SslCon *c);
// The certificate check at the end of a client's handshake.
int32_t ssl_cert_verify(SslCon *c);
// Makes the bound socket's receive buffer hold a record of the maximum
// fragment length besides a segment in flight (net lock 4 held).
void ssl_fit_receive_buffer(SslCon *c);
// The protocol default fragment size of the connection's socket.
uint16_t ssl_protocol_frag(const SslCon *c);
// The engine's check of a server's presented certificates against the
// object's device-identity references: 0, or the alert to end with.
int ssl_di_check(void *obj, const uint8_t *const *der, const size_t *len, int n);
// Random bytes for handles and the engine.
int ssl_random(void *arg, uint8_t *out, size_t len);

// Credentials in the engine's forms, as the store hands them over.
int ssl_obj_use_ca(uint32_t obj, const uint8_t *data, uint32_t len);
int ssl_obj_add_ca_der(uint32_t obj, const uint8_t *der, uint32_t len);
int ssl_obj_use_psk(uint32_t obj, const uint8_t *id, uint32_t id_len, const uint8_t *key, uint32_t key_len);
int ssl_obj_use_cert(uint32_t obj, const uint8_t *cert, uint32_t cert_len, const uint8_t *key, uint32_t key_len);

// Session files: offered before a client's handshake, written after a full one.
void ssl_session_load(SslCon *c);
void ssl_session_save(SslCon *c, int32_t status);
void TlsEngineCon_deleteSession(SslCon *c);

// The stored forms read back (the loaders' parsers; any bytes may come).
struct CertForm {
    const uint8_t *cert;
    size_t cert_len;
    const uint8_t *key;
    size_t key_len;
};
struct PskEntry {
    const uint8_t *id;
    size_t id_len;
    const uint8_t *key;
    size_t key_len;
};
constexpr size_t kSessionRecord = 108;
struct SessionRecord {
    zv_tls::Session s;
    uint32_t created;    // Unix seconds
    uint32_t lifetime;   // seconds
    int32_t status;      // the server check's verdict stored with it
};
// A certificate with its key (kind 1): the DER chain and the key's DER.
bool ssl_form_cert(const uint8_t *v, size_t n, CertForm *out);
// A CA list (kind 2): each DER certificate in turn; their count, or -1 when
// there is none or bytes are left over.
int ssl_form_ca_list(const uint8_t *v, size_t n, void (*each)(void *arg, const uint8_t *der, size_t len), void *arg);
// The first entry of a PSK table (kind 3), the one a connection offers.
bool ssl_form_psk_first(const uint8_t *v, size_t n, PskEntry *out);
// A session record: 0, -1 another length, -2 a session id of no length.
int ssl_session_parse(const uint8_t *v, size_t n, SessionRecord *out);

// The credential caches: one per kind (1..4) and one for session files.
constexpr int kCacheSessions = 5, kCacheCount = 6;
// The plaintext of a stored file by path, shared: 0; -2 bad arguments or
// the reading another user waited for failed; -4 the file could not be read.
int ssl_cert_cache_get(int cache, const char *path, const uint8_t **data, size_t *len);
// Drops one reference to data; the last one wipes and frees it.
void ssl_cert_cache_release(int cache, const uint8_t *data);
// The file at path was written or deleted: later users read it anew.
void ssl_cert_cache_forget(const char *path);

// The credential store.
int ssl_store_init();
int ssl_cert_path(const char *name, int kind, char *out, size_t cap);
int ssl_store_encrypt_file(const char *path, const uint8_t *data, uint32_t len);
int ssl_store_decrypt_file(const char *path, std::vector<uint8_t> *plain);
// Forgets the key blob held in memory (and the count of invalid-blob
// answers unless keep_count): the next use reads the files again.
// (Also declared for other components' fixtures in net_ssl_testing.h.)
void ssl_store_reset_for_tests(bool keep_count);
void ssl_store_reset_for_tests();
// PSK text to the stored table; 0, or -1 and nothing for any bad line.
int ssl_psk_parse(const char *text, size_t len, std::vector<uint8_t> *table);

}  // namespace net_ssl
