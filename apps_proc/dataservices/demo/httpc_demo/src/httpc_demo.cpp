// The "httpc" row: HTTP client sessions by hand, their TLS and socket
// configuration, requests, and the responses kept in the persistence file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "efs.h"
#include "net_url.h"
#include "httpc_demo.h"
#include "multi_app.h"
#include "net_text.h"
#include "ssl_demo.h"

using namespace net_ssl;
using multi_app::WordsRelease;

// Runs the words of one typed command against a table of client records, with a row of records for
// each of two applications. httpc_command releases what the callback parked earlier, handles
// start, stop and the two connects, and passes the rest to per_client, which finds the record by
// its number. The sslconfig and config commands fill a record before it has a session, and the
// next connect takes the first free record, so settings must be typed for the number that connect
// will get. Responses arrive in httpc_response_cb with the record as its argument; it writes them
// to one file shared by all records and finishes the tunnels that proxy_connect began.
#define HTTPC_PRINTF(...) zvcli_printf(nullptr, __VA_ARGS__)

namespace {

// Both sizes are handed to the client for each new session. setbody may build a body far longer
// than kBodySize, so that command can still fail in the client.
constexpr uint32_t kBodySize = 2048, kHeaderSize = 350;
// Counts the terminating zero, so the longest server text that passes is 63 characters.
constexpr size_t kServerMax = 64;
constexpr size_t kUrlMax = 256;
constexpr uint32_t kBodyMax = 10240, kBodyDefault = 120;
// The option numbers that the config command recognises as typed. With another number the
// configuration is stored without a socket option entry.
constexpr int32_t kLinger = 128, kTcpDelAck = 8193, kTcpNoDelay = 8194;

// Indexed by application, then by client number minus one. A non-zero session marks a record as
// taken; a free record may already hold ssl_cfg and http_cfg for the connect that will take it.
httpc_demo_client g_clients[2][HTTPC_DEMO_CLIENTS];
// Records whose tunnel failed in the callback: the HTTP client still uses
// the session when its callback returns, so the session and its TLS objects
// are released by the next command, while the record itself is free at
// once. One per record is enough: a record is taken again only by a
// command, which releases these first.
httpc_demo_client g_retired[2 * HTTPC_DEMO_CLIENTS];
// The value of the TCP options every HTTP demo configuration points at.
int32_t g_sock_opt_value;

// A configuration with its option entry and linger value.
struct HttpConfig {
    zvapi_Net_HTTPc_Config_t cfg;
    // Lives in the same block as cfg, which points at it, so one free releases both.
    zvapi_Net_HTTPc_Sock_Opt_t opt;
    // The on flag, then the linger time, as the linger option expects them.
    int32_t linger[2];
};
// Only the address of cfg is kept in the client record, and free is called on that address. This
// holds only while cfg sits at the start of the allocated block.
static_assert(offsetof(HttpConfig, cfg) == 0, "the record starts the block");

bool same(const char *a, const char *b) { return a != nullptr && strcmp(a, b) == 0; }
// Uses the value the command line already parsed, or else reads the text as decimal. Text without
// leading digits gives 0, which the callers take as a default or refuse as a client number.
int32_t number(const zvcli_parameter &p) { return p.value_valid != 0 ? p.value : int32_t(strtol(p.text, nullptr, 10)); }

// The connect's receive time-out is typed in seconds (0: the client's
// default); the client counts milliseconds.
uint32_t timeout_ms(const zvcli_parameter &p) {
    const int32_t s = number(p);
    if (s <= 0) return 0;
    // The product must fit 32 bits: 30 becomes 30000, and anything above 4294967 seconds is held
    // at 4294967000 instead of wrapping to a short time-out.
    return s > int32_t(UINT32_MAX / 1000) ? UINT32_MAX / 1000 * 1000 : uint32_t(s) * 1000u;
}

void print_usage() {
    HTTPC_PRINTF("\nhttpc start\n");
    HTTPC_PRINTF("httpc stop\n");
    HTTPC_PRINTF("httpc connect <server> <port> <timeout> [-dns_if <dns_interface>] [-bind_addr <bind_address>]\n");
    HTTPC_PRINTF("httpc proxy_connect <server> <port> <proxy_server> <proxy_port> <timeout> [-dns_if "
                 "<dns_interface>] [-bind_addr <bind_address>]\n");
    HTTPC_PRINTF("httpc disconnect <client_num>\n");
    HTTPC_PRINTF("httpc get <client_num> <url>\n");
    HTTPC_PRINTF("httpc put <client_num> <url>\n");
    HTTPC_PRINTF("httpc post <client_num> <url>\n");
    HTTPC_PRINTF("httpc patch <client_num> <url>\n");
    HTTPC_PRINTF("httpc setbody <client_num> <len>\n");
    HTTPC_PRINTF("httpc addheaderfield <client_num> <hdr_name> <hdr_value>\n");
    HTTPC_PRINTF("httpc clearheader <client_num>\n");
    HTTPC_PRINTF("httpc setparam <client_num> <key> <value>\n");
    HTTPC_PRINTF("httpc config <client_num> <addr_type> <socket option> <socket option value> <send_chunk> "
                 "<chunk_delay> <chunk_retries> <conn_cnt> <conn_interval>\n");
    ssl_print_sslconfig_usage("httpc sslconfig <client_num>\n");
}

void free_tls_config(httpc_demo_client &c) {
    // What the configuration itself holds has to go before its block is freed.
    if (c.ssl_cfg != nullptr) ssl_demo_config_release(c.ssl_cfg);
    free(c.ssl_cfg);
    // Cleared so that a second release finds nothing to free.
    c.ssl_cfg = nullptr;
}

// Frees what the record holds (session, TLS object and both
// configurations) and clears it.
void release_record(httpc_demo_client &c) {
    // The session goes first because it was created with the TLS object and configured from
    // http_cfg; both must outlive it.
    if (c.session != 0) zvapi_Net_HTTPc_Free_Session(c.session);
    if (c.ssl_obj != 0) SSL_obj_free(c.ssl_obj);
    free_tls_config(c);
    free(c.http_cfg);
    // Zeroing makes the record free for take_record and also drops domain_given and the proxy
    // fields. Settings typed with sslconfig or config are gone too, so they must be typed again
    // before the next connect.
    memset(&c, 0, sizeof c);
}

// The host of a server text ("http://" or "https://" and a host, or a bare
// host) into host[kServerMax]; false, said, when it has none.
bool host_of(const char *text, char *host) {
    // The buffer size passed is fixed, so callers must supply kServerMax bytes.
    const int32_t rc = net_url_host(text, host, kServerMax);
    if (rc != NET_URL_OK) HTTPC_PRINTF("Invalid server %s: %s\n", text, net_url_error_text(rc));
    return rc == NET_URL_OK;
}

bool is_address(const char *host) {
    // Sixteen bytes hold the longer of the two address forms, an IPv6 address.
    uint8_t a[16];
    // A result of 0 counts as a successful parse here, and success in either family makes the text
    // an address.
    return ipstack::inet_pton(2, host, a) == 0 || ipstack::inet_pton(3, host, a) == 0;
}

// Takes the first free record; null when all four are in use.
httpc_demo_client *take_record(uint32_t app) {
    for (uint32_t k = 0; k < HTTPC_DEMO_CLIENTS; ++k) {
        httpc_demo_client &c = g_clients[app][k];
        // Session is the only sign of use, so the record is not really taken until make_session
        // has stored one. Configurations already on the record are left in place for this connect.
        if (c.session == 0) {
            // Numbers shown to the user start at 1, while the table index starts at 0.
            c.client_num = k + 1;
            c.received = 0;
            return &c;
        }
    }
    HTTPC_PRINTF("No More avalible HTTP CLIENT\n");
    return nullptr;
}

// The TLS object of an "https://" server with the module's certificate and
// CA list; false after a printed error (the record released).
bool make_tls_object(httpc_demo_client &c) {
    // Must exist before make_session, which passes it to the new session.
    c.ssl_obj = SSL_obj_new(SSL_CLIENT_ROLE);
    const char *fail = nullptr;
    if (c.ssl_obj == 0) fail = "ERROR: Unable to create SSL context\n";
    else if (Is_SSL_cert_file_exist("ca.crt.bin", SSL_CERTIFICATE_TYPE) == 0 &&
             SSL_cert_load(c.ssl_obj, SSL_CERTIFICATE_TYPE, "ca.crt.bin") < 0)
        fail = "ERROR: Unable to load the SSL certificate\n";
    else {
        // The client certificate is offered when one is stored; a server
        // that asks for none is reached with the CA list alone.
        if (Is_SSL_cert_file_exist("ca.crt.bin", SSL_CERTIFICATE_TYPE) == 0)
            HTTPC_PRINTF("%s loaded from FLASH\r\n", "ca_crt.bin");
        // The CA list is required: if it can't be loaded the connect fails, whereas a client
        // certificate that isn't stored is simply left out.
        if (SSL_cert_load(c.ssl_obj, SSL_CA_LIST_TYPE, "ca_list.bin") < 0) fail = "ERROR: Unable to load the SSL CA list\n";
        else HTTPC_PRINTF("%s loaded from FLASH\r\n", "ca_list.bin");
    }
    if (fail == nullptr) return true;
    HTTPC_PRINTF("%s", fail);
    // Frees the TLS object if one was made, along with the settings typed earlier for this record.
    release_record(c);
    return false;
}

// A session for the record with its options and HTTP configuration; false
// after a printed error (the record released). 2 in *usage when an option
// lacks its value.
bool make_session(httpc_demo_client &c, uint32_t timeout, uint32_t count, zvcli_parameter *params, uint32_t first,
                  int32_t *result) {
    // The record's address becomes the callback argument, so it must stay valid as long as the
    // session does; the static table ensures that. For a plain server ssl_obj is 0.
    c.session = zvapi_Net_HTTPc_New_Session(timeout, c.ssl_obj, httpc_response_cb, &c, kBodySize, kHeaderSize);
    if (c.session == 0) {
        HTTPC_PRINTF("No available http client session\r\n");
        release_record(c);
        *result = 1;
        return false;
    }
    // The scan starts after the fixed words, at 4 for connect and 6 for proxy_connect. Words that
    // are neither option are passed over.
    for (uint32_t i = first; i < count; ++i) {
        const char *w = params[i].text;
        const bool dns = strncmp(w, "-dns_if", 7) == 0, bind = strncmp(w, "-bind_addr", 10) == 0;
        if (!dns && !bind) continue;
        // An option as the last word has no value to read, and stepping on would run past the end
        // of params.
        if (i + 1 == count) {
            print_usage();
            release_record(c);
            *result = 2;
            return false;
        }
        // Moves past the value as well, so a value is never examined as an option name.
        const char *v = params[++i].text;
        // A refused option is only reported; the connect goes on without it.
        const int32_t rc = zvapi_Net_HTTPc_Extended_Config_Option(c.session, dns ? HTTPC_EXT_DNS_IFACE : HTTPC_EXT_BIND_ADDR,
                                                                  v, uint32_t(strlen(v)));
        if (dns) HTTPC_PRINTF(rc == 0 ? "succeed to set dns interface: %s\n" : "fail to set dns interface: %s\n", v);
        else HTTPC_PRINTF(rc == 0 ? "succeed to set bind address: %s\n" : "fail to set bind address: %s\n", v);
    }
    // Set only if config was typed for this record beforehand. It is applied here, before the
    // caller connects, because this is the one place that hands it to a session.
    if (c.http_cfg != nullptr) {
        HTTPC_PRINTF("Calling HTTPC CLient Configure\n");
        const int32_t rc = zvapi_Net_HTTPc_Configure(c.session, c.http_cfg);
        if (rc != 0) {
            release_record(c);
            HTTPC_PRINTF("http client configuration failed on error: %d\n", int(rc));
            *result = 1;
            return false;
        }
        HTTPC_PRINTF("http client configuration successful\n");
    }
    return true;
}

// A named server is checked against its name unless "sslconfig" said
// otherwise.
int32_t configure_tls(httpc_demo_client &c, const char *host) {
    // Without an earlier sslconfig there is nothing to apply, and 0 lets the connect go on.
    if (c.ssl_cfg == nullptr) return 0;
    // An address is not used as a match name, and domain_given keeps a domain setting from
    // sslconfig in force. The length test is strict so that the terminating zero fits too.
    if (c.domain_given == 0 && !is_address(host) && strlen(host) < sizeof c.ssl_cfg->verify.match_name) {
        c.ssl_cfg->verify.domain = 1;
        memcpy(c.ssl_cfg->verify.match_name, host, strlen(host) + 1);
    }
    return zvapi_Net_HTTPc_Configure_SSL(c.session, c.ssl_cfg);
}

int32_t httpc_connect(uint32_t count, zvcli_parameter *params, uint32_t app) {
    // The command word, server, port and time-out make four words; options may follow.
    if (count < 4) {
        print_usage();
        return 2;
    }
    const char *server = params[1].text;
    if (strlen(server) >= kServerMax) {
        HTTPC_PRINTF("Maximum 64 bytes supported as Connect URL\n");
        return 1;
    }
    char host[kServerMax];
    // The host is parsed before a record is taken, so a bad server text leaves the settings stored
    // for the next connect untouched.
    if (!host_of(server, host)) return 1;
    httpc_demo_client *c = take_record(app);
    if (c == nullptr) return 1;
    uint16_t port = uint16_t(number(params[2]));
    // Port 0, or text that isn't a number, means port 80.
    if (port == 0) port = 80;
    const uint32_t timeout = timeout_ms(params[3]);
    if (strncmp(server, "https://", 8) == 0 && !make_tls_object(*c)) return 1;
    int32_t result = 0;
    if (!make_session(*c, timeout, count, params, 4, &result)) return result;
    int32_t rc = 0;
    // The TLS settings have to be on the session before it connects, and an error here skips the
    // connect.
    if (c->ssl_obj != 0) rc = configure_tls(*c, host);
    if (rc == 0) rc = zvapi_Net_HTTPc_Connect(c->session, host, port);
    if (rc != 0) {
        // A failed connect gives the record back at once, so no disconnect is needed after it.
        release_record(*c);
        HTTPC_PRINTF("http client connect failed %d\n", int(rc));
        return 1;
    }
    HTTPC_PRINTF("http client connect success <client num> = %d\n", int(c->client_num));
    return 0;
}

int32_t httpc_proxy_connect(uint32_t count, zvcli_parameter *params, uint32_t app) {
    if (count < 6) {
        print_usage();
        return 2;
    }
    const char *server = params[1].text, *proxy = params[3].text;
    if (strlen(server) >= kServerMax || strlen(proxy) >= kServerMax) {
        HTTPC_PRINTF("Maximum 64 bytes supported as Connect URL\n");
        return 1;
    }
    char host[kServerMax], proxy_host[kServerMax];
    if (!host_of(server, host) || !host_of(proxy, proxy_host)) return 1;
    httpc_demo_client *c = take_record(app);
    if (c == nullptr) return 1;
    uint16_t port = uint16_t(number(params[2]));
    if (port == 0) port = 80;
    uint16_t proxy_port = uint16_t(number(params[4]));
    if (proxy_port == 0) proxy_port = 80;
    const uint32_t timeout = timeout_ms(params[5]);
    // The scheme of the server decides on TLS, not that of the proxy.
    if (strncmp(server, "https://", 8) == 0 && !make_tls_object(*c)) return 1;
    int32_t result = 0;
    if (!make_session(*c, timeout, count, params, 6, &result)) return result;
    if (c->ssl_obj != 0) {
        int32_t rc = configure_tls(*c, host);
        // The first step of a tunnel only reaches the proxy. The second call, to the server
        // itself, is made by httpc_response_cb once the proxy has answered.
        if (rc == 0) rc = zvapi_Net_HTTPc_Proxy_Connect(c->session, proxy_host, proxy_port, 1);
        if (rc != 0) {
            release_record(*c);
            HTTPC_PRINTF("http client proxy connect failed connecting to proxy server[%s] with error[%d]\n", proxy,
                         int(rc));
            return 1;
        }
        char target[kUrlMax + 1];
        snprintf(target, sizeof target, "[%s]:%d", host, int(port));
        // The tunnel's reply completes the connection in the callback.
        c->proxy_port = port;
        // Copied into the record because the callback needs the server after this command has
        // returned. The scheme stays in the text, and the callback runs host_of on it again.
        snprintf(c->proxy_target, sizeof c->proxy_target, "%s", server);
        // Set before the request is sent, so that the reply finds it whenever it comes.
        c->proxy_pending = 1;
        rc = zvapi_Net_HTTPc_Request(c->session, HTTPC_CONNECT, target);
        if (rc != 0) {
            release_record(*c);
            HTTPC_PRINTF("http client connect request failed for server[%s] with error[%d]\n", server, int(rc));
            return 1;
        }
    } else {
        // Without TLS no CONNECT exchange is needed: the proxy and then the server are given to
        // the session in two calls, and nothing is left for the callback to finish.
        int32_t rc = zvapi_Net_HTTPc_Proxy_Connect(c->session, proxy_host, proxy_port, 0);
        if (rc == 0) rc = zvapi_Net_HTTPc_Proxy_Connect(c->session, host, port, 0);
        if (rc != 0) {
            release_record(*c);
            HTTPC_PRINTF("http client proxy connect failed connecting to proxy server[%s] with error[%d]\n", proxy,
                         int(rc));
            return 1;
        }
    }
    // For a TLS server this comes before the tunnel is up. Requests should wait for the callback's
    // own message about the PROXY.
    HTTPC_PRINTF("http client connect success <client num> = %d\n", int(c->client_num));
    return 0;
}

int32_t httpc_sslconfig(uint32_t count, zvcli_parameter *params, uint32_t app, int32_t n) {
    if (count < 3) {
        HTTPC_PRINTF("Invalid SSL configuration parameters\n");
        print_usage();
        return 2;
    }
    // Only the range is checked, not the session, since this command is meant to come before the
    // connect.
    if (n < 1 || n > int32_t(HTTPC_DEMO_CLIENTS)) {
        HTTPC_PRINTF("<client num> error\n");
        return 1;
    }
    httpc_demo_client &c = g_clients[app][n - 1];
    // An existing configuration is kept and added to, so several sslconfig commands build up one
    // set of options.
    if (c.ssl_cfg == nullptr) {
        c.ssl_cfg = static_cast<zvapi_Net_SSL_Config_t *>(calloc(1, sizeof(zvapi_Net_SSL_Config_t)));
        if (c.ssl_cfg == nullptr) {
            HTTPC_PRINTF("SSL configuration allocation failure\n");
            return 1;
        }
    }
    // Worked out afresh on each call, so only the latest sslconfig decides whether configure_tls
    // may fill in the server's name.
    c.domain_given = 0;
    for (uint32_t i = 2; i < count; ++i)
        if (strncmp(params[i].text, "domain", 6) == 0) c.domain_given = 1;
    return ssl_parse_config_args_basic(count - 2, params + 2, c.ssl_cfg, 0);
}

int32_t httpc_config(uint32_t count, zvcli_parameter *params, uint32_t app, int32_t n) {
    // The command word, the client number and eight values are all required.
    if (count < 10) {
        HTTPC_PRINTF("Missing configuration options\n");
        return 1;
    }
    if (n < 1 || n > int32_t(HTTPC_DEMO_CLIENTS)) {
        HTTPC_PRINTF("<client num> error\n");
        return 1;
    }
    // Zeroed memory matters here: opt.value stays null unless a known option sets it, and that is
    // tested further down.
    auto *h = static_cast<HttpConfig *>(calloc(1, sizeof(HttpConfig)));
    if (h == nullptr) return 1;
    h->cfg.addr_type = uint16_t(number(params[2]));
    const int32_t option = number(params[3]), value = number(params[4]);
    h->opt.level = -1;
    h->opt.option = option;
    // Linger needs a pair of values, so it points into this block, and the typed value becomes the
    // time with the flag switched on.
    if (option == kLinger) {
        h->linger[0] = 1;
        h->linger[1] = value;
        h->opt.value = h->linger;
        h->opt.length = sizeof h->linger;
    } else if (option == kTcpDelAck || option == kTcpNoDelay) {
        HTTPC_PRINTF(option == kTcpDelAck ? "Calling TCP DELACK TIME with %d socket option and value %d\n"
                                          : "Calling SO_TCP_NO_DELAY  with %d socket option and value %d\n",
                     int(option), int(value));
        g_sock_opt_value = value;
        h->opt.value = &g_sock_opt_value;
        h->opt.length = sizeof g_sock_opt_value;
    }
    // A number that matched no known option leaves the socket option list empty, while the other
    // settings still apply.
    if (h->opt.value != nullptr) {
        h->cfg.sock_opt_count = 1;
        h->cfg.sock_opts = &h->opt;
    }
    h->cfg.send_chunk = uint16_t(number(params[5]));
    h->cfg.send_chunk_delay_ms = uint16_t(number(params[6]));
    // Values are cut to the width of their field without a message: 300 typed for this 8-bit one
    // is stored as 44.
    h->cfg.send_chunk_retries = uint8_t(number(params[7]));
    h->cfg.connect_poll_count = uint8_t(number(params[8]));
    h->cfg.connect_poll_interval_ms = uint32_t(number(params[9]));
    httpc_demo_client &c = g_clients[app][n - 1];
    // The new block replaces an earlier config for the same record, and the old one is freed whole
    // through its first member.
    free(c.http_cfg);
    c.http_cfg = &h->cfg;
    return 0;
}

// Turns a client error into the command result 1 after printing the real code, so callers see only
// 0 or 1.
int32_t report(const char *word, int32_t rc) {
    if (rc == 0) return 0;
    HTTPC_PRINTF("http client %s failed on error: %d\n", word, int(rc));
    return 1;
}

// 0 stands for "not a request word", which per_client relies on both to recognise commands and to
// choose the request branch. "head" is accepted here although the usage text doesn't list it.
int32_t method_of(const char *word) {
    static const struct {
        const char *word;
        int32_t method;
    } kMethods[] = {{"get", HTTPC_GET}, {"post", HTTPC_POST}, {"put", HTTPC_PUT}, {"patch", HTTPC_PATCH},
                    {"head", HTTPC_HEAD}};
    for (const auto &m : kMethods)
        if (same(word, m.word)) return m.method;
    return 0;
}

int32_t per_client(uint32_t count, zvcli_parameter *params, uint32_t app) {
    const char *cmd = params[0].text;
    const int32_t n = number(params[1]);
    // These two are dispatched before the session check below because they prepare records that
    // have no session yet.
    if (same(cmd, "sslconfig")) return httpc_sslconfig(count, params, app, n);
    if (same(cmd, "config")) return httpc_config(count, params, app, n);
    // Checked ahead of the client number, so a mistyped command is reported as unknown even when
    // the number is wrong as well.
    const bool known = same(cmd, "disconnect") || method_of(cmd) != 0 || same(cmd, "setbody") ||
                       same(cmd, "addheaderfield") || same(cmd, "setparam") || same(cmd, "clearheader");
    if (!known) {
        HTTPC_PRINTF("Unknown http client command.\n");
        return 1;
    }
    httpc_demo_client *c =
        n >= 1 && n <= int32_t(HTTPC_DEMO_CLIENTS) ? &g_clients[app][n - 1] : nullptr;
    // A record without a session is refused like a number out of range, so a second disconnect of
    // the same client gives an error.
    if (c == nullptr || c->session == 0 || c->client_num != uint32_t(n)) {
        HTTPC_PRINTF("<client num> error\n");
        return 1;
    }
    HTTPC_PRINTF("<client num> %d\n", int(n));
    if (same(cmd, "disconnect")) {
        release_record(*c);
        return 0;
    }
    if (const int32_t method = method_of(cmd); method != 0) {
        HTTPC_PRINTF("req_cmd %d\n", int(method));
        if (count < 3) {
            HTTPC_PRINTF("Missing <url>\n");
            return 1;
        }
        std::string url = params[2].text;
        // One further word is joined on with a space, so "get 1 /a b" requests "/a b". Words after
        // that are ignored.
        if (count > 3) url += std::string(" ") + params[3].text;
        // Longer text is cut to its first 256 characters, not refused.
        if (url.size() > kUrlMax) url.resize(kUrlMax);
        return report(cmd, zvapi_Net_HTTPc_Request(c->session, uint32_t(method), url.c_str()));
    }
    if (same(cmd, "setbody")) {
        uint32_t len = count > 2 ? uint32_t(number(params[2])) : kBodyDefault;
        // A negative length becomes a huge unsigned one and is held here too: -1 ends up as 10240.
        if (len > kBodyMax) len = kBodyMax;
        char *body = httpc_make_body(len);
        if (body == nullptr) return 1;
        HTTPC_PRINTF("len = %d : %d\n%s\n", int(len), int(strlen(body)), body);
        // The pattern holds no zero byte, so strlen gives back exactly len.
        const int32_t rc = zvapi_Net_HTTPc_Set_Body(c->session, body, uint32_t(strlen(body)));
        free(body);
        return report(cmd, rc);
    }
    // Needs no words beyond the client number, so it is handled before the count check that the
    // last two commands need.
    if (same(cmd, "clearheader")) return report(cmd, zvapi_Net_HTTPc_Clear_Header(c->session));
    if (count < 4) {
        HTTPC_PRINTF("Missing parameters\n");
        return 1;
    }
    if (same(cmd, "addheaderfield"))
        return report(cmd, zvapi_Net_HTTPc_Add_Header_Field(c->session, params[2].text, params[3].text));
    // Only setparam can get this far, since every other known word has returned above.
    return report(cmd, zvapi_Net_HTTPc_Set_Param(c->session, params[2].text, params[3].text));
}

// Writes bytes to the persistence file; false after a printed error.
bool persist(const void *data, uint32_t len, uint32_t flags) {
    // The caller's flag decides what happens to earlier content: a header truncates the file and
    // starts a new response, while body pieces are appended. The file is common to all clients, so
    // a new header replaces whatever response was there.
    const int fd = efs_open(HTTPC_DEMO_PERSIST_FILE, EFS_O_WRONLY | EFS_O_CREAT | flags, 0644);
    if (fd < 0) {
        HTTPC_PRINTF("Failed to open application HTTP persistence file [%s]\n", HTTPC_DEMO_PERSIST_FILE);
        return false;
    }
    const int32_t wrote = efs_write(fd, data, len);
    efs_close(fd);
    // A short write counts as a failure just like an error code.
    if (wrote != int32_t(len)) {
        HTTPC_PRINTF("Failed to persist the application information");
        return false;
    }
    return true;
}

}  // namespace

