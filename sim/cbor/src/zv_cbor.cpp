/*
 * Gives C callers libcbor's item encoders under this module's names; each call passes its
 * arguments on and returns libcbor's byte count.
 */
#include "zv_cbor.h"

#include <cbor.h>

extern "C" {

size_t zv_cbor_encode_uint(uint64_t value, uint8_t *buf, size_t size) { return cbor_encode_uint(value, buf, size); }

size_t zv_cbor_encode_negint(uint64_t value, uint8_t *buf, size_t size) {
    return cbor_encode_negint(value, buf, size);
}

size_t zv_cbor_encode_map_start(size_t pairs, uint8_t *buf, size_t size) {
    return cbor_encode_map_start(pairs, buf, size);
}

size_t zv_cbor_encode_array_start(size_t items, uint8_t *buf, size_t size) {
    return cbor_encode_array_start(items, buf, size);
}

size_t zv_cbor_encode_bytestring_start(size_t length, uint8_t *buf, size_t size) {
    return cbor_encode_bytestring_start(length, buf, size);
}

// Any nonzero int encodes as true, so 2 gives the same byte as 1.
size_t zv_cbor_encode_bool(int value, uint8_t *buf, size_t size) { return cbor_encode_bool(value != 0, buf, size); }

}  // extern "C"
