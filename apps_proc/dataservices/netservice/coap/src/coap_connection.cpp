// CoAP connections: the session's datagram socket to its one peer, made
// from a connection configuration, and the sending of serialised messages.
#include <cstdio>
#include <cstring>

#include "coap_session.h"
#include "ds_util.h"
#include "memheap.h"
#include "net_port.h"
#include "net_ssl.h"
#include "net_text.h"
#include "socket.h"
#include "time_of_day.h"
#include "zvapi_dnsc.h"
#include "zvapi_dss.h"

namespace {

constexpr int kLogLevel = 2;
constexpr int32_t kSocketLevel = -1;   // the socket level of the option calls

uint32_t now_s() { return coap_now_ms() / 1000u; }

// An address of the family from text and port; its length, or 0.
uint16_t make_addr(uint16_t family, const char *host, uint16_t port, uint8_t out[36]) {
    std::memset(out, 0, 36);
    if (family == COAP_FAMILY_IPV4) {
        so_sockaddr_in a{};
        a.family = SO_AF_INET;
        a.port = __builtin_bswap16(port);
        if (host != nullptr && ipstack::inet_pton(SO_AF_INET, host, &a.addr) != 0) return 0;
        std::memcpy(out, &a, sizeof a);
        return sizeof a;
    }
    if (family == COAP_FAMILY_IPV6) {
        so_sockaddr_in6 a{};
        a.family = SO_AF_INET6;
        a.port = __builtin_bswap16(port);
        if (host != nullptr && ipstack::inet_pton(SO_AF_INET6, host, a.addr) != 0) return 0;
        std::memcpy(out, &a, sizeof a);
        return sizeof a;
    }
    return 0;
}

int32_t create_socket(uint16_t family, const uint8_t *local, uint16_t local_len, void *nonip_call_handle) {
    if (family == COAP_FAMILY_NONIP) {
        ds_log(kLogLevel, __LINE__, "COAP: Binding to NON-IP Socket with Call Handle: %d",
               int(uintptr_t(nonip_call_handle)));
        const int32_t fd = zvapi_socket(SO_AF_NONIP, SOCK_NONIP_T, 0);
        if (fd < 0) {
            ds_log(kLogLevel, __LINE__, "COAP: Create Socket failed");
            return -1;
        }
        // the handle is the data call's (a 32-bit value carried as a pointer)
        const uint32_t hndl = uint32_t(uintptr_t(nonip_call_handle));
        if (zvapi_setsockopt(fd, kSocketLevel, SO_NONIP_DSSHNDL, &hndl, 4) != 0) {
            ds_log(kLogLevel, __LINE__, "COAP: Set sock failed for NON IP DataCall Handle");
            zvapi_socketclose(fd);
            return -1;
        }
        return fd;
    }
    const int32_t fd = zvapi_socket(family == COAP_FAMILY_IPV6 ? SO_AF_INET6 : SO_AF_INET, SOCK_DGRAM_T, 0);
    if (fd < 0) {
        ds_log(kLogLevel, __LINE__, "COAP: Create Socket failed");
        return -1;
    }
    if (local != nullptr && zvapi_bind(fd, local, local_len) != 0) {
        ds_log(kLogLevel, __LINE__, "COAP: Bind failed in create_socket");
        zvapi_socketclose(fd);
        return -1;
    }
    return fd;
}

// The host of a device-identity certificate's identifier: a "coap://"
// or "coaps://" URI's host, else the identifier itself as a name.
char *net_extract_host(const char *identifier, char out[64]) {
    if (identifier == nullptr || identifier[0] == 0) return nullptr;
    if (coap_uri_host(identifier, out) != nullptr) return out;
    if (std::strchr(identifier, '/') != nullptr || std::strlen(identifier) >= 64) return nullptr;
    std::strcpy(out, identifier);
    return out;
}

// The DNS servers of the call's address record of the session's family
// (asked by family, so an IPv6 session on a dual-IP call whose IPv6 half
// is down gets no IPv4 servers read as IPv6 ones) and its interface name
// (at most 20 characters). False when the call has neither.
bool call_dns(zvapi_DSS_Hndl_t call, uint16_t family, char dns[2][48], char ifname[21]) {
    uint32_t count = 0;
    zvapi_DSS_Addr_Info_t a = {};
    if (zvapi_DSS_Get_IP_Addr_Count(call, &count) != 0 || count == 0 ||
        zvapi_DSS_Get_IP_Addr_per_family(call, &a, family == COAP_FAMILY_IPV6 ? 6u : 4u) != 0) {
        ds_log(kLogLevel, __LINE__, "LWM2M_LOG : Failed to get primary and secondary DNS IP Address %d", -1);
        return false;
    }
    const int af = family == COAP_FAMILY_IPV6 ? SO_AF_INET6 : SO_AF_INET;
    dns[0][0] = dns[1][0] = 0;
    if (a.dns1_valid && ipstack::inet_ntop(af, a.dns1, dns[0], 48) == nullptr) dns[0][0] = 0;
    if (a.dns2_valid && ipstack::inet_ntop(af, a.dns2, dns[1], 48) == nullptr) dns[1][0] = 0;
    std::memset(ifname, 0, 21);
    if (zvapi_DSS_Get_Device_Name(call, ifname, 21) != 0 || ifname[0] == 0) {
        ds_log(kLogLevel, __LINE__, "LWM2M_LOG : Fetching iface name failed ");
        return false;
    }
    return true;
}

// The name the peer's certificate must carry, from the identifier of the
// device-identity certificate: its host, which must be an address literal
// or resolve in the session's address family (2 IPv4, 3 IPv6). 0 or -1.
//
// With the connection's data call the name is resolved on the call's
// interface with the DNS servers the call brought. A connection without
// one (the LwM2M client hands its call only to connections without
// security) resolves with the DNS client's configured servers instead:
// failing it for want of a call would refuse every such server.
int resolve_identifier(const net_ssl::zvapi_Net_SSL_Identifier_t &id, void *call_handle, uint16_t family,
                       char match[64]) {
    char ident[68];
    std::memcpy(ident, id.name, sizeof id.name);
    ident[sizeof id.name] = 0;
    ds_log(kLogLevel, __LINE__, "COAP_LOG_INFO: Identifier %s", ident);
    if (net_extract_host(ident, match) == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP: host parsing from identifier is failed");
        return -1;
    }
    uint8_t addr[16];
    if (ipstack::inet_pton(SO_AF_INET, match, addr) == 0 || ipstack::inet_pton(SO_AF_INET6, match, addr) == 0) {
        ds_log(kLogLevel, __LINE__, "COAP: identifier is IPv4 literal and no need to resolve further %s", match);
        return 0;
    }
    if (family != COAP_FAMILY_IPV4 && family != COAP_FAMILY_IPV6) {
        ds_log(kLogLevel, __LINE__, "Incorrect IP type %d ", int(family));
        return -1;
    }
    // the handle is the data call's (a 32-bit value carried as a pointer)
    const auto call = zvapi_DSS_Hndl_t(uintptr_t(call_handle));
    char dns[2][48] = {}, ifname[21] = {};
    if (call != 0 && !call_dns(call, family, dns, ifname)) return -1;
    // the DNS client counts its starts: this one's stop leaves it running
    // for whoever else started it
    const int started = zvapi_Net_DNSc_Command(ZVAPI_DNSC_START);
    if (started != 0) {
        ds_log(kLogLevel, __LINE__, "COAP : DNS client start failed %d", started);
        return -1;
    }
    // a server the interface has already (an earlier lookup's) is refused: only logged
    if (dns[0][0] != 0) {
        const int added = zvapi_Net_DNSc_Add_Server_on_iface(dns[0], ZVAPI_DNSC_ANY_SLOT, ifname);
        if (added != 0) ds_log(kLogLevel, __LINE__, "LWM2M_LOG : Addding Primary DNS Server failed %d", added);
    }
    if (dns[1][0] != 0) {
        const int added = zvapi_Net_DNSc_Add_Server_on_iface(dns[1], ZVAPI_DNSC_ANY_SLOT, ifname);
        if (added != 0) ds_log(kLogLevel, __LINE__, "LWM2M_LOG : Addding Secondary DNS Server failed %d", added);
    }
    ip46addr a{};
    a.type = uint16_t(family);
    ds_log(kLogLevel, __LINE__, "COAP : Trying DNS resolve for %s on %s", match, call != 0 ? ifname : "default");
    const int rc = call != 0 ? zvapi_Net_DNSc_Reshost_on_iface(match, &a, ifname) : zvapi_Net_DNSc_Reshost(match, &a);
    zvapi_Net_DNSc_Command(ZVAPI_DNSC_STOP);
    if (rc != 0) {
        ds_log(kLogLevel, __LINE__, "COAP: DNS Server not resolved %d", rc);
        return -1;
    }
    ds_log(kLogLevel, __LINE__, "COAP: Intentifer is resolved to %s", match);
    return 0;
}

// The credentials of a new TLS object by security mode: the PSK table
// (mode 0), or the CA list, else the device-identity certificate, and the
// certificate (mode 2; a CA list that does not load leaves the peer
// unverifiable, which the handshake then reports). False when a required
// credential did not load.
bool load_credentials(coap_session *s, uint32_t obj, const coap_connection_config *cfg, int fd) {
    using namespace net_ssl;
    s->di_match[0] = 0;
    if (cfg->sec_mode == COAP_SEC_PSK) {
        ds_log(kLogLevel, __LINE__, "COAP: ssl_cfg->sec_mode is : %d", int(cfg->sec_mode));
        ds_log(kLogLevel, __LINE__, "COAP: Loading PSK certificate: %s", cfg->psk_name);
        return SSL_cert_load(obj, SSL_PSK_TABLE_TYPE, cfg->psk_name) == 0;
    }
    if (cfg->sec_mode != COAP_SEC_CERTIFICATE) return true;
    if (cfg->ca_list_name != nullptr) {
        if (SSL_cert_load(obj, SSL_CA_LIST_TYPE, cfg->ca_list_name) != 0)
            ds_log(kLogLevel, __LINE__, "COAP: Unable to load %s from FLASH", cfg->ca_list_name);
    } else if (cfg->di_cert_name != nullptr) {
        zvapi_Net_SSL_Identifier_t id{};
        if (SSL_cert_load_get_identifier(obj, &id, cfg->di_cert_name) != 0) {
            ds_log(kLogLevel, __LINE__, "COAP: Unable to load DI Certificate %s from FLASH and get Identifier",
                   cfg->di_cert_name);
            return false;
        }
        ds_log(kLogLevel, __LINE__, "COAP: zvapi_Net_SSL_Cert_Load_Get_Identifier ");
        if (resolve_identifier(id, cfg->nonip_call_handle, cfg->family, s->di_match) != 0) {
            ds_log(kLogLevel, __LINE__, "COAP: Unable to find and resolve Ref Indentifier from DI Cert %d", fd);
            s->di_match[0] = 0;
            return false;
        }
        ds_log(kLogLevel, __LINE__, "COAP: cfg->verify.match_Name(IP non-literal case) : %s", s->di_match);
    }
    if (cfg->cert_name != nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP: ssl_cfg->sec_mode is : %d", int(cfg->sec_mode));
        if (SSL_cert_load(obj, SSL_CERTIFICATE_TYPE, cfg->cert_name) != 0) {
            ds_log(kLogLevel, __LINE__, "COAP: Unable to load from FLASH CERT,closing socket %d", fd);
            return false;
        }
    }
    return true;
}

// A connection that may be made again after an idle time keeps its DTLS
// session for resumption: named after its peer (one kept session per
// server, not one per CoAP session) and kept for a day, the longest the
// TLS layer allows.
void keep_session(uint32_t con, const coap_connection_config *cfg) {
    constexpr uint32_t kLifetimeS = 86400;
    char name[80];
    snprintf(name, sizeof name, "coap_%s_%u", cfg->peer_host, unsigned(cfg->peer_port));
    for (char *p = name; *p; ++p)
        if (*p == ':' || *p == '%') *p = '-';   // IPv6 literals: keep the file name plain
    if (net_ssl::SSL_Set_Extended_Option(con, 0, name, uint32_t(strlen(name) + 1)) != 0 ||
        net_ssl::SSL_Set_Extended_Option(con, 1, &kLifetimeS, sizeof kLifetimeS) != 0)
        ds_log(kLogLevel, __LINE__, "COAP: the DTLS session is not kept for resumption");
}

// A silent peer ends the handshake when a request of the session would
// have been given up: its flights go again at doubling waits until the
// wait reaches the session's ACK time-out doubled once per retransmission
// (32 s with the usual 2 s and 4), not after the TLS layer's minute.
void bound_handshake(const coap_session *s, uint32_t con) {
    uint32_t bound = s->ack_timeout_s;
    for (uint32_t i = 0; i < s->max_retransmissions && bound < 60; ++i) bound *= 2;
    if (bound < 1 || bound > 60) bound = 60;
    if (net_ssl::SSL_Set_Extended_Option(con, 2, &bound, sizeof bound) != 0)
        ds_log(kLogLevel, __LINE__, "COAP: the DTLS handshake keeps the TLS layer's time-out");
}

// The DTLS connection of a new socket, with the session's TLS object
// (made and loaded with its credentials on first use): 0 or -3,
// everything of this attempt undone.
int dtls_connect(coap_session *s, coap_connection *conn, const coap_connection_config *cfg) {
    using namespace net_ssl;
    if (s->tls_object == 0) {
        const uint32_t obj = SSL_obj_new(SSL_CLIENT_ROLE);
        if (obj == 0) {
            ds_log(kLogLevel, __LINE__, "COAP:Error: Unable to create SSL contextclosing socket %d", int(conn->fd));
            return COAP_CONN_TLS_FAILED;
        }
        if (!load_credentials(s, obj, cfg, int(conn->fd))) {
            SSL_obj_free(obj);
            return COAP_CONN_TLS_FAILED;
        }
        s->tls_object = obj;
        s->sec_mode = cfg->sec_mode;
    }
    const uint32_t con = SSL_con_new(s->tls_object, SSL_DTLS_PROTOCOL);
    if (con == 0) {
        ds_log(kLogLevel, __LINE__, "COAP:SSL configure failed (Unable to create SSL context),closing socket %d",
               int(conn->fd));
        return COAP_CONN_TLS_FAILED;
    }
    // with device-identity references the peer's name is their identifier's host
    zvapi_Net_SSL_Config_t tls;
    std::memcpy(&tls, cfg->tls_config, sizeof tls);
    if (s->di_match[0] != 0) {
        tls.verify.domain = 1;
        std::memset(tls.verify.match_name, 0, sizeof tls.verify.match_name);
        std::memcpy(tls.verify.match_name, s->di_match, std::strlen(s->di_match));
    }
    int rc = SSL_configure(con, &tls);
    if (rc != 0) ds_log(kLogLevel, __LINE__, "COAP: SSL configure failed (%d)", rc);
    if (rc == 0) bound_handshake(s, con);
    if (rc == 0 && cfg->resumption_timeout_s > 0) keep_session(con, cfg);
    if (rc == 0 && SSL_fd_set(con, conn->fd) != 0) {
        ds_log(kLogLevel, __LINE__, "COAP: zvapi_Net_SSL_Fd_Set Failedclosing socket %d", int(conn->fd));
        rc = -1;
    }
    if (rc == 0) {
        rc = SSL_connect(con);
        if (rc >= 0 || rc == SSL_CONNECTED) {
            ds_log(kLogLevel, __LINE__, "COAP: The certificate is trusted");
            conn->tls_con = con;
            return COAP_CONN_OK;
        }
        const int fd = int(conn->fd);
        switch (rc) {
        case SSL_CERT_EXPIRED: ds_log(kLogLevel, __LINE__, "COAP: The certificate is expired,closing socket %d", fd); break;
        case SSL_CERT_NAME_MISMATCH:
            ds_log(kLogLevel, __LINE__, "COAP: The certificate is trusted, but the host name is not valid,closing socket %d", fd);
            break;
        case SSL_CERT_UNTRUSTED:
            ds_log(kLogLevel, __LINE__, "COAP: The SSL certificate of the peer is not trusted, closing socket %d", fd);
            break;
        default: ds_log(kLogLevel, __LINE__, "COAP: SSL connect failed (%d),closing socket %d", rc, fd); break;
        }
    }
    SSL_shutdown(con);
    SSL_obj_free(s->tls_object);
    s->tls_object = 0;
    return COAP_CONN_TLS_FAILED;
}

void copy_text(char *dst, size_t size, const char *src) {
    if (src == nullptr) return;
    std::strncpy(dst, src, size - 1);
    dst[size - 1] = 0;
}

// Keeps the configuration of the connection just made.
void remember(coap_session *s, const coap_connection_config *cfg) {
    if (&s->remembered == cfg) return;   // re-created from what was kept
    coap_session_forget_config(s);
    s->remembered = *cfg;
    copy_text(s->remembered_peer, sizeof s->remembered_peer, cfg->peer_host);
    s->remembered.peer_host = s->remembered_peer;
    copy_text(s->remembered_local, sizeof s->remembered_local, cfg->local_host);
    s->remembered.local_host = cfg->local_host != nullptr ? s->remembered_local : nullptr;
    copy_text(s->remembered_psk, sizeof s->remembered_psk, cfg->psk_name);
    s->remembered.psk_name = cfg->psk_name != nullptr ? s->remembered_psk : nullptr;
    copy_text(s->remembered_cert, sizeof s->remembered_cert, cfg->cert_name);
    s->remembered.cert_name = cfg->cert_name != nullptr ? s->remembered_cert : nullptr;
    copy_text(s->remembered_ca, sizeof s->remembered_ca, cfg->ca_list_name);
    s->remembered.ca_list_name = cfg->ca_list_name != nullptr ? s->remembered_ca : nullptr;
    copy_text(s->remembered_di, sizeof s->remembered_di, cfg->di_cert_name);
    s->remembered.di_cert_name = cfg->di_cert_name != nullptr ? s->remembered_di : nullptr;
    s->remembered.tls_config = nullptr;
    if (cfg->tls_config != nullptr) {
        s->remembered_tls = coap_mem_alloc(nullptr, sizeof(net_ssl::zvapi_Net_SSL_Config_t));
        if (s->remembered_tls != nullptr) {
            std::memcpy(s->remembered_tls, cfg->tls_config, sizeof(net_ssl::zvapi_Net_SSL_Config_t));
            s->remembered.tls_config = s->remembered_tls;
        }
    }
}

}  // namespace

