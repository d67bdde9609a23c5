/*
 * Crash dump tables and the trace save area.
 *
 * After a crash the boot chain collects memory dumps by following tables of
 * regions. A boot loader that collects dumps leaves "SYDB" in the dump
 * cookie of the shared IMEM block; at start-up this processor answers with
 * the physical address of its root table, whose one entry points at this
 * processor's table, to which components add the regions they want dumped.
 * The tables are read by software outside the image: their layout below is
 * binding, and they hold physical addresses only.
 *
 * Beside the tables, a debug region in which a crash callback saves the
 * trace hardware's registers and buffer, so that they appear in the dump.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- layout read by the dump collector --------------------------------- */
#define SYDB_MAGIC 0x42445953u            /* "SYDB" */
#define SYDB_COOKIE_OFFSET 0x10u          /* of the cookie in the shared IMEM block */
#define SYDB_TABLE_VERSION 0x00200000u
#define SYDB_PROC_TABLE_ENTRIES 32u
#define SYDB_NAME_LEN 32u

enum {
    SYDB_TYPE_REGION = 0,   /* the address is a region descriptor */
    SYDB_TYPE_TABLE = 1,    /* the address is a further dump table */
};

typedef struct sydb_table_entry {
    uint32_t id;
    char name[SYDB_NAME_LEN];   /* left zero */
    uint32_t type;
    uint64_t address;           /* physical */
} sydb_table_entry;

/* Both the root table and this processor's table; the processor's has room
 * for SYDB_PROC_TABLE_ENTRIES entries, the root for one. */
typedef struct sydb_table {
    uint32_t version;
    uint32_t count;             /* entries in use */
    sydb_table_entry entries[];
} sydb_table;

#define SYDB_TABLE_SIZE(entries) (sizeof(sydb_table) + (entries) * sizeof(sydb_table_entry))

/* The region descriptor of this processor's first entry: 14 words, zero
 * except the region's physical address and its length. */
#define SYDB_DESCRIPTOR_WORDS 14u
#define SYDB_DESCRIPTOR_ADDRESS_WORD 10u
#define SYDB_DESCRIPTOR_LENGTH_WORD 12u
#define SYDB_PRODUCT_BUFFER_SIZE 768u

/* ---- results ------------------------------------------------------------ */
#define SYDB_SUCCESS 0
#define SYDB_ERROR (-1)              /* no debug region could be created */
#define SYDB_ERROR_NULL (-24)
#define SYDB_ERROR_NOT_READY (-40)   /* not initialised, or no processor table */
#define SYDB_ERROR_FULL (-60)

/* ---- dump tables ---------------------------------------------------------- */
/* What a component adds to this processor's table. */
typedef struct sydb_entry {
    uint32_t id;
    uint32_t type;          /* SYDB_TYPE_* */
    uint64_t address;       /* physical */
} sydb_entry;

/* Start-up (group 1): builds the tables and writes the cookie. When the
 * cookie does not read "SYDB" (no dump collector) the tables stay empty;
 * either way the cookie ends up holding the root table's physical address.
 * Memory or address-translation failures are fatal. */
void product_buffer_init(void);

/* Creates the debug region and attaches to this processor's table (found
 * through the root table when the cookie holds an address). 1 when ready
 * (also on every later call); SYDB_ERROR when no region size can be had. An
 * attach that finds no table leaves the region usable. */
int32_t sydb_init(void);

/* The debug region: its handle, host address and physical address.
 * SYDB_SUCCESS; SYDB_ERROR_NULL for a null argument; SYDB_ERROR_NOT_READY
 * before sydb_init. */
int32_t sydb_get_region(zvrt_mem_region *region_out, uint8_t **virt_out, uint32_t *phys_out);

/* Adds an entry to this processor's table (its name left zero).
 * SYDB_SUCCESS; SYDB_ERROR_NULL; SYDB_ERROR_NOT_READY before sydb_init or
 * without a processor table; SYDB_ERROR_FULL at SYDB_PROC_TABLE_ENTRIES. */
int32_t sydb_add_entry(const sydb_entry *entry);

/* ---- trace save area ------------------------------------------------------ */
/* Header at the start of the debug region; word 1 and the words' meaning
 * beyond the magic belong to the trace component. */
#define TRACE_SAVE_REGION_MAGIC 0x5D1DB1BFu
#define TRACE_SAVE_REGION_HEADER_WORDS 9u
/* Offsets in the debug region: the save areas' headers, their data, and the
 * free space past them. */
#define TRACE_SAVE_AREAS 3u
#define TRACE_SAVE_FREE_OFFSET 0x16000u

/* One save area's header, in the debug region. */
typedef struct trace_save_area {
    uint32_t reserved0;
    uint32_t magic;             /* SYDB_MAGIC once saved, 0 before */
    uint32_t data_address;      /* physical */
    uint32_t data_address_high; /* 0 */
    uint32_t capacity;
    uint32_t length;            /* saved bytes, 0 before */
} trace_save_area;

/* Dump-table ids of the three areas. */
#define TRACE_SAVE_ID_ETB_REGISTERS 257u   /* area 1, header at region + 0x1000 */
#define TRACE_SAVE_ID_ETR_REGISTERS 256u   /* area 2, header at region + 0x3000 */
#define TRACE_SAVE_ID_ETB_DATA 240u        /* area 3, header at region + 0x5000 */

/* Once: sydb_init, the save areas laid out in the debug region, the crash
 * callback registered and the three areas added to the processor table.
 * SYDB_SUCCESS, or the first error (SYDB_ERROR also for a debug region too
 * small for the areas or no free crash-callback slot); a later call answers
 * the first call's result. */
int32_t trace_save_area_init(void);

#ifdef __cplusplus
}
#endif
