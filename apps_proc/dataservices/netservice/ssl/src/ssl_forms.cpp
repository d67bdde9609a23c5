// The stored plaintext forms as the loaders read them back: a certificate
// with its key and a CA list as length-prefixed DER parts, the PSK table's
// first entry, and the 108-byte session record. Every length is checked
// against what is there; the bytes come from files, so anything may be in
// them.
#include <string.h>

#include "ssl_internal.h"

namespace net_ssl {
namespace {

uint32_t le(const uint8_t *p, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The next part (a 32-bit little-endian length, then the bytes); false at
// the end or for a length the form does not hold.
bool take_part(const uint8_t *v, size_t n, size_t *off, const uint8_t **p, size_t *len) {
    if (n - *off < 4) return false;
    const size_t l = le(v + *off, 4);
    if (l == 0 || l > n - *off - 4) return false;
    *p = v + *off + 4;
    *len = l;
    *off += 4 + l;
    return true;
}

}  // namespace

bool ssl_form_cert(const uint8_t *v, size_t n, CertForm *out) {
    size_t off = 0;
    return take_part(v, n, &off, &out->cert, &out->cert_len) && take_part(v, n, &off, &out->key, &out->key_len);
}

int ssl_form_ca_list(const uint8_t *v, size_t n, void (*each)(void *arg, const uint8_t *der, size_t len), void *arg) {
    size_t off = 0, len = 0;
    const uint8_t *p = nullptr;
    int count = 0;
    while (take_part(v, n, &off, &p, &len)) {
        each(arg, p, len);
        ++count;
    }
    return count > 0 && off == n ? count : -1;
}

bool ssl_form_psk_first(const uint8_t *v, size_t n, PskEntry *out) {
    if (n < 8 || v[0] != 0xB7 || (v[2] == 0 && v[3] == 0)) return false;
    const size_t id_len = size_t(v[4]) << 8 | v[5];
    if (id_len == 0 || n - 8 < id_len) return false;
    const size_t key_len = size_t(v[6 + id_len]) << 8 | v[7 + id_len];
    if (key_len == 0 || n - 8 - id_len < key_len) return false;
    *out = {v + 6, id_len, v + 8 + id_len, key_len};
    return true;
}

int ssl_session_parse(const uint8_t *v, size_t n, SessionRecord *out) {
    if (n != kSessionRecord) return -1;
    *out = SessionRecord{};
    out->s.id_len = v[100];
    if (out->s.id_len == 0 || out->s.id_len > sizeof out->s.id) return -2;
    memcpy(out->s.id, v, out->s.id_len);
    out->s.suite = uint16_t(le(v + 32, 2));
    memcpy(out->s.master, v + 34, sizeof out->s.master);
    out->created = le(v + 84, 4);
    out->s.start = out->created;
    out->s.version = uint16_t(le(v + 92, 2));
    out->lifetime = le(v + 96, 4);
    out->status = int32_t(le(v + 104, 4));
    return 0;
}

}  // namespace net_ssl
