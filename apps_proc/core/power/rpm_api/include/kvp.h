/*
 * Key-value streams of power-processor requests: a byte string of
 * {32-bit key, 32-bit length, value, zero padding to 4 bytes} pairs,
 * little-endian, with a read position.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kvp kvp_t;

/* An empty stream with room for size bytes; null without memory. */
kvp_t *kvp_create(uint32_t size);
/* Frees the stream (and its bytes unless they were adopted). */
void kvp_destroy(kvp_t *kvp);
/* Appends {key, length, data} padded to 4 bytes, growing the stream when
 * its room runs out (an adopted stream is not appended to). */
void kvp_put(kvp_t *kvp, uint32_t key, uint32_t length, const void *data);
/* The next pair from the read position: 1 with its key, length and a
 * pointer to the value in place; 0 when no whole pair is left. */
int kvp_get(kvp_t *kvp, uint32_t *key, uint32_t *length, const uint8_t **value);
/* Back to the first pair. */
void kvp_reset(kvp_t *kvp);
/* Empties the stream. */
void kvp_clear(kvp_t *kvp);
/* Makes length bytes at data the stream's content without copying; they
 * stay the caller's (neither freed nor appended to). */
void kvp_adopt(kvp_t *kvp, uint32_t length, const void *data);
/* The stream's bytes and their count. */
const uint8_t *kvp_raw_bytes(const kvp_t *kvp);
uint32_t kvp_raw_size(const kvp_t *kvp);

#ifdef __cplusplus
}
#endif
