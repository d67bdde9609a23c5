/*
 * The page manager's tables on flash and the region its log lives in.
 *
 * The log region: the last blocks of the partition, a circle of pages for
 * superblock copies (the first page of every block) and log pages. Its bad
 * blocks are kept in a 32-bit bitmap in the superblock.
 *
 * The page table: two radix trees in pages of the page-table region, the
 * forward table (logical page -> physical page, -1 none) and the reverse
 * table (physical page -> its state, FS_PM_FREE and the others, or the
 * logical page with its group in bits 24..29, or a page-table page id).
 * Level 0 is the superblock's root arrays, the last level the leaves.
 * Updates wait in the journal (fs_journal.h), made durable by the log, and
 * reach new tree pages in batches when the log page that produced them is
 * about to be released. Six RAM pages cache tree pages.
 *
 * Page-table page id: bit 31, bit 29 the table (0 forward, 1 reverse),
 * bits 26..28 the level (1..4), bits 0..25 the page key >> 6. Level byte
 * (journal entries, FS_PM_LOG_PTABLE_FLUSH): bits 0..5 the level, bit 6
 * the table.
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"
#include "fs_journal.h"
#include "fs_pm_log.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Reverse-map states. */
enum {
    FS_PM_FREE = -15,     /* erased: on a block's first page the whole block */
    FS_PM_BAD = -14,      /* on a block's first page: the block is retired */
    FS_PM_GARBAGE = -12,  /* an obsolete copy */
    FS_PM_UNKNOWN = -1,   /* nothing recorded */
};

#define FS_PTABLE_LEVELS 5u
#define FS_PTABLE_CACHE_PAGES 6u
#define FS_PTABLE_ID_BIT 0x80000000u

/* ---- the log region -------------------------------------------------------- */
typedef struct fs_logr {
    fs_super *super;
    fs_device_t dev;
    uint32_t base;          /* bitmap bit of block b: (b - base) mod 256, below 32 */
    uint32_t first;         /* first block of the region */
    uint32_t end;
    uint32_t current;       /* the writer: block and index of the next page */
    uint32_t index;
} fs_logr;

/* Called for each record replayed (page: the log page it came from). */
typedef void (*fs_logr_replay_cb)(void *context, uint32_t page, uint32_t code, const uint32_t *args);

void fs_logr_init(fs_logr *r, fs_super *super, int fresh);
/* The next page of the circle (a block is erased before its first page is
 * handed out; one that fails to erase is retired). */
uint32_t fs_logr_next_page(fs_logr *r);
void fs_logr_mark_bad(fs_logr *r, uint32_t block);
int fs_logr_is_marked_bad(const fs_logr *r, uint32_t block);
/* After a superblock write at page s with log head h: blocks marked bad
 * that lie after s's block and before h's are marked bad on the device. */
void fs_logr_commit_bad(fs_logr *r, uint32_t s, uint32_t h);
/* Reads the log from the superblock's head to the writer and passes every
 * record of each readable page; with add_to_ring the pages join the ring
 * as written. */
void fs_logr_replay(fs_logr *r, fs_pm_log *log, fs_logr_replay_cb cb, void *context, int add_to_ring);

/* ---- the page-table collector ------------------------------------------------- */
struct fs_ptable;

typedef struct fs_ptable_gc {
    fs_device_t dev;
    uint32_t region_start, region_end;   /* pages */
    fs_super *super;
    fs_pm_log *log;
    struct fs_ptable *ptable;
    uint32_t alloc_ptr;
    uint32_t gc_ptr;
    uint32_t free_pages;
    uint32_t moves;           /* since the page manager's transaction began */
    uint32_t gc_last;
    uint16_t bad_known;
    uint16_t bad_this_pass;
    uint16_t bad_allowed;
    int8_t state;             /* 0 scan, 1 move, 2 erase */
    uint8_t *copy;            /* one page, 128-byte aligned */
    uint8_t sweep_active;
    uint32_t sweep_start;
    uint8_t sweep_done;
} fs_ptable_gc;

