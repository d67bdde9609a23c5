/*
 * The superblock: the one flash page a mount starts from. It names the
 * geometry the file system was made for, divides the partition into the
 * data region, the page-table region and the log region (the last blocks),
 * and holds the page table's roots, the page manager's pointers, the log
 * head to replay from and 32 information words of the upper layers.
 *
 * A new copy is written, never one rewritten, each time the log writer
 * enters a block of the log region: every log block begins with a copy.
 * Every copy carries an age; a mount takes the newest valid one.
 *
 * The page (little-endian) is described by the FS_SUPER_OFF_* offsets; its
 * last word is a CRC-30 over the rest.
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_SUPER_TAG 0x53000000u
#define FS_SUPER_VERSION 45u            /* this layout; bit 0: NAND */
#define FS_SUPER_VERSION_MIN 36u
#define FS_SUPER_MAGIC1 0x53534645u     /* "EFSS" */
#define FS_SUPER_MAGIC2 0x72657075u     /* "uper" */
#define FS_SUPER_INFO_WORDS 32u
#define FS_SUPER_MIN_PAGE 228u
#define FS_SUPER_LOG_FIELD 4u           /* the value of FS_SUPER_OFF_LOG_CHECK */
#define FS_SUPER_NONE 0xFFFFFFFFu

/* Field offsets. */
enum {
    FS_SUPER_OFF_TAG = 0x00,
    FS_SUPER_OFF_VERSION = 0x04,        /* u16 */
    FS_SUPER_OFF_AGE = 0x06,            /* u16 */
    FS_SUPER_OFF_MAGIC = 0x08,          /* two u32 */
    FS_SUPER_OFF_PPB = 0x10,
    FS_SUPER_OFF_PAGE_SIZE = 0x14,
    FS_SUPER_OFF_BLOCKS = 0x18,
    FS_SUPER_OFF_LOG_HEAD = 0x1C,
    FS_SUPER_OFF_STREAM_A = 0x20,
    FS_SUPER_OFF_PT_ALLOC = 0x24,       /* page-table collector: allocation pointer */
    FS_SUPER_OFF_STREAM_B = 0x28,
    FS_SUPER_OFF_GC = 0x30,             /* the page manager's collector */
    FS_SUPER_OFF_PT_GC = 0x34,          /* the page-table collector's */
    FS_SUPER_OFF_INFO = 0x40,           /* 32 u32 */
    FS_SUPER_OFF_ENTRIES = 0xC0,        /* u16: entries per page-table page */
    FS_SUPER_OFF_LEVELS = 0xC2,         /* u16 */
    FS_SUPER_OFF_TOP_COUNT = 0xC4,      /* u16: entries used in each root array */
    FS_SUPER_OFF_LOG_CHECK = 0xC6,      /* u16: 4 */
    FS_SUPER_OFF_DATA_BLOCKS = 0xC8,
    FS_SUPER_OFF_PT_END = 0xCC,         /* end of the page-table region */
    FS_SUPER_OFF_LOG_FIRST = 0xD0,
    FS_SUPER_OFF_LOG_END = 0xD4,
    FS_SUPER_OFF_LOG_BAD = 0xD8,        /* bit i: log block first + i is bad */
    FS_SUPER_OFF_ROOTS = 0xE0,          /* forward roots, then reverse roots */
};

/* Upgrade steps an older copy leaves pending (fs_malloc.h's flags). */
enum { FS_UPGRADE_STEP_1 = 1, FS_UPGRADE_STEP_2 = 2, FS_UPGRADE_STEP_3 = 3 };

typedef struct fs_super {
    uint8_t *page;              /* one page, 128-byte aligned: set before opening */
    fs_device_t dev;
    uint32_t block_shift;
    uint32_t block_mask;
    uint32_t super_blocks;      /* blocks of the log region: 32 or 8 */
    uint32_t total_pages;
    uint16_t expected_version;
    int32_t current;            /* the page of the copy in use, or -1 */
} fs_super;

/* How a partition is divided and its page table shaped. */
typedef struct fs_super_layout {
    uint32_t entries;           /* E: entries per page-table page */
    uint32_t roots;             /* R: entries per root array */
    uint32_t levels;
    uint32_t top_count;         /* root entries in use */
    uint32_t pages_per_table;   /* A: page-table pages of one table */
    uint32_t log_first;         /* first block of the log region (and end of the page table's) */
    uint32_t data_blocks;       /* 0: the partition is too small */
} fs_super_layout;

fs_super_layout fs_super_layout_of(uint32_t page_size, uint32_t pages_per_block, uint32_t blocks);

/* Read-write open: the newest valid copy, else a factory image, else a
 * fresh file system formatted in memory (the log region erased; *fresh =
 * 1). Bad geometry is fatal. */
void fs_super_open(fs_super *s, fs_device_t dev, int *fresh);
/* Read-only open: 0, or -1 (bad geometry, no valid copy); never writes. */
int fs_super_open_read_only(fs_super *s, fs_device_t dev, int *error);
/* Formats the page in memory for the device's geometry. */
void fs_super_format(fs_super *s);
/* Writes the page (age + 1, its CRC) to page: the device's result. */
int32_t fs_super_write(fs_super *s, uint32_t page);
/* Erases the log region's good blocks (failures marked bad). */
void fs_super_erase_area(fs_super *s);

/* Fields of the page. */
uint32_t fs_super_get(const fs_super *s, uint32_t offset);
void fs_super_set(fs_super *s, uint32_t offset, uint32_t value);
uint16_t fs_super_get16(const fs_super *s, uint32_t offset);
void fs_super_set16(fs_super *s, uint32_t offset, uint16_t value);
uint32_t fs_super_info_get(const fs_super *s, uint32_t index);
void fs_super_info_set(fs_super *s, uint32_t index, uint32_t value);
/* Root entries of table 0 (forward) or 1 (reverse). */
uint32_t fs_super_root_get(const fs_super *s, uint32_t table, uint32_t index);
void fs_super_root_set(fs_super *s, uint32_t table, uint32_t index, uint32_t value);
uint32_t fs_super_roots(uint32_t page_size);   /* root entries per table */

/* 1 when a copy of age c is newer than one of age a (ages wrap). */
int fs_super_age_newer(uint16_t c, uint16_t a);

#ifdef __cplusplus
}
#endif
