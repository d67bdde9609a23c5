// apps.ctl "http get URL [ca NAME]": one session of the HTTP client on the
// kernel worker, as an application of the module would use it. For
// "https://" a TLS object with the CA list NAME checks the server; SNI and
// the name check take the host when it is a name, not an address. Answers
// "http STATUS length N sha256 HEX", or "error: N" with the callback's
// state or the failing call's result.
#include "ctl_http.h"

#include <mbedtls/sha256.h>
#include <stdio.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "ctl_kernel.h"
#include "http_port.h"
#include "net_http.h"
#include "net_ssl.h"
#include "net_text.h"

namespace {

using namespace net_ssl;

// Turns a command line into one GET and a one-line answer. The handler splits the words,
// parse_url() takes the URL apart, and get() runs on the kernel worker, where it opens the
// session, sends the request and polls. on_response() feeds each piece of the body into the
// Download that get() owns, hashing and counting it without storing it. The answer's first word
// carries the verdict: the handler reports success only for text that starts with "http ".
constexpr uint32_t kLimitMs = 120000;

// Shared by get() and on_response(); it has to outlive the session, which is given a pointer to it
// as the callback's argument.
struct Download {
    mbedtls_sha256_context sha;
    uint64_t length = 0;
    uint32_t code = 0;
    volatile bool ended = false;
    int32_t state = 0;
};

void on_response(void *arg, int32_t state, void *resp) {
    Download &d = *static_cast<Download *>(arg);
    const auto *r = static_cast<const zvapi_Net_HTTPc_Response_t *>(resp);
    d.code = r->resp_Code;
    if (r->data != nullptr && r->length > 0) {
        mbedtls_sha256_update_ret(&d.sha, static_cast<const uint8_t *>(r->data), r->length);
        d.length += r->length;
    }
    // State 1 means more is to come; anything else ends the wait, 0 being success to get(). state
    // is stored before ended because get() reads it once ended is seen.
    if (state != 1) {
        d.state = state;
        d.ended = true;
    }
}

struct Url {
    bool secure = false;
    std::string host, path;
    uint16_t port = 80;
};

bool parse_url(const std::string &u, Url *out) {
    std::string rest;
    if (u.rfind("http://", 0) == 0) {
        rest = u.substr(7);
    } else if (u.rfind("https://", 0) == 0) {
        rest = u.substr(8);
        out->secure = true;
        out->port = 443;
    } else {
        return false;
    }
    const size_t slash = rest.find('/');
    std::string hostport = rest.substr(0, slash);
    out->path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = hostport.rfind(':');
    if (!hostport.empty() && hostport[0] == '[') {   // an IPv6 literal
        const size_t close = hostport.find(']');
        if (close == std::string::npos) return false;
        out->host = hostport.substr(1, close - 1);
        // Replaces the colon found from the right, which may lie inside the address: "[::1]" has
        // no port, "[::1]:8443" has its colon at 5.
        colon = hostport.size() > close + 1 && hostport[close + 1] == ':' ? close + 1 : std::string::npos;
    } else {
        out->host = hostport.substr(0, colon);
    }
    if (colon != std::string::npos) {
        const std::string p = hostport.substr(colon + 1);
        if (p.empty() || p.size() > 5 || p.find_first_not_of("0123456789") != std::string::npos) return false;
        const unsigned long v = strtoul(p.c_str(), nullptr, 10);
        if (v == 0 || v > 65535) return false;
        out->port = uint16_t(v);
    }
    return !out->host.empty() && out->host.size() < 256;
}

bool literal(const std::string &host) {
    uint8_t a[16];
    // Here inet_pton answers 0 for a match, unlike the POSIX function's 1.
    return ipstack::inet_pton(2, host.c_str(), a) == 0 || ipstack::inet_pton(3, host.c_str(), a) == 0;
}

// the control socket puts "error: " before a failed command's answer
std::string error(int32_t rc) { return std::to_string(rc) + "\n"; }

std::string get(const Url &u, const std::string &ca) {
    uint32_t obj = 0;
    if (u.secure) {
        obj = SSL_obj_new(SSL_CLIENT_ROLE);
        if (obj == 0) return error(-1);
        if (!ca.empty() && SSL_cert_load(obj, SSL_CA_LIST_TYPE, ca.c_str()) < 0) {
            SSL_obj_free(obj);
            return "no CA list " + ca + "\n";
        }
    }
    auto d = std::make_unique<Download>();
    mbedtls_sha256_init(&d->sha);
    mbedtls_sha256_starts_ret(&d->sha, 0);
    const zvapi_Net_HTTPc_Handle_t h = zvapi_Net_HTTPc_New_Session(30000, obj, on_response, d.get(), 256, 2048);
    int32_t rc = h != 0 ? 0 : -1;
    if (rc == 0 && u.secure) {
        zvapi_Net_SSL_Config_t cfg{};
        cfg.verify.time_validity = 1;
        if (!literal(u.host)) {
            cfg.verify.domain = 1;
            snprintf(cfg.verify.match_name, sizeof cfg.verify.match_name, "%s", u.host.c_str());
            cfg.sni_name = u.host.c_str();
            cfg.sni_name_size = uint16_t(u.host.size());
        }
        rc = zvapi_Net_HTTPc_Configure_SSL(h, &cfg);
    }
    // Each step runs only while rc is 0, so the first failure is the one reported.
    if (rc == 0) rc = zvapi_Net_HTTPc_Connect(h, u.host.c_str(), u.port);
    if (rc == 0) rc = zvapi_Net_HTTPc_Request(h, HTTPC_GET, u.path.c_str());
    // on_response() ends the wait; otherwise it gives up after 12000 naps of 10 ms.
    for (uint32_t waited = 0; rc == 0 && !d->ended && waited < kLimitMs; waited += 10) httpc_delay_ms(10);
    std::string out;
    if (rc != 0) {
        out = error(rc);
    } else if (!d->ended) {
        out = "no response\n";
    } else if (d->state != 0) {
        out = error(d->state);
    } else {
        uint8_t sum[32];
        mbedtls_sha256_finish_ret(&d->sha, sum);
        char hex[65];
        // Each write puts two digits and a terminator that the next one overwrites; the last
        // terminator lands in hex[64].
        for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
        out = "http " + std::to_string(d->code) + " length " + std::to_string(d->length) + " sha256 " + hex + "\n";
    }
    // The session goes first, since it was handed both obj and d.
    if (h != 0) zvapi_Net_HTTPc_Free_Session(h);
    if (obj != 0) SSL_obj_free(obj);
    mbedtls_sha256_free(&d->sha);
    return out;
}

}  // namespace

