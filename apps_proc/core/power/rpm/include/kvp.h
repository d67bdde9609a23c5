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
/* Appends {key, length, data} padded to 4 bytes, growing the stream when
 * its room runs out. */
void kvp_put(kvp_t *kvp, uint32_t key, uint32_t length, const void *data);
/* Empties the stream. */
void kvp_clear(kvp_t *kvp);
/* The stream's bytes and their count. */
const uint8_t *kvp_raw_bytes(const kvp_t *kvp);
uint32_t kvp_raw_size(const kvp_t *kvp);

#ifdef __cplusplus
}
#endif
