// Decrypted files of the credential store as the loaders read them back:
// a certificate with its key, a CA list, a PSK table and a session record.
// The bytes come from the flash, so any may be there: each loader takes
// what is whole and refuses the rest, and the engine is handed only parts
// that lie inside the file.
//
// Input: byte 0 the kind (0 session record, 1 certificate, 2 CA list,
// 3 PSK table); the rest is the file's plaintext.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ssl_internal.h"

namespace {

struct Span {
    const uint8_t *p;
    size_t n;
};

// A part the loader found lies wholly within the file.
void inside(const Span &file, const uint8_t *p, size_t n) {
    if (n == 0 || p < file.p || p + n > file.p + file.n) abort();
}

int random_bytes(void *, uint8_t *out, size_t len) {
    for (size_t i = 0; i < len; ++i) out[i] = uint8_t(i * 31 + 7);
    return 0;
}
uint64_t clock_ms(void *) { return 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const Span file{data + 1, size - 1};
    zv_tls::Context *ctx = zv_tls::context_new(zv_tls::kRoleClient);
    if (ctx == nullptr) return 0;
    switch (data[0] & 3) {
    case 0: {
        net_ssl::SessionRecord rec;
        const int rc = net_ssl::ssl_session_parse(file.p, file.n, &rec);
        if (rc == -1 && file.n == net_ssl::kSessionRecord) abort();
        if (rc == 0) {
            if (rec.s.id_len < 1 || rec.s.id_len > 32) abort();
            zv_tls::Con *con = zv_tls::con_new(ctx, zv_tls::kTls, random_bytes, nullptr, clock_ms, nullptr);
            if (con != nullptr) {
                if (zv_tls::suite_known(rec.s.suite)) (void)zv_tls::con_offer_session(con, rec.s);
                zv_tls::con_free(con);
            }
        }
        break;
    }
    case 1: {
        net_ssl::CertForm f{};
        if (net_ssl::ssl_form_cert(file.p, file.n, &f)) {
            inside(file, f.cert, f.cert_len);
            inside(file, f.key, f.key_len);
            (void)zv_tls::context_add_cert(ctx, f.cert, f.cert_len, f.key, f.key_len);
        }
        break;
    }
    case 2: {
        struct Adding {
            Span file;
            zv_tls::Context *ctx;
        } adding{file, ctx};
        (void)net_ssl::ssl_form_ca_list(file.p, file.n, [](void *arg, const uint8_t *der, size_t n) {
            auto *a = static_cast<Adding *>(arg);
            inside(a->file, der, n);
            (void)zv_tls::context_add_ca_der(a->ctx, der, n);
        }, &adding);
        break;
    }
    default: {
        net_ssl::PskEntry e{};
        if (net_ssl::ssl_form_psk_first(file.p, file.n, &e)) {
            inside(file, e.id, e.id_len);
            inside(file, e.key, e.key_len);
            (void)zv_tls::context_set_psk(ctx, e.id, e.id_len, e.key, e.key_len);
        }
        break;
    }
    }
    zv_tls::context_free(ctx);
    return 0;
}
