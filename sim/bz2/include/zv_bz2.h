/*
 * bzip2 stream decoding for firmware: the compressed bytes come from a
 * source the caller gives (a file at some offset), the decoded bytes are
 * read out in pieces of any size.
 *
 *   zv_bz2_reader *r = zv_bz2_reader_open(read_fn, file, 1);
 *   int64_t n = zv_bz2_read(r, buf, sizeof buf);   // -1: corrupt or cut short
 *   zv_bz2_reader_close(r);
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Up to n compressed bytes into buf: the count, 0 at the source's end, -1
 * on a read failure. */
typedef int64_t (*zv_bz2_source)(void *ctx, uint8_t *buf, uint32_t n);

typedef struct zv_bz2_reader zv_bz2_reader;

/* A decoder of one stream; small: the slower, smaller decoding. Null when
 * memory is short. */
zv_bz2_reader *zv_bz2_reader_open(zv_bz2_source source, void *ctx, int small);
/* Up to n decoded bytes: fewer only at the stream's end (0 once it is
 * reached); -1 for a corrupt stream, one the source ends inside, or a
 * source failure (and for every read after). */
int64_t zv_bz2_read(zv_bz2_reader *r, uint8_t *out, uint32_t n);
/* Releases the decoder; nothing for null. */
void zv_bz2_reader_close(zv_bz2_reader *r);

#ifdef __cplusplus
}
#endif
