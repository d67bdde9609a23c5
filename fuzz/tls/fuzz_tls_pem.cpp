// PEM (or DER) input as a user hands a certificate and its key to the
// credential store: the conversion to the stored form and the loader that
// reads that form back into the engine. Anything converts whole or not at
// all; a converted pair reads back as the same parts and loads.
//
// Input: byte 0 and 1 the certificate text's length (big-endian, cut to
// what is there); the certificate text; the rest is the key's text.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "ssl_internal.h"

namespace {

void put32(std::vector<uint8_t> *v, size_t n) {
    for (int i = 0; i < 4; ++i) v->push_back(uint8_t(n >> (8 * i)));
}

void add_der(void *arg, const uint8_t *der, size_t n) {
    auto *v = static_cast<std::vector<uint8_t> *>(arg);
    put32(v, n);
    v->insert(v->end(), der, der + n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    size_t cert_len = size_t(data[0]) << 8 | data[1];
    if (cert_len > size - 2) cert_len = size - 2;
    const uint8_t *cert = data + 2, *key = cert + cert_len;
    const size_t key_len = size - 2 - cert_len;

    // as the store converts: each certificate found, then the key checked
    // against the first one
    std::vector<uint8_t> form;
    if (zv_tls::certs_to_der(cert, cert_len, add_der, &form) != 0) {
        if (!form.empty()) abort();   // nothing found, nothing given
        return 0;
    }
    std::vector<uint8_t> first;
    {
        if (form.size() < 4) abort();
        const size_t n = size_t(form[0]) | size_t(form[1]) << 8 | size_t(form[2]) << 16 | size_t(form[3]) << 24;
        if (n == 0 || n > form.size() - 4) abort();
        first.assign(form.begin() + 4, form.begin() + 4 + long(n));
    }
    // the CA list loader reads back every certificate and nothing else
    int seen = 0;
    if (net_ssl::ssl_form_ca_list(form.data(), form.size(), [](void *arg, const uint8_t *, size_t) {
            ++*static_cast<int *>(arg);
        }, &seen) != seen || seen < 1)
        abort();
    std::vector<uint8_t> der(8192);
    size_t der_len = 0;
    if (zv_tls::key_to_der(key, key_len, first.data(), first.size(), der.data(), der.size(), &der_len) != 0) return 0;
    if (der_len == 0 || der_len > der.size()) abort();
    std::vector<uint8_t> stored;
    add_der(&stored, first.data(), first.size());
    add_der(&stored, der.data(), der_len);
    net_ssl::CertForm f{};
    if (!net_ssl::ssl_form_cert(stored.data(), stored.size(), &f)) abort();
    if (f.cert_len != first.size() || memcmp(f.cert, first.data(), f.cert_len) != 0) abort();
    if (f.key_len != der_len || memcmp(f.key, der.data(), der_len) != 0) abort();
    // and the engine takes the pair it was given
    zv_tls::Context *ctx = zv_tls::context_new(zv_tls::kRoleServer);
    if (ctx == nullptr) return 0;
    if (zv_tls::context_add_cert(ctx, f.cert, f.cert_len, f.key, f.key_len) != 0) abort();
    zv_tls::context_free(ctx);
    return 0;
}
