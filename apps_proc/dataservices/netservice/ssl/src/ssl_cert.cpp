// The check of a server's certificate at the end of a client's handshake:
// trust (the chain ends at a CA of the object's list), the host name, and
// the validity times by the module's clock.
#include <ctype.h>
#include <string.h>

#include "ssl_internal.h"
#include "time_of_day.h"

namespace net_ssl {
namespace {

bool same_nocase(const char *a, const char *b) {
    for (; *a != 0 && *b != 0; ++a, ++b)
        if (tolower(uint8_t(*a)) != tolower(uint8_t(*b))) return false;
    return *a == *b;
}

// A name against a certificate's name; "*.rest" also matches "rest" and a
// name whose part after its first "." is "rest".
bool name_matches(const char *pattern, const char *name) {
    if (same_nocase(pattern, name)) return true;
    if (pattern[0] != '*' || pattern[1] != '.') return false;
    const char *rest = pattern + 2;
    if (same_nocase(rest, name)) return true;
    const char *dot = strchr(name, '.');
    return dot != nullptr && same_nocase(rest, dot + 1);
}

// -1, 0, 1 as a is before, equal to or after b, field by field.
int cmp_time(const zv_tls::CertTime &a, const zv_tls::CertTime &b) {
    const int fa[6] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
    const int fb[6] = {b.year, b.mon, b.day, b.hour, b.min, b.sec};
    for (int i = 0; i < 6; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

// Two-digit years below 50 are 20xx, the others 19xx.
zv_tls::CertTime full_year(zv_tls::CertTime t) {
    if (t.year < 50) t.year += 2000;
    else if (t.year < 100) t.year += 1900;
    return t;
}

bool name_ok(const SslCon *c) {
    if (!c->verify.domain) return true;
    char match[65];
    memcpy(match, c->verify.match_name, 64);
    match[64] = 0;
    if (match[0] == 0) return true;
    zv_tls::PeerCert pc;
    if (!zv_tls::con_peer_cert(c->eng, 0, &pc)) return false;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal CN=%s, name=%s\n", pc.cn, match);
    if (name_matches(pc.cn, match)) return true;
    char alt[256];
    for (int i = 0; zv_tls::con_peer_alt_name(c->eng, i, alt, sizeof alt); ++i) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal %s\n", alt);
        if (name_matches(alt, match)) return true;
    }
    return false;
}

bool time_ok(const SslCon *c) {
    if (!c->verify.time_validity) return true;
    time_julian j{};
    time_get_julian(&j);
    const zv_tls::CertTime now{j.year, j.month, j.day, j.hour, j.minute, j.second};
    bool ok = true;
    const int n = zv_tls::con_peer_count(c->eng);
    for (int i = 0; i < n; ++i) {
        zv_tls::PeerCert pc;
        if (!zv_tls::con_peer_cert(c->eng, i, &pc)) continue;
        const zv_tls::CertTime from = full_year(pc.not_before), to = full_year(pc.not_after);
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal: timeTo %d-%02d-%02d %02d:%02d:%02u\n", to.year, to.mon, to.day, to.hour,
                        to.min, unsigned(to.sec));
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal: timeFrom %d-%02d-%02d %02d:%02d:%02u\n", from.year, from.mon, from.day,
                        from.hour, from.min, unsigned(from.sec));
        if (cmp_time(from, now) > 0 || cmp_time(now, to) > 0) {
            MSG_LOG(MSG_LVL_ERROR, " Expired");
            ok = false;
        }
    }
    return ok;
}

}  // namespace

int32_t ssl_cert_verify(SslCon *c) {
    if (zv_tls::con_peer_count(c->eng) == 0) {
        MSG_LOG(MSG_LVL_ERROR, "sslVal empty CI\n");
        return SSL_CERT_UNTRUSTED;
    }
    // without a CA list nothing vouches for the chain
    const bool trusted = zv_tls::con_chain_trusted(c->eng);
    const bool name = name_ok(c);
    const bool time = time_ok(c);
    int32_t status = SSL_CERT_UNTRUSTED;
    if (trusted) {
        if (name && time) status = SSL_CONNECTED;
        else if (name) status = SSL_CERT_EXPIRED;
        else if (time) status = SSL_CERT_NAME_MISMATCH;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal %d %c%d %c%d %c%d\n", int(status), 'C', int(trusted),
                    c->verify.domain ? 'N' : ' ', int(name), c->verify.time_validity ? 'T' : ' ', int(time));
    if (status != SSL_CONNECTED && c->verify.send_alert) {
        if (zv_tls::con_alert(c->eng, 2, time ? 42 : 45) == 0) ssl_flush(c);
    }
    return status;
}

}  // namespace net_ssl
