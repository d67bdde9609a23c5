/*
 * Key-value streams of power-processor requests: a byte string of
 * {32-bit key, 32-bit length, value, zero padding to 4 bytes} pairs,
 * little-endian.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvp kvp_t;

/* An empty stream with room for size bytes; null without memory. */
kvp_t *kvp_create(uint32_t size);

#ifdef __cplusplus
}
#endif
