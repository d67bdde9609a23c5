/*
 * ULogFront: the real-time writers. Each answers 0 when the record was
 * stored or handed on, -1 otherwise; none blocks except on the log's lock.
 *
 * A record keeps only the format's address, and the text is made when the
 * log is read; the reader follows a format only when it lies in the image's
 * constant data (any other format may be gone or reused by then, and its
 * records read as "<format not in constant data>"). Arguments are 32-bit
 * words; a string argument ("%s") is printed only when it lies in the
 * image's constant data (otherwise its address is printed), and a 64-bit
 * value takes two words (ULOG_ARG64).
 */
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

#include "ulog.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Type-1 record of arg_count (0..10) argument words. */
int32_t ulog_realtime_printf(ulog_handle h, uint32_t arg_count, const char *format, ...);
int32_t ulog_realtime_vprintf(ulog_handle h, uint32_t arg_count, const char *format,
                              va_list ap);
/* Type-4 record of 1..10 words. */
int32_t ulog_realtime_words(ulog_handle h, uint32_t count, ...);
/* Type-2 record of 1..1,012 bytes. */
int32_t ulog_realtime_bytes(ulog_handle h, uint32_t length, const void *address);
/* Type-3 record of the string's characters (at most 1,012 on a RAM log). */
int32_t ulog_realtime_string(ulog_handle h, const char *string);
/* Type-4 / type-5 record of 1..200 words. */
int32_t ulog_realtime_word_array(ulog_handle h, uint32_t count, const uint32_t *address);
int32_t ulog_realtime_word_array_dec(ulog_handle h, uint32_t count, const uint32_t *address);
/* Type-6 record of 1..200 elements of 1, 2 or 4 bytes, each shown with format. */
int32_t ulog_realtime_vector(ulog_handle h, const char *format, uint32_t element_size,
                             uint32_t count, const void *address);
/* Type-0 record of the caller's bytes, without time stamp. */
int32_t ulog_realtime_raw(ulog_handle h, const void *address, uint32_t length);
/* Records written between begin and end travel as one. Begin answers 1 when
 * a multipart was opened (and keeps the log locked until the end), else 0. */
int32_t ulog_realtime_multipart_begin(ulog_handle h);
int32_t ulog_realtime_multipart_end(ulog_handle h);

/* Rewrites one slot of a static log; arg_count must be 10. */
int32_t ulog_static_vprintf(ulog_handle h, uint32_t slot, uint32_t arg_count,
                            const char *format, va_list ap);

#ifdef __cplusplus
}
#endif
