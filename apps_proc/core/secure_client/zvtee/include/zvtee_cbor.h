/*
 * The small CBOR writer of the secure-world clients: maps and arrays of
 * definite length, integers, byte strings and true, into the caller's
 * buffer. Each container says its item count when it opens; close checks
 * that it got them. Errors stick until finish reports them.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVTEE_CBOR_DEPTH 4u

/* finish results */
#define ZVTEE_CBOR_OK 0
#define ZVTEE_CBOR_ETOO_SMALL 1   /* the buffer is too small */
#define ZVTEE_CBOR_EENCODE 2      /* anything else: a container left open or overfull */

typedef struct zvtee_cbor_writer {
    uint8_t *buf;
    size_t size;
    size_t pos;
    int error;
    uint32_t depth;
    uint32_t left[ZVTEE_CBOR_DEPTH];   /* items each open container still expects */
} zvtee_cbor_writer;

void zvtee_cbor_start(zvtee_cbor_writer *w, uint8_t *buf, size_t size);
/* A map of pairs entries (a key and a value count as one entry each side). */
void zvtee_cbor_open_map(zvtee_cbor_writer *w, uint32_t pairs);
/* An array of count items under an integer label of the open map. */
void zvtee_cbor_open_array_under(zvtee_cbor_writer *w, int64_t label, uint32_t count);
void zvtee_cbor_close(zvtee_cbor_writer *w);
void zvtee_cbor_int(zvtee_cbor_writer *w, int64_t value);
void zvtee_cbor_int_under(zvtee_cbor_writer *w, int64_t label, int64_t value);
void zvtee_cbor_bytes_under(zvtee_cbor_writer *w, int64_t label, const uint8_t *bytes, size_t len);
void zvtee_cbor_true_under(zvtee_cbor_writer *w, int64_t label);
/* ZVTEE_CBOR_OK with the encoded length in *len, or the first error. */
int zvtee_cbor_finish(zvtee_cbor_writer *w, size_t *len);

#ifdef __cplusplus
}
#endif
