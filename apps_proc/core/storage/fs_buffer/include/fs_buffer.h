/*
 * The buffer layer of the flash file system: logical pages of the page
 * manager through a write-back cache of 30 page buffers, the allocation of
 * logical pages (a free-page bitmap on flash and a queue of pages and
 * whole pointer trees waiting to be freed), 32 info words for the layers
 * above (special values), quota groups 1..8, and nested transactions that
 * commit as one page-manager transaction.
 *
 *   fs_buffer *b = fs_buffer_init(&obj, pm, 2048, buffers);   // 30 pages
 *   b->ops->begin(b);
 *   uint32_t page;
 *   if (b->ops->allocate(b, group, &page) == 0) {
 *       uint8_t *p = b->ops->take_write(b, page, 1, FS_BUFFER_WG_DB);
 *       ...
 *       b->ops->release(b, page);
 *   }
 *   b->ops->end(b);             // or rollback on an error
 *
 * Runs under the file system's global lock; no lock of its own.
 */
#pragma once

#include <stdint.h>

#include "fs_pm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_BUFFER_SLOTS 30u
#define FS_BUFFER_SPECIALS 32u
#define FS_BUFFER_GROUPS 8u
#define FS_BUFFER_NONE 0xFFFFFFFFu
#define FS_BUFFER_BITMAP_BYTES 65536u
#define FS_BUFFER_WALK_LEVELS 4u

/* Results. */
#define FS_BUFFER_REFUSED (-1001)
#define FS_BUFFER_NO_SPACE (-1028)
#define FS_BUFFER_QUOTA (-1122)

/* Special values. */
#define FS_SPECIAL_BITMAP 0u
#define FS_SPECIAL_FREE_QUEUE 1u
#define FS_SPECIAL_DB_ROOT 2u
#define FS_SPECIAL_INFO_PAGE 3u
#define FS_SPECIAL_COMMITTED 4u
#define FS_SPECIAL_IN_USE 6u
#define FS_SPECIAL_TOTAL 7u
#define FS_SPECIAL_LIMIT(g) (8u + 3u * ((g) - 1u))
#define FS_SPECIAL_RESERVED(g) (9u + 3u * ((g) - 1u))
#define FS_SPECIAL_USED(g) (10u + 3u * ((g) - 1u))

/* Write groups: where the page manager places a page. */
#define FS_BUFFER_WG_DATA 0u
#define FS_BUFFER_WG_BITMAP 1u
#define FS_BUFFER_WG_INFO 2u
#define FS_BUFFER_WG_INODE 3u
#define FS_BUFFER_WG_DB 4u

/* Cache-slot states. */
enum {
    FS_BUFFER_CLEAN = 0,
    FS_BUFFER_CLEAN_READ = 1,
    FS_BUFFER_DIRTY_READ = 2,
    FS_BUFFER_WRITING = 3,
    FS_BUFFER_DIRTY = 4,
};

typedef struct fs_buffer fs_buffer;

