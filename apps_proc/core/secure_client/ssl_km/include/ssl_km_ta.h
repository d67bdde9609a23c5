/*
 * Key-manager services of the TLS layer: keys that never leave the secure
 * world. A key blob is made once and kept by the caller; data is encrypted
 * or decrypted under the blob's key with the caller's 12-byte nonce
 * (AES-256-GCM, the 16-byte tag after the ciphertext).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define SSL_KM_BLOB_MAX 2047u
#define SSL_KM_NONCE_SIZE 12u
#define SSL_KM_TAG_SIZE 16u
#define SSL_KM_ENCRYPT 0u
#define SSL_KM_DECRYPT 1u
/* Results: 0, -1 any failure, -33 the key blob is not valid (not made by
 * this device's secure world, or damaged). */
#define SSL_KM_EFAILURE (-1)
#define SSL_KM_EINVALID_BLOB (-33)

/* Opens the key-manager object (class 121 of the client environment) once
 * and keeps it. 0 or the failure. */
int ssl_km_ta_open(void);
/* A new key blob (heap, at most 2,047 bytes; the caller frees it with
 * sys_free). 0 or -1. */
int ssl_km_ta_generate_key_blob(uint8_t **blob, uint32_t *blob_len);
/* Encrypts (mode 0) or decrypts (1) length bytes of data under the blob's
 * key and the nonce. The output goes into a heap buffer of length + 16
 * bytes handed to the caller (who frees it with sys_free) with its length:
 * length + 16 when encrypting, length - 16 when decrypting. Every pointer
 * and length must be given. 0, -1, or -33 for a blob that is not valid. */
int ssl_km_ta_crypt(const uint8_t *blob, uint32_t blob_len, uint32_t mode, const uint8_t nonce[12],
                    const uint8_t *data, uint32_t length, uint8_t **out, uint32_t *out_len);

#ifdef __cplusplus
}
#endif