void add_http_commands(SimControlSocket &ctl) {
    ctl.add("http", "get URL [ca NAME] one GET through the HTTP client (\"https://\" with the stored CA list NAME): "
                    "\"http STATUS length N sha256 HEX\" or \"error: N\"",
            [](const std::string &args, std::string &out) {
                std::vector<std::string> w;
                size_t i = 0;
                while (i < args.size()) {
                    const size_t j = args.find(' ', i);
                    const std::string t = args.substr(i, j == std::string::npos ? std::string::npos : j - i);
                    // Repeated spaces yield empty words, which are dropped.
                    if (!t.empty()) w.push_back(t);
                    if (j == std::string::npos) break;
                    i = j + 1;
                }
                Url u;
                const bool ok = (w.size() == 2 || (w.size() == 4 && w[2] == "ca" && w[3].size() < 64)) &&
                                w[0] == "get" && w[1].size() < 2048 && parse_url(w[1], &u);
                if (!ok) {
                    out = "usage: http get http[s]://HOST[:PORT]/PATH [ca NAME]\n";
                    return false;
                }
                const std::string ca = w.size() == 4 ? w[3] : "";
                auto answer = std::make_shared<std::string>();
                // answer is shared and u and ca are copied, so the call's data stays valid if this
                // handler stops waiting first. The extra 30 s let get() reach its own limit and
                // still answer.
                if (!ctl_run_in_kernel([answer, u, ca] { *answer = get(u, ca); }, int(kLimitMs + 30000))) {
                    out = "the firmware did not answer\n";
                    return false;
                }
                out = *answer;
                return out.rfind("http ", 0) == 0;
            });
}
