/*
 * The factory image: a flat copy of a populated file system that
 * production tools write raw onto an empty "0:EFS2APPS" partition.
 *
 * Layout: page 0 of the first good block holds the 512-byte header (the
 * rest of that page zero); then every logical page the buffer layer's
 * bitmap marks in use, in ascending logical order, one per device page,
 * bad blocks skipped. The bitmap pages are logical pages 1..n, so they come
 * first.
 *
 * The reader (fs_factory_reader.h, over the buffer layer) streams a running
 * file system out in this format 512 bytes at a time. The loader runs when
 * the superblock's open finds no file system: it adopts an image in place,
 * builds the page table around the pages where they lie and writes the
 * first superblock.
 *
 * Header (little-endian, zero after the last field): FS_FACTORY_OFF_*.
 */
#pragma once

#include <stdint.h>

#include "fs_device.h"
#include "fs_pm_super.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_FACTORY_MAGIC1 0x34856787u
#define FS_FACTORY_MAGIC2 0x92347759u
#define FS_FACTORY_VERSION 4u
#define FS_FACTORY_SUPER_LIMIT 46u      /* writer's superblock versions accepted: below this */
#define FS_FACTORY_CHUNK 512u
#define FS_FACTORY_SPECIALS 32u

enum {
    FS_FACTORY_OFF_MAGIC1 = 0,
    FS_FACTORY_OFF_MAGIC2 = 4,
    FS_FACTORY_OFF_VERSION = 8,         /* u16 */
    FS_FACTORY_OFF_SUPER_VERSION = 10,  /* u16 */
    FS_FACTORY_OFF_PPB = 12,
    FS_FACTORY_OFF_PAGE_SIZE = 16,
    FS_FACTORY_OFF_BLOCKS = 20,
    FS_FACTORY_OFF_TOTAL = 24,          /* logical pages of the file system */
    FS_FACTORY_OFF_SPECIALS = 28,       /* the buffer layer's 32 special values */
};

/* The reader's state, the request record of the raw-read call. */
enum { FS_FACTORY_HEADER = 0, FS_FACTORY_PADDING = 1, FS_FACTORY_PAGES = 2 };
typedef struct fs_factory_request {
    uint8_t state;      /* FS_FACTORY_HEADER at the start and again once the stream is complete */
    uint32_t counter;
} fs_factory_request;

/* The superblock page the image was adopted under, or -1: no valid image
 * (the partition is left as it was). */
int32_t fs_factory_load(fs_super *s, fs_device_t dev);

/* The golden-copy marker: 1 the first time (it creates
 * "/.efs_private/made_golden_copy"), 0 once the file exists. */
int efs_golden_copy_marker(void);

#ifdef __cplusplus
}
#endif
