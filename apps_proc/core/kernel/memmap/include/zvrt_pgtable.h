/*
 * Translation tables: ARMv7 short descriptors for the kernel (ASID 0) and up
 * to eight module address spaces (ASIDs 1..8).
 *
 * Addresses here are 32-bit addresses of the chip, never host pointers. The
 * tables themselves live in simulated memory so that they are exactly what
 * the translation hardware would walk.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZVRT_ASID_KERNEL 0u
#define ZVRT_ASID_MAX 8u           /* module address spaces are 1..8 */
#define ZVRT_ASID_COUNT 9u

/* First-level tables: 16 KB each, contiguous, ASID n at base + n * 0x4000.
 * They sit at the top of the image's zero-initialised data. */
#define ZVRT_PGTABLE_L1_BASE 0x818A0000u
#define ZVRT_PGTABLE_L1_SIZE 0x4000u
#define ZVRT_PGTABLE_L1_ENTRIES 4096u

/* The page-table area and the second-level tables inside it. */
#define ZVRT_PGTABLE_AREA_BASE 0x81B00000u
#define ZVRT_PGTABLE_AREA_SIZE 0x100000u
#define ZVRT_PGTABLE_L2_BASE 0x81B02000u
#define ZVRT_PGTABLE_L2_AREA_SIZE 0x40000u
#define ZVRT_PGTABLE_L2_SIZE 0x400u
#define ZVRT_PGTABLE_L2_ENTRIES 256u

/* Page sizes by index. */
#define ZVRT_PAGE_4K 0x1000u
#define ZVRT_PAGE_64K 0x10000u
#define ZVRT_PAGE_1M 0x100000u
#define ZVRT_PAGE_16M 0x1000000u

/* Permission bits (3-bit): execute (with read), write, read. */
#define ZVRT_PERM_EXECUTE 1u
#define ZVRT_PERM_WRITE 2u
#define ZVRT_PERM_READ 4u

/* Cache attribute codes (TEX[2:0] * 8 + C * 4 + B * 2 + S) in common use. */
#define ZVRT_CACHE_STRONGLY_ORDERED 0u
#define ZVRT_CACHE_SHARED_DEVICE 2u
#define ZVRT_CACHE_WRITEBACK 14u
#define ZVRT_CACHE_NONSHARED_DEVICE 16u

/* Empties every table, marks only ASID 0 active and forgets the
 * second-level pool (it is rebuilt on first need). Part of the start-up map;
 * also the reset point for tests of the tables alone. */
void zvrt_pgtable_init(void);

/* Physical address of an ASID's first-level table (what the table base
 * register takes); 0 for an ASID above 8. */
uint32_t zvrt_pgtable_table_addr(uint32_t asid);

/* One page of exactly 4 KB, 64 KB, 1 MB or 16 MB. 0; -4 bad size, alignment,
 * ASID, permission or cache attribute; -13 the place is already mapped; -3 no
 * second-level table free. A kernel mapping is repeated in every active
 * module table (where that table has nothing of its own at the place). */
int zvrt_pgtable_map(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache,
                     uint32_t perm, uint32_t asid);
/* The same without repetition. */
int zvrt_pgtable_map_one(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache,
                         uint32_t perm, uint32_t asid);
/* Removes one page mapped in exactly that form (anything else is fatal).
 * 0; -4 ASID above 8; -3 when a module table must get its own copy of a
 * shared second-level table and none is free. A kernel page is removed from
 * the module tables too. */
int zvrt_pgtable_unmap(uint32_t virt, uint32_t size, uint32_t asid);
/* Decodes the mapping of virt: the physical address of virt itself, the page
 * size, the cache attribute and the permission (any output may be null).
 * 0; -4 ASID not active; -14 first-level entry empty; -3 second-level entry
 * empty or the descriptor does not decode. */
int zvrt_pgtable_lookup(uint32_t virt, uint32_t *phys_out, uint32_t *size_out,
                        uint32_t *cache_out, uint32_t *perm_out, uint32_t asid);
/* The same as code running in user mode sees it: the permission the
 * descriptor gives an unprivileged access (0 for a privileged-only page;
 * write only where user mode may write, execute only where it may read and
 * the page is not execute-never). Results as zvrt_pgtable_lookup. */
int zvrt_pgtable_lookup_user(uint32_t virt, uint32_t *phys_out, uint32_t *perm_out, uint32_t asid);
/* Copies the kernel table into an active module ASID and cleans it to
 * memory; -4 for ASID 0 or an ASID that is not active. */
int zvrt_pgtable_copy_kernel(uint32_t asid);
/* Empties an active ASID's table (and gives back its own second-level
 * tables); -7 when not active. */
int zvrt_pgtable_clear(uint32_t asid);

/* Address spaces: the next ASID above the highest in use, -7 when 8 is in
 * use. Free: 0; -7 for 0, above 8 or not in use. */
int zvrt_asid_alloc(void);
int zvrt_asid_free(uint32_t asid);

#ifdef __cplusplus
}
#endif
