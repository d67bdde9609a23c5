// Client sessions kept in sealed files beside the credential they were made
// with, offered again for resumption by id while their lifetime lasts; the
// result of the server-certificate check is kept with them, since a
// resumed handshake carries no certificate.
#include <stdio.h>
#include <string.h>

#include "efs.h"
#include "ssl_internal.h"
#include "time_of_day.h"

namespace net_ssl {
namespace {

constexpr size_t kRecord = kSessionRecord;
constexpr uint32_t kUnixFrom1980 = 315964800u;

uint32_t unix_now() { return time_get_secs() + kUnixFrom1980; }

// Writes the low n bytes of v, lowest first: 0xC02B with n = 2 becomes 0x2B, 0xC0.
void put(uint8_t *p, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Builds the path from the first credential set, in the order certificate, CA list, PSK table:
// ".../ca_lists/ca" with the name "s1" gives ".../ca_lists/ca_s1.session". A failure at the length
// or '/' check empties session_file, since save and delete take a non-empty one as a finished
// path.
bool file_name(SslCon *c) {
    const SslObj *o = c->obj;
    const char *cred = o->cert_path[0] ? o->cert_path : o->ca_path[0] ? o->ca_path : o->psk_path;
    if (cred[0] == 0 || c->session_name[0] == 0) {
        MSG_LOG(MSG_LVL_LOW, "SSL_session_load: no file name got\n");
        return false;
    }
    const int n = snprintf(c->session_file, sizeof c->session_file, "%s_%s.session", cred, c->session_name);
    // snprintf returns the length it wanted to write, so n at or above the buffer size means a cut
    // path. A '/' in the name would lead out of the credential's folder.
    if (n <= 0 || size_t(n) >= sizeof c->session_file || strchr(c->session_name, '/') != nullptr) {
        c->session_file[0] = 0;
        return false;
    }
    return true;
}

bool configured(const SslCon *c, uint16_t suite) {
    if (c->suites_n == 0) return true;
    for (int i = 0; i < c->suites_n; ++i)
        if (c->suites[i] == suite) return true;
    return false;
}

}  // namespace

// Each early return just leaves the connection without an offered session. The record must parse,
// name a known and configured suite and be within its lifetime before the engine gets it.
void ssl_session_load(SslCon *c) {
    if (c->lifetime == 0 || !file_name(c)) return;
    efs_stat_info st{};
    if (efs_stat(c->session_file, &st) != 0) return;
    // read and decrypted through the session cache, which wipes its copy
    // when the last user lets it go
    const uint8_t *data = nullptr;
    size_t len = 0;
    if (ssl_cert_cache_get(kCacheSessions, c->session_file, &data, &len) != 0) return;
    SessionRecord rec{};
    const int parsed = ssl_session_parse(data, len, &rec);
    // The cached bytes are borrowed until this release; from here on the code reads rec alone.
    ssl_cert_cache_release(kCacheSessions, data);
    // the master secret leaves the stack on every way out
    struct Wipe {
        SessionRecord &rec;
        ~Wipe() {
            volatile uint8_t *m = rec.s.master;
            for (size_t i = 0; i < sizeof rec.s.master; ++i) m[i] = 0;
        }
    } wipe{rec};
    if (parsed == -1) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_session_load: session files content length wrong:%d\n", int(len));
        return;
    }
    if (parsed != 0) return;
    const zv_tls::Session &s = rec.s;
    if (!zv_tls::suite_known(s.suite)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_session_load: invalid cipher-id(0x%x)\n", s.suite);
        return;
    }
    if (!configured(c, s.suite)) {
        MSG_LOG_SPRINTF(MSG_LVL_ERROR,
                        "SSL_session_load: cipher-id(0x%x) is not configured in SSL config, will not load session\n", s.suite);
        return;
    }
    // The signed 64-bit difference keeps a creation time ahead of the clock from wrapping into a
    // huge age. With a lifetime of 86400, an age of 86400 still passes and 86401 deletes the file.
    if (int64_t(rec.lifetime) < int64_t(unix_now()) - int64_t(rec.created)) {
        MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_session_load: delete expired session(lifetime:%d)", int(rec.lifetime));
        ssl_cert_cache_forget(c->session_file);
        efs_unlink(c->session_file);
        return;
    }
    if (zv_tls::con_offer_session(c->eng, s) != 0) return;
    // The stored check result is taken over only after the engine accepted the session.
    c->cert_status = rec.status;
    MSG_LOG_SPRINTF(MSG_LVL_LOW, "SSL_session_load: success load session to cache, its stored cert_status=%d\n",
                    int(c->cert_status));
}

// Nothing is written when the lifetime is 0, no path can be built or the engine has no session to
// give.
void ssl_session_save(SslCon *c, int32_t status) {
    if (c->lifetime == 0 || (c->session_file[0] == 0 && !file_name(c))) return;
    zv_tls::Session s{};
    if (!zv_tls::con_session(c->eng, &s)) return;
    uint8_t r[kRecord] = {};
    memcpy(r, s.id, s.id_len);
    put(&r[32], s.suite, 2);
    memcpy(&r[34], s.master, 48);
    const uint32_t now = unix_now();
    put(&r[84], now, 4);
    put(&r[88], now, 4);
    put(&r[92], s.version, 2);
    put(&r[96], c->lifetime, 4);
    // The identifier's field is 32 bytes, zero-filled behind a shorter one, so its real length is
    // stored apart.
    r[100] = uint8_t(s.id_len);
    put(&r[104], uint32_t(status), 4);
    if (ssl_store_encrypt_file(c->session_file, r, kRecord) != 0)
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "SSL_session_persist_cert_status: failed to write session file:%s\n", c->session_file);
    // The plain record holds the master secret, so it is zeroed whether or not the write worked.
    volatile uint8_t *p = r;
    for (size_t i = 0; i < kRecord; ++i) p[i] = 0;
}

void TlsEngineCon_deleteSession(SslCon *c) {
    MSG_LOG(MSG_LVL_LOW, "TlsEngineCon_deleteSession: session delete\n");
    if (c->session_file[0] == 0) return;
    ssl_cert_cache_forget(c->session_file);
    efs_unlink(c->session_file);
}

}  // namespace net_ssl
