/*
 * CBOR item encoders (RFC 8949), definite lengths, shortest forms: each
 * writes one item's head (or the whole item) at buf and returns the bytes
 * written, 0 when it does not fit in size.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

size_t zv_cbor_encode_uint(uint64_t value, uint8_t *buf, size_t size);
/* The negative integer -1 - value. */
size_t zv_cbor_encode_negint(uint64_t value, uint8_t *buf, size_t size);
size_t zv_cbor_encode_map_start(size_t pairs, uint8_t *buf, size_t size);
size_t zv_cbor_encode_array_start(size_t items, uint8_t *buf, size_t size);
/* The head of a byte string of length bytes (the bytes follow it). */
size_t zv_cbor_encode_bytestring_start(size_t length, uint8_t *buf, size_t size);
size_t zv_cbor_encode_bool(int value, uint8_t *buf, size_t size);

#ifdef __cplusplus
}
#endif
