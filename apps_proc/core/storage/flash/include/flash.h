/*
 * Flash driver: the module's NAND, served through the driver framework as
 * device 0x2000050.
 *
 * A client attaches to the device, opens one partition by name and reads,
 * writes, erases and copies pages and queries or sets block states inside
 * it; page and block numbers are relative to the partition.
 *
 *   dal_device_handle h;
 *   dal_device_attach(FLASH_DEVICE_ID_NAND, &h);     // probes the NAND once
 *   dal_device_open(h, 0);
 *   flash_open_partition(h, "0:EFS2APPS");          // "efs2apps" too
 *   flash_info info;  flash_get_info(h, 0, &info);  // the partition's geometry
 *   flash_read_pages(h, FLASH_READ_MAIN, &buffers, &pages);
 *   dal_device_close(h);  dal_device_detach(h);
 *
 * The NAND is served only when the boot chain's partition table (shared-
 * memory item 9) names an EFS2 partition ("0:EFS2" or "efs2"); otherwise
 * init (the first attach) fails and no client can use it. "all" opens the
 * whole device. Each client has its own partition window; a new open moves
 * it, a failed open keeps the last one.
 *
 * Buffers: main and spare buffers with their lengths. The engine moves the
 * bytes by DMA: buffers in the chip's memory (the system heap) are used in
 * place, others go through the driver's own page buffer.
 *
 * Page access: ECC mode 3 (the default) corrects 4 bit errors per 512 bytes
 * and leaves 16 spare bytes per 2,048-byte page to the user; a raw access
 * moves all 2,112 bytes as the array holds them.
 */
#pragma once

#include <stdint.h>

#include "dal.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FLASH_DEVICE_ID_NAND 0x2000050u
#define FLASH_DEVICE_ID_OTHER 0x200013Fu   /* a second id with no driver behind it */
#define FLASH_INTERFACE_VERSION 0x00010000u

/* ---- results ------------------------------------------------------------ */
#define FLASH_OK 0
#define FLASH_FAIL (-1)             /* I/O error, unknown partition, no device, no memory */
#define FLASH_PROBE_FAIL (-2)       /* probe set-up failed; also slot 21 */
#define FLASH_COPY_READ_FAIL (-3)
#define FLASH_COPY_WRITE_FAIL (-4)
#define FLASH_PAGE_ERASED (-5)      /* the page read was erased: main bytes 0xFF */
#define FLASH_OUT_OF_RANGE (-6)     /* outside the partition, or across a block */
#define FLASH_NO_MEMORY (-60)       /* attach */

/* ---- records -------------------------------------------------------------- */
#define FLASH_NAME_LEN 32

enum { FLASH_TYPE_NAND = 2 };
/* ECC modes. */
enum { FLASH_ECC_NONE = 1, FLASH_ECC_MAIN = 2, FLASH_ECC_MAIN_SPARE = 3 };
/* Access kinds of read and write: the client's ECC mode for 0..2, none for
 * raw. */
enum { FLASH_MAIN = 0, FLASH_SPARE = 1, FLASH_MAIN_SPARE = 2, FLASH_RAW = 3 };
/* Block states. */
enum { FLASH_BLOCK_GOOD = 1, FLASH_BLOCK_BAD = 2 };

typedef struct flash_info {
    uint32_t type;                  /* FLASH_TYPE_NAND */
    uint32_t tech;                  /* technology flag of the part */
    uint32_t width;                 /* bus width, 8 or 16 */
    uint32_t reserved;              /* 1 */
    char device_name[FLASH_NAME_LEN];
    uint32_t maker_id;
    uint32_t device_id;
    uint32_t version_id;            /* third id byte */
    uint32_t device_block_count;
    uint32_t ecc_mode;              /* the client's */
    uint32_t block_count;           /* of the partition */
    uint32_t pages_per_block;
    uint32_t page_size_bytes;
    uint32_t total_page_size_bytes; /* main and spare */
    uint32_t max_spare_udata_bytes; /* spare bytes left to the user in ECC mode 3 */
    uint32_t physical_start_block;  /* of the partition */
    uint32_t attributes;            /* the partition's attribute bytes 0..2 */
    uint32_t ecc_attributes;        /* of the device */
    uint32_t device_attributes;
    uint32_t mibib_block;           /* -1 */
    uint32_t mibib_other_block;     /* -1 */
} flash_info;

/* Pages of a read or write: the start page (partition-relative), the
 * count, and the bytes of main and spare per page. */
typedef struct flash_page_req {
    uint32_t start_page;
    uint32_t page_count;
    uint32_t main_size_bytes;
    uint32_t spare_size_bytes;
} flash_page_req;

/* The caller's buffers; the physical addresses are the driver's to fill. */
typedef struct flash_buffers {
    void *main;
    uint32_t main_pa;
    uint32_t main_len;
    uint32_t reserved0;
    void *spare;
    uint32_t spare_pa;
    uint32_t spare_len;
    uint32_t reserved1;
} flash_buffers;

