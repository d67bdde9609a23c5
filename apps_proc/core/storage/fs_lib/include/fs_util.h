/*
 * File-system utilities: the file system's time (seconds since 1970-01-01
 * 00:00:00), calendar and FAT-style date conversions, checked memory
 * copies, a string tokenizer, a timed wait, and the buffers the diagnostic
 * command handlers keep of their last request and response.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "fs_osal.h"
#include "time_svc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- time ---------------------------------------------------------------- */
#define FS_TIME_GPS_EPOCH 315964800u     /* 1980-01-06 00:00:00 */
#define FS_TIME_FAT_EPOCH 315532800u     /* 1980-01-01 00:00:00 */
/* Seconds after 1980-01-06 below which the clock counts as not set. */
#define FS_TIME_UNSET_LIMIT 630720000u

/* Now: the time of day, or 1980-01-06 00:00:00 while the clock is not set. */
uint32_t fs_time(void);
uint64_t fs_time_ms(void);

/* Seconds <-> calendar record (day_of_week 0 Monday .. 6 Sunday). Seconds
 * before 1980-01-01 give an all-zero record; a record before 1980 or with
 * a month outside 1..12 gives 0. */
void fs_time_to_julian(uint32_t secs, time_julian *out);
uint32_t fs_julian_to_time(const time_julian *julian);

/* FAT date: bits 9..15 year - 1980, 5..8 month, 0..4 day; FAT time: bits
 * 11..15 hour, 5..10 minute, 0..4 seconds / 2. Before 1980-01-01: date 33
 * (1980-01-01), time 0. */
uint16_t fs_time_to_fat_date(uint32_t secs);
uint16_t fs_time_to_fat_time(uint32_t secs);
uint32_t fs_fat_to_time(uint16_t fat_date, uint16_t fat_time);

/* ---- checked copies ---------------------------------------------------------
 * Copy: null pointers, overlapping regions and a length beyond the
 * destination are fatal. Move (may overlap): a length beyond the
 * destination is fatal. Both return the length. */
size_t fs_memscpy(void *dst, size_t dst_size, const void *src, size_t len);
size_t fs_memsmove(void *dst, size_t dst_size, const void *src, size_t len);

/* ---- tokenizer ---------------------------------------------------------------
 * Tokens of str_buf[cur_posn .. str_buf_len) ended by either separator;
 * the separator that ends a token, and one separator right after it, are
 * replaced by the replacement character (a NUL makes each token a
 * string). */
typedef struct fs_str_iter {
    char *str_buf;
    uint32_t str_buf_len;
    uint32_t cur_posn;
    char separator1;
    char separator2;
    char replacement;
} fs_str_iter;

void fs_str_iter_init(fs_str_iter *it, char *buf, uint32_t len, char sep1, char sep2, char replacement);
/* The next token, or null when the buffer is used up. */
char *fs_str_iter_next(fs_str_iter *it);

/* ---- waiting -------------------------------------------------------------- */
/* Blocks the caller for ms milliseconds on s (a bit of its own). */
void fs_util_wait(fs_os_signal *s, uint32_t ms);
#define FS_UTIL_WAIT_BIT 0x80000000u

/* ---- the diagnostic handlers' last request and response ------------------ */
#define FS_DIAG_MAX_REQUEST 16384u
#define FS_DIAG_MAX_RESPONSE 6176u

void fs_diag_util_reset(void);
/* Larger than the maximum: fatal. */
void fs_diag_util_save_request(const void *req, uint32_t len);
void fs_diag_util_save_response(const void *rsp, uint32_t len);
uint32_t fs_diag_util_request_len(void);
uint32_t fs_diag_util_response_len(void);
/* NUL bytes in buf (the strings of a request). */
uint32_t fs_diag_util_count_strings(const void *buf, uint32_t len);
/* 1 when min_len <= len <= the request maximum. */
int fs_diag_util_request_len_valid(uint32_t len, uint32_t min_len);

#ifdef __cplusplus
}
#endif
