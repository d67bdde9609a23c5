/*
 * The file system's device layer: the page manager and the file system's
 * start reach the flash only through fs_device, which dispatches through
 * the device object's operation table, counts and times every read, write
 * and erase (fs_counters.h, with the caller's tag), and refuses buffers
 * that are not 128-byte aligned.
 *
 * The one device built is the EFS flash device: the partition "0:EFS2APPS"
 * of the flash driver presented as pages of at least 512 bytes (smaller
 * flash pages are gathered m at a time).
 *
 *   fs_device_init();
 *   fs_device_t dev = fs_device_open(FS_DEVICE_KIND_NAND, 0);
 *   fs_device_write_page(dev, page, buffer, tag);
 *
 * Results: 0, or the flash driver's result (-1 failed, -5 erased page, ...).
 * Page and block numbers are the partition's.
 */
#pragma once

#include <stdint.h>

#include "fs_osal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FS_DEVICE_PARTITION "0:EFS2APPS"
#define FS_DEVICE_MIN_PAGE 512u
#define FS_DEVICE_BAD_BLOCK (-12)   /* block state of a block marked bad */
#define FS_DEVICE_OPS_SLOTS 40

/* Device types (and the kinds fs_device_open takes): 0, 1, 2 and 7 are
 * flash devices, 0 and 1 NAND; 3..6 and 8 have no device here. */
enum {
    FS_DEVICE_KIND_NAND = 0,
    FS_DEVICE_KIND_NAND_OTHER = 1,
    FS_DEVICE_KIND_FLASH = 2,
    FS_DEVICE_KIND_FLASH_OTHER = 7,
    FS_DEVICE_KIND_LAST = 8,
};

typedef struct fs_device_data *fs_device_t;

/* The operation table; the EFS flash device fills slots 0..31. */
typedef struct fs_device_ops {
    const char *(*device_name)(fs_device_t dev);                                         /* 0 */
    int32_t (*maker_id)(fs_device_t dev);                                                /* 1 */
    int32_t (*device_id)(fs_device_t dev);                                               /* 2 */
    uint32_t (*block_count)(fs_device_t dev);                                            /* 3 */
    uint32_t (*pages_per_block)(fs_device_t dev);                                        /* 4 */
    uint32_t (*page_size)(fs_device_t dev);                                              /* 5 */
    uint32_t (*spare_size)(fs_device_t dev);                                             /* 6 */
    uint32_t (*device_type)(fs_device_t dev);                                            /* 7 */
    int32_t (*bad_block_check)(fs_device_t dev, uint32_t block);                         /* 8 */
    int32_t (*mark_block_bad)(fs_device_t dev, uint32_t block);                          /* 9 */
    int32_t (*write_page)(fs_device_t dev, uint32_t page, const void *data);             /* 10 */
    int32_t (*erase_block)(fs_device_t dev, uint32_t block);                             /* 11 */
    void *(*page_pointer)(fs_device_t dev, uint32_t page);                               /* 12 */
    int32_t (*read_page)(fs_device_t dev, uint32_t page, void *data);                    /* 13 */
    int32_t (*is_erased)(fs_device_t dev, uint32_t page);                                /* 14 */
    int32_t (*partial_write)(fs_device_t dev, uint32_t block, uint32_t page, const void *data,
                             uint32_t offset, uint32_t length);                          /* 15 */
    int32_t (*driver_a)(fs_device_t dev);                                                /* 16 */
    int32_t (*driver_b)(fs_device_t dev);                                                /* 17 */
    int32_t (*driver_c)(fs_device_t dev);                                                /* 18 */
    int32_t (*driver_d)(fs_device_t dev);                                                /* 19 */
    int32_t (*is_block_erased)(fs_device_t dev, uint32_t block);                         /* 20 */
    int32_t (*read_spare)(fs_device_t dev, uint32_t page, void *spare);                  /* 21 */
    int32_t (*read_pages)(fs_device_t dev, uint32_t page, uint32_t count, void *data);   /* 22 */
    int32_t (*copy_page)(fs_device_t dev, uint32_t src, uint32_t dst);                   /* 23 */
    int32_t (*slot24)(fs_device_t dev);                                                  /* 24 */
    int32_t (*partition_word)(fs_device_t dev);                                          /* 25 */
    int32_t (*write_page_spare)(fs_device_t dev, uint32_t page, const void *data, const void *spare,
                                uint32_t spare_len);                                     /* 26 */
    int32_t (*read_spare_len)(fs_device_t dev, uint32_t page, void *spare, uint32_t len);/* 27 */
    int32_t (*read_page_spare)(fs_device_t dev, uint32_t page, void *data, void *spare,
                               uint32_t spare_len);                                      /* 28 */
    int32_t (*slot29)(fs_device_t dev);                                                  /* 29 */
    void (*slot30)(fs_device_t dev);                                                     /* 30 */
    int32_t (*ecc_state)(fs_device_t dev);                                               /* 31 */
    int32_t (*slot32)(fs_device_t dev);                                                  /* 32 */
    int32_t (*slot33)(fs_device_t dev);                                                  /* 33 */
    int32_t (*slot34)(fs_device_t dev);                                                  /* 34 */
    int32_t (*slot35)(fs_device_t dev);                                                  /* 35 */
    int32_t (*slot36)(fs_device_t dev);                                                  /* 36 */
    int32_t (*slot37)(fs_device_t dev);                                                  /* 37 */
    int32_t (*slot38)(fs_device_t dev);                                                  /* 38 */
    int32_t (*slot39)(fs_device_t dev);                                                  /* 39 */
} fs_device_ops;