typedef struct flash_erase_req {
    uint32_t start_block;
    uint32_t block_count;
    int32_t *results;              /* one per block */
} flash_erase_req;

typedef struct flash_copy_req {
    uint32_t src_page;
    uint32_t dest_page;
    uint32_t page_count;
} flash_copy_req;

/* ---- the device's interface table (slots 10 on) ---------------------------- */
typedef struct dal_flash_interface {
    dal_interface base;
    dal_result (*open_partition)(dal_device_handle h, const char *name);                   /* 10 */
    dal_result (*get_info)(dal_device_handle h, uint32_t flag, flash_info *info);           /* 11 */
    dal_result (*slot12)(dal_device_handle h);                                              /* 12 */
    dal_result (*erase_blocks)(dal_device_handle h, flash_erase_req *reqs, uint32_t count); /* 13 */
    dal_result (*slot14)(dal_device_handle h);                                              /* 14 */
    dal_result (*slot15)(dal_device_handle h);                                              /* 15 */
    dal_result (*slot16)(dal_device_handle h);                                              /* 16 */
    dal_result (*block_set_state)(dal_device_handle h, uint32_t block, uint32_t state);     /* 17 */
    dal_result (*block_get_state)(dal_device_handle h, uint32_t block, uint32_t *state);    /* 18 */
    dal_result (*write_pages)(dal_device_handle h, uint32_t kind, flash_buffers *buffers,
                              const flash_page_req *pages);                                 /* 19 */
    dal_result (*slot20)(dal_device_handle h);                                              /* 20 */
    dal_result (*slot21)(dal_device_handle h);                                              /* 21 */
    dal_result (*read_pages)(dal_device_handle h, uint32_t kind, flash_buffers *buffers,
                             const flash_page_req *pages);                                  /* 22 */
    dal_result (*slot23)(dal_device_handle h);                                              /* 23 */
    dal_result (*copy_pages)(dal_device_handle h, const flash_copy_req *reqs, uint32_t count); /* 24 */
    dal_result (*read_unique_id)(dal_device_handle h, void *buffer, uint32_t length,
                                 uint32_t *out_length);                                     /* 25 */
    dal_result (*slot26)(dal_device_handle h);                                              /* 26 */
    dal_result (*slot27)(dal_device_handle h);                                              /* 27 */
} dal_flash_interface;

extern const dal_driver_info dal_flash_driver_info;

/* ---- the calls, through a handle ---------------------------------------------
 * Results as above; each records its result as the device's last result. */

/* 0, or -1 for an unknown name or a window beyond the device (the last
 * window stays). The name's case and a leading "0:" do not matter. */
dal_result flash_open_partition(dal_device_handle h, const char *name);
/* 0; -1 when flag is not 0 or no device was probed. */
dal_result flash_get_info(dal_device_handle h, uint32_t flag, flash_info *info);
/* Every request inside the partition (else -6 before any erase); each
 * block's result in its request's array; -1 when any failed. */
dal_result flash_erase_blocks(dal_device_handle h, flash_erase_req *reqs, uint32_t count);
/* State 1 erases the block, 2 marks it bad; -1 otherwise. */
dal_result flash_block_set_state(dal_device_handle h, uint32_t block, uint32_t state);
/* The block's marker: 1 good, 2 bad. */
dal_result flash_block_get_state(dal_device_handle h, uint32_t block, uint32_t *state);
/* Pages inside the partition and inside one block (else -6, nothing
 * moved); -1 when a page fails. */
dal_result flash_write_pages(dal_device_handle h, uint32_t kind, flash_buffers *buffers,
                             const flash_page_req *pages);
/* As write; -5 when a page read erased (its main bytes 0xFF; the read goes
 * on); a read stops at the first page that fails (-1). */
dal_result flash_read_pages(dal_device_handle h, uint32_t kind, flash_buffers *buffers,
                            const flash_page_req *pages);
/* Raw copies inside the partition: -3 a source read failed, -4 a write. */
dal_result flash_copy_pages(dal_device_handle h, const flash_copy_req *reqs, uint32_t count);
/* The part's unique id: -1 in this system (its command sequences do not
 * reach the controller). */
dal_result flash_read_unique_id(dal_device_handle h, void *buffer, uint32_t length, uint32_t *out_length);

/* 1 when the NAND was identified from its ONFI parameter page, else 0
 * (also before the first attach probes it). */
int nand_onfi_detected(void);

/* Configuration values of the driver (key -> value; -1 for an unknown key):
 * 0 own DMA regions (1), 1 and 2 their sizes (3072, 4320), 3 one page per
 * transfer (1), 10 (7), 12 copy mode (0), 22 timing scale (100). Keys 4..6
 * are the probe lists. */
int32_t flash_config_get(uint32_t key);

#ifdef __cplusplus
}
#endif
