/*
 * The page manager's write-ahead log. Every change of the mapping of
 * logical to physical pages, every erase, bad page or block, and the start
 * and end of each transaction is appended as a record to a page buffer; a
 * full buffer, or a commit, becomes one log page with a sequence number and
 * a CRC, written to a page of the log region. A mount reads the log from
 * the superblock's log head and replays every record.
 *
 * Log page (little-endian): sequence (1 .. 0xFFFFFFFE), 0xFFFFFFFF, the
 * records, the end marker 0xFD, the CRC (low byte first), zeros (at least
 * one). The CRC is the inverted reflected CRC-16 of crc16_reflected_calc
 * over bytes 0..3 and from byte 8 through the end marker.
 *
 * A record is a code byte and (code >> 6) little-endian u32 arguments.
 *
 * The ring keeps the log's pages in order: written pages not yet released
 * (oldest .. current), the page the next commit writes (current), and the
 * pages reserved after it (.. put).
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Record codes; a tagged logical page is the page number in bits 0..23
 * and its group in bits 24..29. */
enum {
    FS_PM_LOG_TXN_START = 8,
    FS_PM_LOG_TXN_END = 9,
    FS_PM_LOG_ERASE = 66,            /* block */
    FS_PM_LOG_LOG_DONE = 67,         /* log page no longer needed */
    FS_PM_LOG_GARBAGE = 78,          /* page */
    FS_PM_LOG_BAD_BLOCK = 79,        /* block */
    FS_PM_LOG_BAD_PAGE = 80,         /* page */
    FS_PM_LOG_LOG_ALLOC = 81,        /* page */
    FS_PM_LOG_NEW_MAP = 133,         /* tagged logical, new page */
    FS_PM_LOG_INFO = 135,            /* index, value */
    FS_PM_LOG_PTABLE_FLUSH = 138,    /* level byte, page key */
    FS_PM_LOG_UNMAP = 141,           /* logical, page */
    FS_PM_LOG_REMAP = 196,           /* tagged logical, old page, new page */
    FS_PM_LOG_PTABLE_MOVE = 198,     /* page-table page id, old page, new page */
    FS_PM_LOG_GC_MOVE = 203,         /* tagged logical, old page, new page */
    FS_PM_LOG_END = 0xFD,            /* ends a page */
    FS_PM_LOG_END_OLD = 0xFE,        /* ends a page of older versions; the reader's end code */
    FS_PM_LOG_ERASED = 0xFF,
};

#define FS_PM_LOG_ARGS(code) ((uint32_t)(code) >> 6)
#define FS_PM_LOG_HEADER 8u
#define FS_PM_LOG_RING 71u
#define FS_PM_LOG_NO_SEQUENCE 0xFFFFFFFFu
#define FS_PM_LOG_CRC_RESIDUE 0xF0B8u

/* Results of fs_pm_log_read_page. */
enum {
    FS_PM_LOG_READ_OK = 0,
    FS_PM_LOG_READ_ERASED = 1,
    FS_PM_LOG_READ_INVALID = 2,
    FS_PM_LOG_READ_DUPLICATE = 3,
};

/* Writes a committed page to the ring's current page. */
typedef void (*fs_pm_log_writer)(void *context, const uint8_t *page);

typedef struct fs_pm_log {
    fs_device_t dev;
    uint32_t page_size;
    uint32_t sequence;                  /* of the last committed page; 0 at boot */
    uint32_t ring[FS_PM_LOG_RING];
    uint16_t put, current, oldest, count;
    uint8_t *buffer;                    /* the page being filled (shared with the reader) */
    uint32_t write_pos;
    uint32_t read_page;                 /* the reader's */
    uint32_t read_pos;
    uint32_t read_sequence;             /* FS_PM_LOG_NO_SEQUENCE before the first */
    uint8_t *compare;
    fs_pm_log_writer writer;
    void *context;
} fs_pm_log;

/* buffer: one page, 128-byte aligned (else fatal). The compare buffer
 * comes from fs_malloc. */
void fs_pm_log_init(fs_pm_log *log, fs_device_t dev, uint8_t *buffer, fs_pm_log_writer writer, void *context);

/* Appends a record of (code >> 6) arguments from args (null with
 * arguments is fatal); commits the page first when it would leave fewer
 * than the 4 bytes that end a page. */
void fs_pm_log_append(fs_pm_log *log, uint32_t code, const uint32_t *args);
void fs_pm_log_append0(fs_pm_log *log, uint32_t code);
void fs_pm_log_append1(fs_pm_log *log, uint32_t code, uint32_t a);
void fs_pm_log_append2(fs_pm_log *log, uint32_t code, uint32_t a, uint32_t b);
void fs_pm_log_append3(fs_pm_log *log, uint32_t code, uint32_t a, uint32_t b, uint32_t c);
/* Commits unless count records of code (and the page's end) still fit. */
void fs_pm_log_ensure_room(fs_pm_log *log, uint32_t code, uint32_t count);
/* Commits unless a record of each code (and the page's end) still fit. */
void fs_pm_log_ensure_room_2(fs_pm_log *log, uint32_t code1, uint32_t code2);
/* Seals the page and hands it to the writer; nothing when it is empty. */
void fs_pm_log_commit(fs_pm_log *log);

/* ---- the ring ------------------------------------------------------------ */
void fs_pm_log_add_page(fs_pm_log *log, uint32_t page);
void fs_pm_log_add_written_page(fs_pm_log *log, uint32_t page);   /* replay */
uint32_t fs_pm_log_reserved_count(const fs_pm_log *log);
uint32_t fs_pm_log_written_count(const fs_pm_log *log);
uint32_t fs_pm_log_current_page(const fs_pm_log *log);
uint32_t fs_pm_log_oldest_page(const fs_pm_log *log);
int32_t fs_pm_log_pop_oldest(fs_pm_log *log);
/* Drops a bad block's pages: the current page when it lies there (it
 * counts as written, never replayed), and every reserved page of it. */
void fs_pm_log_drop_block(fs_pm_log *log, uint32_t block_shift, uint32_t block);
/* The n-th page from the oldest (n below the ring's count). */
uint32_t fs_pm_log_ring_page(const fs_pm_log *log, uint32_t n);
uint32_t fs_pm_log_ring_count(const fs_pm_log *log);

/* ---- the reader ---------------------------------------------------------- */
/* Reads and checks a page: FS_PM_LOG_READ_*; first gets its first two
 * words when not null. An out-of-order sequence is fatal. */
int fs_pm_log_read_page(fs_pm_log *log, uint32_t page, uint32_t first[2]);
/* The next record of the page read (args gets its arguments), or
 * FS_PM_LOG_END_OLD at its end. */
uint32_t fs_pm_log_next_record(fs_pm_log *log, uint32_t args[3]);

#ifdef __cplusplus
}
#endif