extern "C" {

void coap_session_forget_config(coap_session *s) {
    if (s == nullptr) return;
    coap_mem_free(nullptr, s->remembered_tls);
    s->remembered_tls = nullptr;
    s->remembered.tls_config = nullptr;
}

int coap_session_resumption(coap_session *s, coap_connection *conn, int32_t timeout_s) {
    if (s == nullptr || s->remembered.peer_host == nullptr) return COAP_CONN_MISSING_ARGS;
    ds_log(kLogLevel, __LINE__, "coap_session_resumption: Session Resumption Timeout %d ", int(timeout_s));
    ds_log(kLogLevel, __LINE__, "coap_session_resumption: Calling close connection");
    coap_close_connection(conn, s, 1);
    s->remembered.resumption_timeout_s = timeout_s;
    const int rc = connection_create(s, &s->remembered);
    ds_log(kLogLevel, __LINE__, "coap_session_resumption: Resumption successful New Session:%d", rc);
    return rc;
}

uint32_t coap_now_ms(void) {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return uint32_t(ms);
}

void connection_free(coap_connection *conn) {
    if (conn != nullptr && conn->tls_con != 0) net_ssl::SSL_shutdown(conn->tls_con);
    coap_mem_free(nullptr, conn);
}

int connection_create(coap_session *s, const coap_connection_config *cfg) {
    if (s == nullptr || cfg == nullptr) return COAP_CONN_MISSING_ARGS;
    const bool nonip = cfg->family == COAP_FAMILY_NONIP;
    if (nonip) {
        if (cfg->nonip_call_handle == nullptr) return COAP_CONN_MISSING_ARGS;
    } else if (cfg->peer_host == nullptr || (cfg->family != COAP_FAMILY_IPV4 && cfg->family != COAP_FAMILY_IPV6)) {
        return COAP_CONN_MISSING_ARGS;
    } else {
        ds_log(kLogLevel, __LINE__, "COAP : connection_create() to host %s port %d", cfg->peer_host, cfg->peer_port);
    }
    uint8_t local[36];
    uint16_t local_len = 0;
    if (!nonip && cfg->local_host != nullptr) {
        local_len = make_addr(cfg->family, cfg->local_host, cfg->local_port, local);
        if (local_len == 0) return COAP_CONN_SOCKET_FAILED;
    }
    // a non-IP connection has no peer address: the data call is the peer
    uint8_t peer[36] = {};
    const uint16_t peer_len = nonip ? 16 : make_addr(cfg->family, cfg->peer_host, cfg->peer_port, peer);
    if (peer_len == 0) return COAP_CONN_SOCKET_FAILED;
    if (ssl_tz_prng_get_u32_checked(&s->random) != 0) s->random = 0;
    s->resumption_timeout_s = cfg->resumption_timeout_s;
    s->resumption_enabled = cfg->resumption_enabled;
    const bool dtls = cfg->tls_config != nullptr && (cfg->psk_name != nullptr || cfg->cert_name != nullptr ||
                                                     cfg->ca_list_name != nullptr || cfg->di_cert_name != nullptr);
    if (dtls && cfg->sec_mode == COAP_SEC_PSK && cfg->psk_name == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP:Error: Unable to create SSL context");
        return COAP_CONN_TLS_FAILED;
    }
    const int32_t fd = create_socket(cfg->family, local_len != 0 ? local : nullptr, local_len, cfg->nonip_call_handle);
    if (fd < 0) {
        ds_log(kLogLevel, __LINE__, "COAP : Socket creation failed");
        return COAP_CONN_SOCKET_FAILED;
    }
    auto *conn = static_cast<coap_connection *>(coap_mem_alloc(nullptr, sizeof(coap_connection)));
    if (conn == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP : Connection creation failed.");
        zvapi_socketclose(fd);
        return COAP_CONN_SOCKET_FAILED;
    }
    std::memset(conn, 0, sizeof *conn);
    conn->fd = fd;
    std::memcpy(conn->peer, peer, sizeof peer);
    conn->peer_len = peer_len;
    conn->last_packet_s = now_s();
    conn->nonip_call_handle = cfg->nonip_call_handle;
    conn->transport = cfg->transport;
    if (!nonip && zvapi_connect(fd, peer, peer_len) != 0) {
        ds_log(kLogLevel, __LINE__, "COAP: zvapi_connect failed closing socket %d", int(fd));
        zvapi_socketclose(fd);
        coap_mem_free(nullptr, conn);
        return COAP_CONN_SOCKET_FAILED;
    }
    ds_log(kLogLevel, __LINE__, "COAP: Created the socket with fd %d", int(fd));
    if (dtls) {
        const int rc = dtls_connect(s, conn, cfg);
        if (rc != COAP_CONN_OK) {
            zvapi_socketclose(fd);
            coap_mem_free(nullptr, conn);
            return rc;
        }
    } else {
        s->sec_mode = COAP_SEC_NONE;
    }
    if (s->conn != nullptr) {
        ds_log(kLogLevel, __LINE__, "TX_log : connection_create : clearing older connInfo ");
        // A socket the session still holds goes with its record.
        if (s->fd >= 0 && s->fd != fd) zvapi_socketclose(s->fd);
        connection_free(s->conn);
    }
    s->fd = fd;
    s->invalid = 0;
    s->conn = conn;
    for (coap_transaction *t = s->transactions; t != nullptr; t = t->next) t->peer = conn;
    remember(s, cfg);
    coap_task_wake();
    return COAP_CONN_OK;
}

int coap_reconnect(coap_session *s, coap_connection *conn, const char *peer_host, const coap_connection_config *cfg) {
    if (s == nullptr || peer_host == nullptr || cfg == nullptr) return COAP_CONN_MISSING_ARGS;
    s->resumption_enabled = 1;
    coap_close_connection(conn, s, 1);
    // Every request still open ends without response before the new
    // connection exists: its answer could not come over it.
    ds_log(kLogLevel, __LINE__, "COAP: RECONNECT Calling callbacks before flushing the packets");
    transaction_flush(s, 1);
    coap_connection_config again = *cfg;
    again.peer_host = peer_host;
    if (conn != nullptr) {
        again.nonip_call_handle = conn->nonip_call_handle;
        again.transport = conn->transport;
    }
    ds_log(kLogLevel, __LINE__, "COAP : Reconnecting to %s : %d mode %d", peer_host, int(again.peer_port),
           int(again.sec_mode));
    return connection_create(s, &again);
}

int coap_buffer_send(coap_session *s, const uint8_t *buffer, uint32_t length, coap_transaction *t) {
    if (s == nullptr) {
        ds_log(kLogLevel, __LINE__, "COAP: failed sending %lu bytes, missing Context", static_cast<unsigned long>(length));
        return COAP_SEND_FAILED;
    }
    coap_connection *conn = s->conn;
    if (conn == nullptr || s->fd < 0) {
        ds_log(kLogLevel, __LINE__, "COAP: failed sending %lu bytes, missing connection",
               static_cast<unsigned long>(length));
        return COAP_SEND_FAILED;
    }
    // An idle connection is made again before the send (a retransmission
    // goes on the old one: its answer may still come there).
    if (s->resumption_timeout_s > 0 && now_s() - conn->last_packet_s > uint32_t(s->resumption_timeout_s) &&
        (t == nullptr || t->retransCounter <= 1)) {
        s->resumption_enabled = 1;
        ds_log(kLogLevel, __LINE__, "coap_buffer_send: calling coap_session_resumption: contextP:%x conn:%x",
               unsigned(s->handle), unsigned(uintptr_t(conn)));
        if (coap_session_resumption(s, conn, s->resumption_timeout_s) != COAP_CONN_OK) {
            ds_log(kLogLevel, __LINE__, "coap_resumption failed !!");
            return COAP_SEND_RESUMPTION_FAILED;
        }
        conn = s->conn;
        if (t != nullptr) t->peer = conn;
    }
    conn->last_packet_s = now_s();
    uint32_t at = 0;
    while (at < length || length == 0) {
        const int32_t n = conn->tls_con != 0 ? net_ssl::SSL_write(conn->tls_con, buffer + at, int32_t(length - at))
                                             : zvapi_send(s->fd, buffer + at, int32_t(length - at), 0);
        if (n < 0 || (n == 0 && length > 0)) {
            ds_log(kLogLevel, __LINE__, "COAP: : Failed to send [%d]", int(zvapi_errno(s->fd)));
            ds_log(kLogLevel, __LINE__, "COAP: failed sending %lu bytes", static_cast<unsigned long>(length));
            return COAP_SEND_FAILED;
        }
        ds_log(kLogLevel, __LINE__, "COAP: Sent %d bytes to server", int(n));
        if (length == 0) break;
        at += uint32_t(n);
    }
    return 0;
}

}  // extern "C"
