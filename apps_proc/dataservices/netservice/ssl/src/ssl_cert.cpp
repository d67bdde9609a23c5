// The check of a server's certificate at the end of a client's handshake:
// trust (the chain ends at a CA of the object's list, or the server
// presented a copy of one of the object's device-identity references), the
// host name, and the validity times by the module's clock; and the
// device-identity references themselves.
#include <ctype.h>
#include <string.h>

#include <vector>

#include "ssl_internal.h"
#include "time_of_day.h"

namespace net_ssl {
namespace {

// Judges the peer's certificates in two places. During the handshake the engine calls
// ssl_di_check, which lets through only copies of the object's device-identity references;
// SSL_cert_load_get_identifier loads those and installs the check, and must run before the object
// has connections. Afterwards ssl_cert_verify combines trust, host name and validity times into
// one status and can send an alert. The two meet in di_in_use, which ssl_cert_verify counts as
// trust.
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
    // The fields run from the largest unit to the smallest, so the first difference decides:
    // 2024-12-31 is before 2025-01-01 by the year alone.
    const int fa[6] = {a.year, a.mon, a.day, a.hour, a.min, a.sec};
    const int fb[6] = {b.year, b.mon, b.day, b.hour, b.min, b.sec};
    for (int i = 0; i < 6; ++i)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    return 0;
}

// Two-digit years below 50 are 20xx, the others 19xx.
zv_tls::CertTime full_year(zv_tls::CertTime t) {
    // 49 becomes 2049 and 50 becomes 1950; years from 100 up pass unchanged.
    if (t.year < 50) t.year += 2000;
    else if (t.year < 100) t.year += 1900;
    return t;
}

// Passes when the policy asks for no name check or gives an empty name. Otherwise the common name
// is tried first, then each alternative name, and one match is enough.
bool name_ok(const SslCon *c) {
    if (!c->verify.domain) return true;
    char match[65];
    // The policy's name may fill all 64 bytes without a terminator, so it is compared through a
    // copy that has one.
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
        // Both ends are inclusive: a certificate whose last second is now still passes. One
        // certificate outside its times fails the whole chain, and the loop goes on so that the
        // others are logged too.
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
    // without a CA list nothing vouches for the chain, unless the object
    // has device-identity references: the handshake only got here when
    // the server presented copies of them
    const bool trusted = zv_tls::con_chain_trusted(c->eng) || c->obj->di_in_use;
    // Both checks run even without trust, because the log line and the choice of alert below use
    // their results.
    const bool name = name_ok(c);
    const bool time = time_ok(c);
    // Stands for a failed trust check and also for a trusted chain that fails both name and time;
    // a single failed check gets its own status.
    int32_t status = SSL_CERT_UNTRUSTED;
    if (trusted) {
        if (name && time) status = SSL_CONNECTED;
        else if (name) status = SSL_CERT_EXPIRED;
        else if (time) status = SSL_CERT_NAME_MISMATCH;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "sslVal %d %c%d %c%d %c%d\n", int(status), 'C', int(trusted),
                    c->verify.domain ? 'N' : ' ', int(name), c->verify.time_validity ? 'T' : ' ', int(time));
    if (status != SSL_CONNECTED && c->verify.send_alert) {
        // Level 2 is fatal. Failed times choose alert 45, certificate expired, even if another
        // check failed too; the rest give 42, bad certificate. The status is returned whether or
        // not the alert could be made.
        if (zv_tls::con_alert(c->eng, 2, time ? 42 : 45) == 0) ssl_flush(c);
    }
    return status;
}

// Answers 0 to go on, or the number of the TLS alert that ends the handshake: 42 for a bad
// certificate, 43 for an unsupported one.
int ssl_di_check(void *obj, const uint8_t *const *der, const size_t *len, int n) {
    const auto *o = static_cast<const SslObj *>(obj);
    if (!o->di_in_use) return 0;
    if (n == 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_DI_CERT: No presented identifier and Sending bad certificate alert");
        return 42;
    }
    // Every presented certificate must equal a reference byte for byte, so a chain with one extra
    // certificate that is not stored is refused.
    for (int i = 0; i < n; ++i) {
        const DiRef *ref = nullptr;
        for (const DiRef &r : o->di)
            if (r.der.size() == len[i] && memcmp(r.der.data(), der[i], len[i]) == 0) ref = &r;
        if (ref == nullptr) {
            // The list cannot be empty here: di_in_use is set only after a load that yielded at
            // least one reference.
            MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_DI_CERT: Ref Certlen:%d and Pres Certlen:%d \n", int(o->di.back().der.size()),
                            int(len[i]));
            return 42;
        }
        zv_tls::Identifier id;
        const int rc = zv_tls::cert_identifier(der[i], len[i], &id);
        // -2 is the parse failure, which gets an alert of its own; other failures mean that no
        // identifier was found.
        if (rc == -2) return 43;
        if (rc != 0) {
            MSG_LOG(MSG_LVL_ERROR, "SSL_DI_CERT: No presented identifier and Sending bad certificate alert");
            return 42;
        }
        if (memcmp(id.bytes, ref->ident, sizeof ref->ident) != 0) {
            MSG_LOG(MSG_LVL_ERROR,
                    "SSL_DI_CERT: Presented certificate doesn't match the ref Certificates Sending bad certificate alert");
            return 42;
        }
    }
    return 0;
}

