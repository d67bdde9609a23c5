/*
 * Detached signatures: whether a signature over the SHA-256 digest of a
 * byte stream verifies with a public key (PEM or DER; RSA PKCS#1 v1.5 or
 * ECDSA), and the digest alone. The stream is read in pieces through the
 * caller's reader.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace zv_sig {

/* Fills buffer with up to size bytes: the count, 0 at the end, negative on
 * a read error. */
using ReadFn = int (*)(void *arg, uint8_t *buffer, size_t size);

/* The SHA-256 digest of the stream: 0, or -2 when it could not be read. */
int sha256(ReadFn read, void *arg, uint8_t digest[32]);

/* 0 when the signature verifies; -1 a key that cannot be parsed, -2 the
 * stream could not be read, -3 a signature that does not verify. */
int verify_sha256(const uint8_t *key, size_t key_len, ReadFn read, void *arg, const uint8_t *signature,
                  size_t signature_len);

}  // namespace zv_sig
