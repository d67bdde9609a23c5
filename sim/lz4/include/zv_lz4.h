/*
 * LZ4 block compression for firmware: a block compressed here is inflated
 * by any LZ4 block decoder (the host's diag_decode uses liblz4).
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest compressed size of n input bytes. */
uint32_t zv_lz4_bound(uint32_t n);
/* Compresses n bytes of src into dst (capacity bytes): the compressed
 * size, or 0 when it does not fit. */
uint32_t zv_lz4_compress(const void *src, uint32_t n, void *dst, uint32_t capacity);

#ifdef __cplusplus
}
#endif
