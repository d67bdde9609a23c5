/* MD5 message digest (RFC 1321). */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MD5_DIGEST_LEN 16

typedef struct md5_context {
    uint32_t state[4];
    uint32_t count[2];   /* bit count: low word, high word */
    uint8_t buffer[64];
} md5_context;

void md5_init(md5_context *ctx);
void md5_update(md5_context *ctx, const uint8_t *data, uint32_t len);
/* Writes the digest and clears the context. */
void md5_final(uint8_t digest[MD5_DIGEST_LEN], md5_context *ctx);

#ifdef __cplusplus
}
#endif
