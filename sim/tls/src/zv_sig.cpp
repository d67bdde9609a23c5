// Detached signature checks over the host's mbedTLS.
#include "zv_sig.h"

#include <string.h>

#include <vector>

#include <mbedtls/md.h>
#include <mbedtls/pk.h>

namespace zv_sig {

int sha256(ReadFn read, void *arg, uint8_t digest[32]) {
    if (read == nullptr || digest == nullptr) return -2;
    const mbedtls_md_info_t *info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    mbedtls_md_context_t md;
    mbedtls_md_init(&md);
    int result = 0;
    if (mbedtls_md_setup(&md, info, 0) != 0 || mbedtls_md_starts(&md) != 0) {
        result = -2;
    } else {
        uint8_t chunk[1024];
        for (;;) {
            // A short read is not the end: pieces of 1000, 24 and 0 bytes hash 1024 bytes, and
            // just the 0 stops the loop.
            const int n = read(arg, chunk, sizeof chunk);
            if (n < 0) {
                result = -2;
                break;
            }
            if (n == 0) break;
            mbedtls_md_update(&md, chunk, size_t(n));
        }
        // After a read error the digest is left unwritten, so callers must look at the result
        // first.
        if (result == 0 && mbedtls_md_finish(&md, digest) != 0) result = -2;
    }
    mbedtls_md_free(&md);
    return result;
}

int verify_sha256(const uint8_t *key, size_t key_len, ReadFn read, void *arg, const uint8_t *signature,
                  size_t signature_len) {
    // Absent or empty arguments share -1 with an unparsable key, before anything is read.
    if (key == nullptr || key_len == 0 || read == nullptr || signature == nullptr || signature_len == 0) return -1;
    // A PEM key is parsed with its terminator.
    std::vector<uint8_t> text(key, key + key_len);
    // mbedTLS takes input as PEM only if the length passed counts a closing zero byte.
    if (text.back() != '\0') text.push_back('\0');
    mbedtls_pk_context pk;
    mbedtls_pk_init(&pk);
    int rc = mbedtls_pk_parse_public_key(&pk, text.data(), text.size());
    // Binary DER needs no terminator, so a refused copy gets a second try as the caller's exact
    // bytes.
    if (rc != 0) rc = mbedtls_pk_parse_public_key(&pk, key, key_len);
    if (rc != 0) {
        mbedtls_pk_free(&pk);
        return -1;
    }
    uint8_t digest[32] = {};
    int result = sha256(read, arg, digest);
    // The signature is checked only over a complete digest, so a stream failure stays -2 and never
    // turns into -3.
    if (result == 0 && mbedtls_pk_verify(&pk, MBEDTLS_MD_SHA256, digest, sizeof digest, signature, signature_len) != 0)
        result = -3;
    mbedtls_pk_free(&pk);
    return result;
}

}  // namespace zv_sig