httpc_demo_client *httpc_demo_client_of(uint32_t app_id, uint32_t k) {
    // k counts from 0, so client number 1 is k = 0. An index outside the table gives null.
    return app_id < 2 && k < HTTPC_DEMO_CLIENTS ? &g_clients[app_id][k] : nullptr;
}

// Builds a repeating alphabet, so 30 letters run from A to Z and then on to D. The caller owns the
// result and must free it; null means the allocation failed.
extern "C" char *httpc_make_body(uint32_t len) {
    auto *body = static_cast<char *>(malloc(size_t(len) + 1));
    if (body == nullptr) {
        HTTPC_PRINTF("malloc failed\n");
        return nullptr;
    }
    for (uint32_t i = 0; i < len; ++i) body[i] = char('A' + i % 26);
    body[len] = 0;
    return body;
}

void httpc_response_cb(void *arg, int32_t state, void *response) {
    auto *c = static_cast<httpc_demo_client *>(arg);
    if (c == nullptr) {
        HTTPC_PRINTF("HTTP Client Demo arg error %d\n", int(state));
        return;
    }
    // An error or a close ends the response being counted but leaves the session in its record,
    // which stays taken until a disconnect.
    if (state < 0) {
        if (state == HTTPC_RX_CLOSED) HTTPC_PRINTF("HTTP Client server closed on client[%d].\n", int(c->client_num));
        else
            HTTPC_PRINTF("HTTP Client Receive error: %d\nPlease input 'httpc disconnect %d'\n", int(state),
                         int(c->client_num));
        c->received = 0;
        return;
    }
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(response);
    if (r == nullptr) return;
    // The header comes with the first piece of a response, so it must be written before that
    // piece's data; truncating afterwards would lose the data.
    if (r->header != nullptr && r->header_Length != 0) {
        if (!persist(r->header, r->header_Length, EFS_O_TRUNC)) return;
        HTTPC_PRINTF("HTTP response header length : %d", int(r->header_Length));
        HTTPC_PRINTF("\n##########################################################################\n");
    }
    if (r->data != nullptr && r->length != 0) {
        if (!persist(r->data, r->length, EFS_O_APPEND)) return;
        // Adds up the pieces, since the report is made once, at the end, with the whole size.
        c->received += r->length;
    }
    // More pieces are to follow; both the tunnel step and the report need the complete response.
    if (state != HTTPC_RX_DONE) return;
    // This response answers the CONNECT request from httpc_proxy_connect and not a request of the
    // user.
    if (c->proxy_pending != 0) {
        // Stays -1 unless the proxy answered 200, so a 407, for example, is handled as a failed
        // tunnel.
        int32_t rc = -1;
        auto retire = [](httpc_demo_client &r) {
            for (httpc_demo_client &slot : g_retired)
                if (slot.session == 0 && slot.ssl_obj == 0) {
                    // Moves ownership of the session, TLS object and configurations to the parked
                    // record. The original is zeroed without freeing, so each of them has one
                    // owner.
                    slot = r;
                    memset(&r, 0, sizeof r);
                    return;
                }
        };
        char host[kServerMax];
        if (r->resp_Code == 200)
            rc = host_of(c->proxy_target, host) ? zvapi_Net_HTTPc_Proxy_Connect(c->session, host, c->proxy_port, 1) : -1;
        c->proxy_pending = 0;
        c->proxy_port = 0;
        c->proxy_target[0] = 0;
        if (rc != 0) {
            retire(*c);
            HTTPC_PRINTF("HTTP client connected to server successfully via the PROXY with error[%d]\n", int(rc));
            return;
        }
        HTTPC_PRINTF("HTTP client connected to server successfully via the PROXY\n");
    }
    // A length with no data is a HEAD answer: the size comes from the response itself, because
    // nothing was received to count.
    if (r->length != 0 && r->data == nullptr) {
        HTTPC_PRINTF("=========> http client HEAD response: total size %d, response code %d\n", int(r->length),
                     int(r->resp_Code));
    } else if (c->received != 0) {
        HTTPC_PRINTF("=========> http client received response: total size %d, response code %d\n", int(c->received),
                     int(r->resp_Code));
        // The next response on this session starts counting from zero again.
        c->received = 0;
    }
}