typedef struct fs_buffer_ops {
    uint32_t (*page_size)(fs_buffer *b);                                                     /* 0 */
    void (*begin)(fs_buffer *b);                                                             /* 1 */
    void (*end)(fs_buffer *b);                                                               /* 2 */
    void (*rollback)(fs_buffer *b);                                                          /* 3 */
    int32_t (*too_large)(fs_buffer *b);                                                      /* 4 */
    void (*partial_flush)(fs_buffer *b);                                                     /* 5 */
    int32_t (*allocate)(fs_buffer *b, uint32_t group, uint32_t *page);                       /* 6 */
    uint8_t *(*take_read)(fs_buffer *b, uint32_t page);                                      /* 7 */
    uint8_t *(*take_write)(fs_buffer *b, uint32_t page, int fresh, uint32_t write_group);    /* 8 */
    void (*release)(fs_buffer *b, uint32_t page);                                            /* 9 */
    void (*free_page)(fs_buffer *b, uint32_t page, uint32_t group);                          /* 10 */
    void (*free_tree)(fs_buffer *b, uint32_t root, uint32_t level, uint32_t pages, uint32_t group); /* 11 */
    void (*mark_free)(fs_buffer *b, uint32_t page);                                          /* 12 */
    uint32_t (*get_special)(fs_buffer *b, uint32_t number);                                  /* 13 */
    void (*set_special)(fs_buffer *b, uint32_t number, uint32_t value);                      /* 14 */
    uint32_t (*changed)(fs_buffer *b);                                                       /* 15 */
    uint32_t (*total)(fs_buffer *b);                                                         /* 16 */
    uint32_t (*committed)(fs_buffer *b);                                                     /* 17 */
    int32_t (*set_reservation)(fs_buffer *b, uint32_t group, uint32_t bytes);                /* 18 */
    int32_t (*set_quota)(fs_buffer *b, uint32_t group, uint32_t bytes);                      /* 19 */
    int32_t (*group_info)(fs_buffer *b, uint32_t group, uint32_t out[3]);                    /* 20 */
    int32_t (*move_pages)(fs_buffer *b, uint32_t owner_before, uint32_t owner_after, uint32_t group_before,
                          uint32_t group_after, uint32_t pages);                             /* 21 */
    /* 22..35: the page manager's slots 9, 10, 13..24 */
    int32_t (*sweep)(fs_buffer *b);                                                          /* 22 */
    int32_t (*refresh)(fs_buffer *b);                                                        /* 23 */
    int32_t (*pm13)(fs_buffer *b);                                                           /* 24 */
    int32_t (*pm14)(fs_buffer *b);                                                           /* 25 */
    int32_t (*pm15)(fs_buffer *b);                                                           /* 26 */
    int32_t (*pm16)(fs_buffer *b, uint32_t *out);                                            /* 27 */
    int32_t (*pm17)(fs_buffer *b, uint32_t *out);                                            /* 28 */
    int32_t (*pm18)(fs_buffer *b);                                                           /* 29 */
    int32_t (*pm19)(fs_buffer *b);                                                           /* 30 */
    int32_t (*pm20)(fs_buffer *b);                                                           /* 31 */
    int32_t (*pm21)(fs_buffer *b, uint32_t *out1, uint32_t *out2);                           /* 32 */
    int32_t (*pm22)(fs_buffer *b);                                                           /* 33 */
    int32_t (*pm23)(fs_buffer *b);                                                           /* 34 */
    int32_t (*pm24)(fs_buffer *b);                                                           /* 35 */
} fs_buffer_ops;

typedef struct fs_buffer_slot {
    uint8_t state;
    uint8_t write_group;
    uint32_t page;        /* FS_BUFFER_NONE: empty */
    uint32_t last_use;
} fs_buffer_slot;

/* A tree walk's position at one level: the page it holds and where its
 * next pointer search starts. */
typedef struct fs_buffer_walk {
    uint32_t page;
    uint32_t resume;
} fs_buffer_walk;

struct fs_buffer {
    const fs_buffer_ops *ops;    /* first: the object's pointer is its table's */
    uint32_t clock;
    fs_pm *pm;
    int32_t nesting;
    uint32_t page_size;
    fs_buffer_slot slot[FS_BUFFER_SLOTS];
    uint8_t *buffer[FS_BUFFER_SLOTS];
    uint32_t hash_mask;
    fs_buffer_walk walk[FS_BUFFER_WALK_LEVELS];
    uint32_t changed;
    uint32_t total;
    uint32_t bitmap_first;
    uint32_t bitmap_pages;
    uint32_t search;             /* bitmap word where the next search starts */
    uint32_t bitmap_dirty[4];    /* one bit per bitmap page */
    uint32_t special[FS_BUFFER_SPECIALS];
    uint32_t special_dirty;
    uint8_t read_only;
};

/* The object of the mounted file system. */
extern fs_buffer fs_buffer_object;

/* Read/write start over pm with page size P and 30 page buffers of P bytes
 * (128-byte aligned): creates the bitmap on a file system never started.
 * A bad P or buffer is fatal. */
fs_buffer *fs_buffer_init(fs_buffer *b, fs_pm *pm, uint32_t page_size, uint8_t *const buffers[FS_BUFFER_SLOTS]);
/* Read-only start: null on a bad P or when the bitmap does not exist. */
fs_buffer *fs_buffer_init_read_only(fs_buffer *b, fs_pm *pm, uint32_t page_size,
                                    uint8_t *const buffers[FS_BUFFER_SLOTS]);

/* Brings a page of file data into the cache before take_read or a
 * take_write that keeps its bytes: -1 when the flash cannot read it (the
 * caller reports an I/O error; every other page read stops the system). */
int32_t fs_buffer_load_data(fs_buffer *b, uint32_t page);

/* 1 when the bitmap holds page as free (in RAM, committed or not). */
int fs_buffer_page_is_free(const fs_buffer *b, uint32_t page);

#ifdef __cplusplus
}
#endif
