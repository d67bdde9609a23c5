/*
 * Raw access to named flash partitions beside the file system: whole
 * logical pages read and written, whole logical blocks erased, and the
 * geometry. Bad blocks are hidden: a partition is shown as a dense run of
 * good blocks with a small reserve of spares behind them, and a block that
 * fails a write or an erase is retired on the spot, the later blocks'
 * contents carried onto the blocks that now stand for them.
 *
 *   zvapi_FTL_handle h = NULL;
 *   zvapi_FTL_Open(&h, "apps");
 *   zvapi_FTL_info info = {0};  zvapi_FTL_Get_info(h, &info);
 *   zvapi_FTL_Erase_block(h, 0, 1);
 *   zvapi_FTL_Write_lpa(h, 0, 1, page);          // page: lpa_size_in_kbytes KB
 *   zvapi_FTL_Read_lpa(h, 0, 1, page);
 *   zvapi_FTL_Close(&h);
 *
 * At most three names are open at a time; callers opening the same name
 * share one handle (and close it once each). Each distinct partition holds
 * a page-sized bounce buffer of which only two exist, so at most two
 * distinct partitions are open at once, and retiring a block needs the
 * second one. Every call is serialised by one lock of the interface.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- results of the zvapi_FTL_ calls ---------------------------------- */
#define ZVAPI_FTL_OK 0
#define ZVAPI_FTL_FAILED (-1)            /* I/O error, unknown partition, no free slot */
#define ZVAPI_FTL_BAD_PARAMETER (-2)     /* null pointer, name, range */
#define ZVAPI_FTL_NO_MEMORY (-3)         /* no bounce buffer (two partitions open) */
#define ZVAPI_FTL_NOT_OPEN (-170000)     /* no partition is open */
#define ZVAPI_FTL_NO_GOOD_BLOCKS (-170001)
#define ZVAPI_FTL_OTHER (-170002)

/* ---- results of the ftl_ calls (the module loader's) ------------------- */
#define FTL_OK 0
#define FTL_FAILED (-1)
#define FTL_NOT_INITIALISED (-2)
#define FTL_BAD_PARAMETER (-3)
#define FTL_NO_MEMORY (-4)
#define FTL_NO_GOOD_BLOCKS (-5)   /* out of range, or not enough good blocks */

#define ZVAPI_FTL_NAME_MAX 31u    /* characters of a partition name */
#define ZVAPI_FTL_SLOTS 3u

typedef struct zvapi_FTL_info {
    char device_name[32];                 /* as the flash driver names the part */
    uint32_t maker_id;
    uint32_t device_id;
    uint32_t lpa_count;                   /* usable blocks x pages per block */
    uint32_t lpa_size_in_kbytes;          /* page size / 1024 */
    uint32_t erase_block_count;           /* usable (logical) blocks */
    uint32_t erase_block_size_in_kbytes;  /* lpa_size_in_kbytes x pages per block */
} zvapi_FTL_info;

/* An open partition: one of the three slots. */
typedef struct ftl_slot *zvapi_FTL_handle;

/* 0 with *handle set; -2 null handle pointer, null, empty or too long a
 * name; -1 all three slots busy or the driver cannot open the name; -3 no
 * bounce buffer left; -170001 not enough good blocks. */
int32_t zvapi_FTL_Open(zvapi_FTL_handle *handle, const char *name);
/* Drops one share; the last closes the partition. 0 (and *handle null);
 * -2 null or unknown handle; -170000 nothing open. */
int32_t zvapi_FTL_Close(zvapi_FTL_handle *handle);
/* Copies the name's characters (no NUL: give a zeroed record) and the
 * geometry. 0; -2 null handle or record; -170000 nothing open. */
int32_t zvapi_FTL_Get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info);
/* Pages [lpa, lpa + count) of lpa_count, into or from buffer (count pages).
 * An erased page reads as 0xFF. 0; -2 outside the partition, null or zero
 * arguments; -1 a page failed. A write whose block fails retires the block
 * and goes on in its replacement; when it cannot be retired nothing has
 * moved and the write fails with -3 (no bounce buffer) or -170001 (no spare
 * good block). */
int32_t zvapi_FTL_Read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer);
int32_t zvapi_FTL_Write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count,
                            const void *buffer);
/* Blocks [block, block + count) of erase_block_count. Results as writing. */
int32_t zvapi_FTL_Erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count);

/* The same calls with the interface's own results (FTL_ above), for the
 * module loader and the interface itself. */
int32_t ftl_open(zvapi_FTL_handle *handle, const char *name);
int32_t ftl_close(zvapi_FTL_handle *handle);
int32_t ftl_get_info(zvapi_FTL_handle handle, zvapi_FTL_info *info);
int32_t ftl_read_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, void *buffer);
int32_t ftl_write_lpa(zvapi_FTL_handle handle, uint32_t lpa, uint32_t count, const void *buffer);
int32_t ftl_erase_block(zvapi_FTL_handle handle, uint32_t block, uint32_t count);
/* length bytes at a byte offset of the partition (pages in order), for
 * reading images that do not start or end on a page. 0; -1 longer than the
 * partition or a page failed; -3 null or zero arguments, a range past the
 * end; -2 nothing open. */
int32_t ftl_read_bytes(zvapi_FTL_handle handle, uint32_t offset, uint32_t length, void *buffer);

/* An interface result -> zvapi_FTL_ result. */
int32_t ftl_to_api_status(int32_t result);

/* Module services 66536 to 66560: modules have no raw partitions, every id
 * answers -8 (not supported). */
#define ZVAPI_FTL_SERVICE_FIRST 66536u
#define ZVAPI_FTL_SERVICE_COUNT 25u
#define ZVAPI_FTL_NOT_SUPPORTED (-8)
int32_t zvapi_FTL_dispatch(uint32_t id, uint32_t word0, uint32_t word1, uint32_t a0, uint32_t a1,
                           uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5, uint32_t a6,
                           uint32_t a7, uint32_t a8, uint32_t a9);

#ifdef __cplusplus
}
#endif
