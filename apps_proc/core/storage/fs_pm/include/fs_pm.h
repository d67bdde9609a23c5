/*
 * The page manager: a flat array of logical pages (one flash page each)
 * for the file system above, stored on the NAND below.
 *
 * Every write of a logical page goes to a fresh physical page, never in
 * place. The mapping lives in the page table (fs_pm_ptable.h); every change
 * is made crash-safe by the log (fs_pm_log.h) and the superblock
 * (fs_pm_super.h). A collector reclaims blocks of obsolete copies, and bad
 * pages and blocks are retired. Writes are grouped in transactions, whose
 * mapping changes become durable together at the end.
 *
 *   fs_pm *pm = fs_pm_init(&fs_pm_object, dev);       // buffers from fs_malloc
 *   pm->ops->start_transaction(pm);
 *   pm->ops->write(pm, logical, data, group);          // data: one page, 128-byte aligned
 *   pm->ops->end_transaction(pm);
 *
 * Groups 0..63 tag what a page holds: group 0 fills blocks of its own
 * (stream A), every other group shares stream B.
 *
 * No lock and no thread: the file system's global lock is held around
 * every call.
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm_log.h"
#include "fs_pm_ptable.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_PM_NOT_SUPPORTED (-1001)
#define FS_PM_BAD_STATE (-1013)
#define FS_PM_GROUPS 64u
#define FS_PM_FREE_QUEUE 16u
#define FS_PM_LOG_RESERVE 8u

typedef struct fs_pm fs_pm;

/* Non-zero while the logical page holds data the file system needs. */
typedef int (*fs_pm_liveness_cb)(void *context, uint32_t logical);
typedef void (*fs_pm_free_count_cb)(void *context, uint32_t free_pages);

typedef struct fs_pm_ops {
    void (*write)(fs_pm *pm, uint32_t logical, const void *data, uint32_t group);          /* 0 */
    void (*read)(fs_pm *pm, uint32_t logical, void *buffer);                                /* 1 */
    void (*set_info)(fs_pm *pm, uint32_t index, uint32_t value);                            /* 2 */
    uint32_t (*get_info)(fs_pm *pm, uint32_t index);                                        /* 3 */
    int32_t (*start_transaction)(fs_pm *pm);                                                /* 4 */
    void (*end_transaction)(fs_pm *pm);                                                     /* 5 */
    uint32_t (*space_limit)(fs_pm *pm);                                                     /* 6 */
    void (*set_liveness_cb)(fs_pm *pm, fs_pm_liveness_cb cb, void *context);                /* 7 */
    void (*set_free_count_cb)(fs_pm *pm, fs_pm_free_count_cb cb, void *context);            /* 8 */
    int32_t (*sweep)(fs_pm *pm);                                                            /* 9 */
    int32_t (*refresh)(fs_pm *pm);                                                          /* 10 */
    void (*slot11)(fs_pm *pm);                                                              /* 11: empty */
    void (*slot12)(fs_pm *pm);                                                              /* 12: empty */
    int32_t (*slot13)(fs_pm *pm);                                                           /* 13: 1 */
    int32_t (*slot14)(fs_pm *pm);                                                           /* 14: 0 */
    int32_t (*slot15)(fs_pm *pm);                                                           /* 15: 0 */
    int32_t (*slot16)(fs_pm *pm, uint32_t *out);                                            /* 16: 0 in out, 1 */
    int32_t (*slot17)(fs_pm *pm, uint32_t *out);                                            /* 17: 1 in out, 0 */
    int32_t (*slot18)(fs_pm *pm);                                                           /* 18..20: -1001 */
    int32_t (*slot19)(fs_pm *pm);
    int32_t (*slot20)(fs_pm *pm);
    int32_t (*slot21)(fs_pm *pm, uint32_t *out1, uint32_t *out2);                           /* 21: 0, 0, -6 */
    int32_t (*slot22)(fs_pm *pm);                                                           /* 22..24: -1001 */
    int32_t (*slot23)(fs_pm *pm);
    int32_t (*slot24)(fs_pm *pm);
} fs_pm_ops;

/* An allocation stream: its page pointer (-1 none) and the last page it
 * wrote (for recovery). Stream 0 is A, 1 is B. */
typedef struct fs_pm_stream {
    int32_t ptr;
    int32_t last;
} fs_pm_stream;

struct fs_pm {
    const fs_pm_ops *ops;
    fs_ptable ptable;                 /* with the superblock in it */
    fs_device_t dev;
    fs_pm_log log;
    uint8_t fresh;                    /* formatted by this start */
    fs_pm_stream stream[2];
    uint32_t region_start, region_end;   /* the data region, pages */
    uint32_t gc_ptr;
    uint32_t free_pages;
    uint32_t gc_moves;                /* since the transaction began */
    uint32_t gc_last;
    uint16_t bad_prev_pass;
    uint16_t bad_this_pass;
    uint16_t bad_allowed;
    uint16_t reserve_low;
    uint16_t reserve_high;
    int8_t gc_state;                  /* 0 scan, 1 move, 2 erase */
    int32_t pending_super;            /* the log-region page of the next superblock, or -1 */
    fs_pm_liveness_cb liveness;
    void *liveness_context;
    fs_pm_free_count_cb free_count;
    void *free_count_context;
    uint8_t *gc_buffer;               /* one page, 128-byte aligned */
    uint8_t in_transaction;
    fs_logr logr;
    uint8_t sweep_active;
    int32_t sweep_target;
    uint8_t refresh_state;            /* 0 idle, 1 running */
    uint32_t refresh_log_head;
    uint32_t refresh_log_page;
    uint8_t refresh_log_turned;
    uint8_t refresh_log_done;
    uint8_t refresh_data_done;
    uint8_t refresh_ptable_done;
    uint32_t refresh_start;
    uint8_t refresh_wrapped;
    uint32_t free_at_start;
    uint8_t recovery_pending;
    uint8_t bad_log_nesting;
};

/* The free-block queue: erased data blocks (their first pages). */
typedef struct fs_pm_free_queue {
    uint32_t block[FS_PM_FREE_QUEUE];
    uint16_t put, take, count;
} fs_pm_free_queue;
extern fs_pm_free_queue fs_pm_free_queue_state;

/* The page manager of the file system (owned by the layer above). */
extern fs_pm fs_pm_object;

/* Read-write start: formats a fresh partition, else replays the log; the
 * log page buffer and gc_buffer come from fs_malloc. */
fs_pm *fs_pm_init(fs_pm *pm, fs_device_t dev);
/* Read-only start: null when no valid superblock is found; writes nothing. */
fs_pm *fs_pm_init_read_only(fs_pm *pm, fs_device_t dev);

/* The read of slot 1 for a page of file data: -1 (nothing stopped) when
 * the flash cannot read it, where slot 1 stops the system. */
int32_t fs_pm_read_data(fs_pm *pm, uint32_t logical, void *buffer);

#ifdef __cplusplus
}
#endif