struct fs_flash_shim;

/* The device object (one, device index 0). */
struct fs_device_data {
    fs_device_ops ops;
    uint8_t type;
    struct fs_flash_shim *shim;
    uint32_t flash_pages_per_page;   /* m */
    uint32_t flash_page_size;
};

/* ---- the wrappers -------------------------------------------------------------- */
/* Resets the shim's handles and the device object, creates the wait object. */
void fs_device_init(void);
/* Kinds 0, 1, 2 and 7 open the EFS flash device (index 0, else fatal);
 * 3..6 and 8 give null, as does a partition the driver cannot open; any
 * other kind is fatal. */
fs_device_t fs_device_open(uint32_t kind, uint32_t index);
void fs_device_close(fs_device_t dev);
int fs_device_is_nand(fs_device_t dev);

/* Counted and timed with the caller's statistics tag (0..10); the buffer
 * must be 128-byte aligned. With must_succeed a failed read is fatal. */
int32_t fs_device_read_page(fs_device_t dev, uint32_t page, void *data, int must_succeed, uint32_t tag);
int32_t fs_device_write_page(fs_device_t dev, uint32_t page, const void *data, uint32_t tag);
/* The page's raw bits (codes and spare included) onto the erased page dst, as
 * they are: a page the code cannot correct stays one. 0, or non-zero when
 * the copy failed. */
int32_t fs_device_copy_page_raw(fs_device_t dev, uint32_t src, uint32_t dst, uint32_t tag);
int32_t fs_device_erase_block(fs_device_t dev, uint32_t block, uint32_t tag);

uint32_t fs_device_block_count(fs_device_t dev);
uint32_t fs_device_pages_per_block(fs_device_t dev);
uint32_t fs_device_page_size(fs_device_t dev);
/* FS_DEVICE_BAD_BLOCK when marked bad, else 0. */
int32_t fs_device_bad_block_check(fs_device_t dev, uint32_t block);
int32_t fs_device_mark_block_bad(fs_device_t dev, uint32_t block);
/* 1 when the page reads erased. */
int32_t fs_device_is_erased(fs_device_t dev, uint32_t page);
int32_t fs_device_partial_write(fs_device_t dev, uint32_t block, uint32_t page, const void *data,
                                uint32_t offset, uint32_t length);
int32_t fs_device_driver_a(fs_device_t dev);
int32_t fs_device_driver_b(fs_device_t dev);
int32_t fs_device_driver_c(fs_device_t dev);
int32_t fs_device_driver_d(fs_device_t dev);
/* The page's address on a memory-mapped device; none is fatal. */
void *fs_device_page_pointer(fs_device_t dev, uint32_t page);

/* Hooks of the file system's global lock: nothing to do for this device. */
void fs_device_lock_init(void);
void fs_device_lock(void);
void fs_device_unlock(void);

#ifdef __cplusplus
}
#endif