extern "C" int32_t httpc_command(uint32_t count, zvcli_parameter *params, uint32_t app_id) {
    WordsRelease release(count, params);
    if (count < 1 || params == nullptr || app_id > 1) {
        print_usage();
        return 2;
    }
    // Runs at the start of each accepted command, whichever application typed it. By then the
    // callback that parked these sessions has returned, and a connect below may take their old
    // records.
    for (httpc_demo_client &r : g_retired)
        if (r.session != 0 || r.ssl_obj != 0) release_record(r);
    const char *cmd = params[0].text;
    if (same(cmd, "start")) {
        const int32_t rc = zvapi_Net_HTTPc_Start();
        if (rc != 0) {
            HTTPC_PRINTF("HTTP Client start failed %d\r\n", int(rc));
            return 1;
        }
        return 0;
    }
    if (same(cmd, "stop")) {
        const int32_t rc = zvapi_Net_HTTPc_Stop();
        for (httpc_demo_client &c : g_clients[app_id]) {
            if (c.session == 0) continue;
            if (c.ssl_obj != 0) SSL_obj_free(c.ssl_obj);   // its session is gone with the client
            c.session = 0;
            c.client_num = 0;
            c.received = 0;
            c.ssl_obj = 0;
            break;
        }
        if (rc != 0) {
            HTTPC_PRINTF("HTTP Client stop failed %d\r\n", int(rc));
            return 1;
        }
        return 0;
    }
    if (same(cmd, "connect")) return httpc_connect(count, params, app_id);
    if (same(cmd, "proxy_connect")) return httpc_proxy_connect(count, params, app_id);
    // The commands above need no client number; everything left does. A missing number is
    // reported, but the result is still 0.
    if (count < 2) {
        HTTPC_PRINTF("Client session ID missing\n");
        return 0;
    }
    return per_client(count, params, app_id);
}
