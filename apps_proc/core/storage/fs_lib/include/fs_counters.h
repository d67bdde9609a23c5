/*
 * Measurements of the file system: counters of the flash operations the
 * device layer performs (by kind and by the caller's tag, with duration
 * statistics for some kinds), its time base over "SystemTimer", the sync
 * statistics and a RAM cookie area of small typed records.
 *
 * All of it runs under the file system's global lock.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- flash-operation counters ---------------------------------------------- */
enum {
    FS_COUNT_READ = 0,           /* page read */
    FS_COUNT_WRITE = 1,          /* page write */
    FS_COUNT_ERASE = 2,          /* block erase */
    FS_COUNT_PARTIAL_WRITE = 3,
    FS_COUNT_DRIVER_A = 4,       /* device operation of slot 16 */
    FS_COUNT_DRIVER_B = 5,       /* device operation of slot 17 */
};
#define FS_COUNT_KINDS 6u
#define FS_COUNT_TAGS 11u        /* tags 0..10, the caller's */

typedef struct fs_counter_stats {
    uint32_t total;
    uint32_t by_tag[FS_COUNT_TAGS];
    uint32_t min_time;           /* kinds 0, 1, 2 and 5 */
    uint32_t max_time;
    uint32_t sum_time;
} fs_counter_stats;

/* Zeroes every counter; minimum durations start at 0xFFFFFFFF. */
void fs_counters_reset(void);
/* Adds count to the kind's total and tag count, and the duration to its
 * statistics; a kind above 5 or a tag above 10 is fatal. */
void fs_counters_add(uint32_t kind, uint32_t tag, uint32_t count, uint32_t duration);
void fs_counters_reset_totals(void);
/* One of five event counters (index above 4 fatal). */
void fs_counters_event(uint32_t index);
uint32_t fs_counters_event_get(uint32_t index);
/* The six totals in kind order. */
void fs_counters_get_totals(uint32_t totals[FS_COUNT_KINDS]);
/* One kind's counters (a kind above 5 is fatal). */
void fs_counters_get(uint32_t kind, fs_counter_stats *out);

/* ---- time base ----------------------------------------------------------------- */
/* Attaches "SystemTimer" (failures logged; the base then reads 0). */
void fs_time_attach(void);
/* The counter now, 0 when the driver is not there. */
uint64_t fs_time_now(void);
/* A counter difference in microseconds (low word); 0 on failure. */
uint32_t fs_time_to_us(uint64_t difference);

/* ---- sync statistics ---------------------------------------------------------- */
typedef struct fs_sync_stats {
    uint32_t words[3];
} fs_sync_stats;
void fs_sync_stats_reset(void);
fs_sync_stats fs_sync_stats_get(void);
/* The sync path's reports: word 0..2 += value. */
void fs_sync_stats_add(uint32_t word, uint32_t value);

/* ---- cookies --------------------------------------------------------------------
 * An area of caller memory (at least 16 bytes): a header {1, "FSCO",
 * "OKIE"} then records {u8 type 1, u16 length (unaligned, little-endian),
 * data}. Area number 0 is the only one. */
#define EFS_COOKIE_TYPE 1u
#define EFS_COOKIE_HEADER_SIZE 12u
#define EFS_COOKIE_MIN_AREA 16u

typedef struct efs_cookie_area efs_cookie_area;
typedef struct efs_cookie_handle {
    uint8_t opened;
    efs_cookie_area *area;
    uint32_t read_offset;
} efs_cookie_handle;

void efs_cookie_area_reset(void);
/* 0, or -1 for null memory, a size below 16 or an area already set. A
 * valid header keeps the valid records after it. */
int efs_cookie_area_init(void *memory, uint32_t size);
/* 0, or -1: another area, a type other than 1, null data with a length,
 * or no room. */
int efs_cookie_add(int32_t area, uint32_t type, const void *data, uint16_t length);
/* The open handle; null when open already or another area. */
efs_cookie_handle *efs_cookie_open(int32_t area);
int efs_cookie_clear_all(int32_t area);
/* Forgets the area (its memory is left as it is): 0, or -1. */
int efs_cookie_release(int32_t area);
/* Bytes of records written after the header (for checks). */
uint32_t efs_cookie_used(int32_t area);

#ifdef __cplusplus
}
#endif