void fs_ptable_gc_init(fs_ptable_gc *gc, int fresh);
uint32_t fs_ptable_gc_alloc(fs_ptable_gc *gc);
void fs_ptable_gc_bad_page(fs_ptable_gc *gc, uint32_t page);
int fs_ptable_gc_urgency(fs_ptable_gc *gc);
void fs_ptable_gc_until_calm(fs_ptable_gc *gc);
void fs_ptable_gc_step(fs_ptable_gc *gc);
void fs_ptable_gc_replay(fs_ptable_gc *gc, uint32_t code, const uint32_t *args);
void fs_ptable_gc_recover(fs_ptable_gc *gc);
int fs_ptable_gc_sweep_step(fs_ptable_gc *gc);

/* ---- the page table ------------------------------------------------------------ */
typedef struct fs_ptable fs_ptable;

typedef struct fs_ptable_ops {
    int32_t (*get_forward)(fs_ptable *pt, uint32_t logical);                            /* 0 */
    int32_t (*get_reverse)(fs_ptable *pt, uint32_t page, uint32_t *group);              /* 1 */
    void (*set_forward)(fs_ptable *pt, uint32_t logical, int32_t physical);             /* 2 */
    void (*set_reverse)(fs_ptable *pt, uint32_t page, int32_t value, uint32_t group);   /* 3 */
    uint32_t (*block_erased)(fs_ptable *pt, uint32_t block);                            /* 4 */
    void (*slot5)(fs_ptable *pt);                                                       /* 5 */
    void (*page_allocated)(fs_ptable *pt, uint32_t page);                               /* 6 */
    void (*commit)(fs_ptable *pt);                                                      /* 7 */
    int (*journal_flush)(fs_ptable *pt);                                                /* 8 */
    int (*sweep_step)(fs_ptable *pt);                                                   /* 9 */
    void (*slot10)(fs_ptable *pt);                                                      /* 10 */
    void (*hook11)(fs_ptable *pt);                                                      /* 11 */
    void (*after_recovery)(fs_ptable *pt);                                              /* 12 */
    void (*save_pointers)(fs_ptable *pt);                                               /* 13 */
} fs_ptable_ops;

struct fs_ptable {
    const fs_ptable_ops *ops;
    fs_super super;
    fs_device_t dev;
    fs_logr *logr;
    fs_pm_log *log;
    fs_journal journal;
    uint8_t max_level;
    uint8_t shift[FS_PTABLE_LEVELS];
    uint32_t mask[FS_PTABLE_LEVELS];
    uint32_t upper[FS_PTABLE_LEVELS];
    fs_ptable_gc gc;
    uint8_t *cache[FS_PTABLE_CACHE_PAGES];
    uint16_t cache_last;
    int16_t cache_locked;
    int32_t cache_page[FS_PTABLE_CACHE_PAGES];
    int32_t cache_old;
    uint8_t journal_logging;
    uint32_t cache_hits;      /* of slots other than the first */
    uint32_t cache_misses;
    uint32_t replay_page;     /* the log page being replayed: the journal's tag */
};

/* The caller has set super.page, cache[], gc.copy and opened the
 * superblock on dev. */
void fs_ptable_init(fs_ptable *pt, fs_device_t dev, fs_pm_log *log, fs_logr *logr, int fresh, int read_only);
/* Replays one record into the journal and the collector. */
void fs_ptable_replay(fs_ptable *pt, uint32_t code, const uint32_t *args);
/* The entry of key K in table t at level i (-1 none). */
int32_t fs_ptable_lookup(fs_ptable *pt, uint32_t key, uint32_t table, uint32_t level);
/* A page-table page has a new place (journal, root and reverse entries). */
void fs_ptable_move(fs_ptable *pt, uint32_t id, int32_t old_page, uint32_t new_page);

#ifdef __cplusplus
}
#endif
