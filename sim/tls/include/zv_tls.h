/*
 * The TLS/DTLS engine: contexts per role and credential set, connections
 * over them, and records passing through memory. The caller feeds the bytes
 * it received (a stream for TLS, one datagram per call for DTLS) and takes
 * the records the engine produced, which it sends itself; nothing here
 * touches a socket, a clock or a random source of its own.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zv_tls {

struct Context;
struct Con;

/* Random bytes for the engine: 0 on success. */
using RandomFn = int (*)(void *arg, uint8_t *out, size_t len);
/* Milliseconds of the caller's clock (DTLS retransmission). */
using ClockFn = uint64_t (*)(void *arg);

constexpr int kRoleServer = 1, kRoleClient = 2;
constexpr int kTls = 1, kDtls = 2;

/* Outcomes of process(). */
enum class Step {
    kAppData,        /* plaintext was written into the caller's buffer */
    kWantMore,       /* the input is used up */
    kHandshakeDone,  /* the handshake just completed */
    kAlertSent,      /* the engine produced a fatal alert (in the output) */
    kAlertRecv,      /* an alert arrived (level and description given) */
    kCloseNotify,    /* the peer's close-notify arrived */
    kCertError,      /* the peer's certificate could not be taken */
    kNoMemory,
    kError,
};

Context *context_new(int role);
void context_free(Context *ctx);
/* CA list from PEM or DER certificates; 0, -1 unparsable. */
int context_set_ca(Context *ctx, const uint8_t *data, size_t len);
bool context_has_ca(const Context *ctx);
/* Own certificate (PEM or DER chain) with its private key; 0, -1. */
int context_add_cert(Context *ctx, const uint8_t *cert, size_t cert_len, const uint8_t *key, size_t key_len);

/* One DER certificate more into the CA list; 0, -1. */
int context_add_ca_der(Context *ctx, const uint8_t *der, size_t len);
/* The PSK the connections made afterwards offer; 0, -1. */
int context_set_psk(Context *ctx, const uint8_t *identity, size_t id_len, const uint8_t *key, size_t key_len);

/* A check of the peer's presented certificates (DER, its own first), run
 * inside the handshake as soon as they are parsed and before anything more
 * is sent: 0 goes on, any other value is the description of the fatal
 * alert that ends the handshake. Only a client checks its server. */
using PeerCheckFn = int (*)(void *arg, const uint8_t *const *der, const size_t *len, int n);
void context_set_peer_check(Context *ctx, PeerCheckFn fn, void *arg);

/* A certificate's identifier: a type byte (2 the first DNS name of its
 * alternative names, 4 else their first URI, 1 else the common name with
 * its terminating zero) and up to 64 name bytes, zero-filled; size counts
 * the name bytes. */
struct Identifier {
    uint8_t bytes[65];
    size_t size;
};
/* 0; -1 the certificate has none; -2 it does not parse. */
int cert_identifier(const uint8_t *der, size_t len, Identifier *out);

/* PEM (or DER) certificates to DER, one call per certificate found: 0, or
 * -1 when none parses. */
int certs_to_der(const uint8_t *data, size_t len, void (*each)(void *arg, const uint8_t *der, size_t n), void *arg);
/* A private key (PEM or DER) to DER, checked against the certificate's
 * public key when cert is given: 0, -1 unparsable, -2 not its key. */
int key_to_der(const uint8_t *key, size_t key_len, const uint8_t *cert_der, size_t cert_len, uint8_t *out,
               size_t cap, size_t *out_len);

Con *con_new(Context *ctx, int protocol, RandomFn rng, void *rng_arg, ClockFn clock, void *clock_arg);
void con_free(Con *con);
/* Fixes the version (minor: 1 TLS 1.0 .. 3 TLS 1.2; DTLS 2 is 1.0, 3 1.2). */
int con_set_version(Con *con, int minor);
/* Enables an IANA suite; -1 when the engine does not know it. */
int con_add_suite(Con *con, uint16_t suite);
int con_set_sni(Con *con, const char *name);
/* Maximum fragment length extension, 1..4 (512 .. 4096); 0 none. */
int con_set_mfl(Con *con, int code);
/* True when the server's hello answered the maximum fragment length the
 * client asked for (false when it asked for none). */
bool con_mfl_answered(const Con *con);
/* The DTLS retransmission interval bounds in milliseconds. */
void con_set_dtls_timeouts(Con *con, uint32_t min_ms, uint32_t max_ms);
/* The current DTLS retransmission interval in milliseconds. */
uint32_t con_dtls_interval_ms(const Con *con);

/* A DTLS server's client: its transport address (the caller's bytes, the
 * same for every datagram of that client), which the hello-verify cookie
 * binds the handshake to. A DTLS server completes no handshake without it.
 * 0, -1. */
int con_set_peer_id(Con *con, const uint8_t *id, size_t len);

/* Appends received bytes (DTLS: one datagram). 0, -1 no memory. */
int con_input(Con *con, const uint8_t *data, size_t len);
/* Bytes received but not decoded yet. */
size_t con_input_pending(const Con *con);
/* Runs the handshake or decodes records. *len in: buffer size, out: bytes. */
Step con_process(Con *con, uint8_t *out, size_t *len, int *alert_level, int *alert_desc);
/* Records produced and not taken yet, in bytes. */
size_t con_output_len(const Con *con);
/* Length of the next unit to send (one datagram for DTLS, the whole run
 * for TLS), 0 when none; take() copies it out (cap at least that) and drops it. */
size_t con_output_next(const Con *con);
size_t con_output_take(Con *con, uint8_t *dst, size_t cap);
/* Encrypts one fragment into the output; 0, -1. */
int con_encrypt(Con *con, const uint8_t *data, size_t len);
/* Builds an alert into the output; 0, -1. */
int con_alert(Con *con, int level, int desc);
bool con_handshake_done(const Con *con);
/* Record overhead of a protected record in bytes (header, IV, MAC, padding). */
int con_record_overhead(const Con *con);

/* A session as a client keeps it for resumption by id. */
struct Session {
    uint8_t id[32];
    size_t id_len;
    uint16_t suite;
    uint8_t master[48];
    int64_t start;   // Unix seconds
    uint16_t version;   // major in the high byte
};
/* The session the handshake negotiated; false when there is none. */
bool con_session(const Con *con, Session *out);
/* Offers a session in the next ClientHello; 0, -1. */
int con_offer_session(Con *con, const Session &s);
/* True when the completed handshake resumed the offered session. */
bool con_resumed(const Con *con);
/* True when the engine knows the suite. */
bool suite_known(uint16_t suite);

/* The peer's certificate chain as the layer checks it. */
struct CertTime {
    int year, mon, day, hour, min, sec;
};
struct PeerCert {
    char cn[256];
    CertTime not_before, not_after;
    uint8_t serial[32];
    size_t serial_len;
};
/* True when the chain ended at a certificate of the CA list. */
bool con_chain_trusted(const Con *con);
/* Number of certificates the peer presented (0: none). */
int con_peer_count(const Con *con);
/* Facts of the i-th certificate of the chain (0 the peer's own). */
bool con_peer_cert(const Con *con, int i, PeerCert *out);
/* The i-th alternative DNS name of the peer's own certificate, or false. */
bool con_peer_alt_name(const Con *con, int i, char *out, size_t cap);

}  // namespace zv_tls
