/*
 * Wraps liblz4's block compression for C callers, turning its signed results into unsigned sizes,
 * with 0 for every failure.
 */
#include "zv_lz4.h"

#include <lz4.h>

extern "C" {

uint32_t zv_lz4_bound(uint32_t n) {
    const int b = LZ4_compressBound(int(n));
    return b > 0 ? uint32_t(b) : 0;
}

uint32_t zv_lz4_compress(const void *src, uint32_t n, void *dst, uint32_t capacity) {
    const int r = LZ4_compress_default(static_cast<const char *>(src), static_cast<char *>(dst), int(n), int(capacity));
    return r > 0 ? uint32_t(r) : 0;
}

}  // extern "C"