namespace {

// Gathers the references apart from the object, so that a bad certificate midway leaves the object
// as it was.
struct DiLoad {
    std::vector<DiRef> refs;
    int rc = 0;
    zv_tls::Identifier last{};
};

// Called by certs_to_der for the certificates in the stored file. After the first failure the
// later ones are passed over, so rc keeps the first error.
void add_di(void *arg, const uint8_t *der, size_t n) {
    auto *l = static_cast<DiLoad *>(arg);
    if (l->rc != 0) return;
    DiRef r;
    r.der.assign(der, der + n);
    zv_tls::Identifier id;
    const int rc = zv_tls::cert_identifier(der, n, &id);
    if (rc == -2) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: DI cert parsing error ");
        l->rc = -1;
        return;
    }
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL: Get Idenitifer - Type:%d, size:%d, status: %d", int(id.bytes[0]), int(id.size), rc);
    if (rc != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: There is no idenitfier in the DI cert");
        l->rc = -1;
        return;
    }
    memcpy(r.ident, id.bytes, sizeof r.ident);
    l->refs.push_back(std::move(r));
    l->last = id;
}

}  // namespace

int SSL_cert_load_get_identifier(zvapi_Net_SSL_Obj_Hdl_t obj, zvapi_Net_SSL_Identifier_t *id, const char *name) {
    if (obj == 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: SSL handle is null");
        return -2;
    }
    if (name == nullptr || id == nullptr) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: Invalid EFS file name or Idenitifer is NULL");
        return -2;
    }
    char path[256];
    if (ssl_cert_path(name, SSL_DI_CERT_TYPE, path, sizeof path) != 0) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_cert_load_get_identifier:Invalid abs path for the file name:%s type:%d", name,
                        SSL_DI_CERT_TYPE);
        return -2;
    }
    SslObj *o = obj_find(obj);
    // the references are read inside the handshake: none change under a connection
    if (o == nullptr || o->cons > 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: Invalid SSL handle or already have a valid connection");
        return -2;
    }
    const uint8_t *data = nullptr;
    size_t size = 0;
    if (ssl_cert_cache_get(SSL_DI_CERT_TYPE, path, &data, &size) != 0) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: Unable to retrive DI Cert from secure location");
        return -3;
    }
    DiLoad load;
    // An empty result counts as a failure only if add_di reported none; its own error is returned
    // further down. Either way the cache reference is given back.
    if (zv_tls::certs_to_der(data, size, add_di, &load) != 0 || (load.rc == 0 && load.refs.empty())) {
        MSG_LOG(MSG_LVL_ERROR, "SSL_cert_load_get_identifier: Constructing DI Cert store from Certificate file failed");
        ssl_cert_cache_release(SSL_DI_CERT_TYPE, data);
        return -1;
    }
    if (load.rc != 0) {
        ssl_cert_cache_release(SSL_DI_CERT_TYPE, data);
        return load.rc;
    }
    // The handshake reads these fields under the stack lock, so the references, the flag and the
    // check are put in place under one hold.
    net_resource_lock(NET_LOCK_STACK, NET_WAIT_FOREVER);
    // The object now owns the cache reference, and SSL_obj_free releases it.
    o->refs.push_back({SSL_DI_CERT_TYPE, data});
    // References are added to those of earlier loads, so several stored names can serve one
    // object.
    for (DiRef &r : load.refs) o->di.push_back(std::move(r));
    o->di_in_use = true;
    zv_tls::context_set_peer_check(o->eng, ssl_di_check, o);
    net_resource_unlock(NET_LOCK_STACK);
    id->type = load.last.bytes[0];
    // The first byte of the identifier is its type and the name follows; clearing the field first
    // leaves the copied name zero-terminated.
    memset(id->name, 0, sizeof id->name);
    memcpy(id->name, load.last.bytes + 1, load.last.size);
    MSG_LOG(MSG_LVL_LOW, "SSL_cert_load_get_identifier: Cert load and Got the Identifier");
    return 0;
}

}  // namespace net_ssl
