/*
 * Random numbers of the TLS layer and the network code, from the secure
 * world's generator.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest request. */
#define SSL_TZ_PRNG_MAX 512u

/* Fills output with length random bytes (1 to 512): 0, or -1 (nothing
 * asked of the secure world for a bad length or output). */
int ssl_tz_get_prng_data(uint32_t length, uint8_t *output);

#ifdef __cplusplus
}
#endif
