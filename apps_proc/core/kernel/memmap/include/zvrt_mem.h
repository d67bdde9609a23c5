/*
 * Memory layer: the static memory map, named pools, memory regions and
 * mappings, cache and TLB maintenance, and the checks every kernel service
 * uses before it touches module memory.
 *
 * Physical, virtual and module addresses are 32-bit addresses of the chip.
 * Kernel buffers on the other side of a copy are ordinary pointers.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt.h"
#include "zvrt_pgtable.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- the memory map --------------------------------------------------- */
#define ZVRT_MEM_DDR_BASE 0x80000000u
#define ZVRT_MEM_CODE_BASE 0x81280000u
#define ZVRT_MEM_CODE_SIZE 0x38B000u
#define ZVRT_MEM_DATA_BASE 0x8160B000u
#define ZVRT_MEM_DATA_SIZE 0x2BA000u
#define ZVRT_MEM_MSG_BASE 0x818C5000u        /* message strings, up to the image end */
#define ZVRT_MEM_DEFAULT_POOL_BASE 0x81A82000u /* the dynamic part ends here */
#define ZVRT_MEM_DEFAULT_POOL_SIZE 0x80000u
#define ZVRT_MEM_OEM_POOL_BASE 0x81B42000u
#define ZVRT_MEM_OEM_POOL_SIZE 0x200000u
#define ZVRT_MEM_TZ_APPS_BASE 0x81D42000u
#define ZVRT_MEM_TZ_APPS_SIZE 0xE0000u

/* Builds the static map on the cold-boot path, before the MMU is turned on:
 * page tables, allocators, the five pools, the 55 device mappings, the image
 * sections and the reservation of the page-table area. image_end is the end
 * of the loaded image; it is rounded up to 4 KB and the memory from there to
 * ZVRT_MEM_DEFAULT_POOL_BASE becomes the dynamic part of "DEFAULT_PHYSPOOL"
 * (the default heap). Failures are fatal. Afterwards the table base for the
 * MMU is zvrt_pgtable_table_addr(0). */
void zvrt_mem_init(uint32_t image_end);
/* The rounded image end kept by zvrt_mem_init (start of the default heap). */
uint32_t zvrt_mem_image_end_get(void);

/* ---- pools ------------------------------------------------------------ */
#define ZVRT_MEM_POOL_NAME_LEN 32
typedef struct zvrt_mem_pool_obj *zvrt_mem_pool;

/* 0 with *pool_out set; -4 for null arguments; an unknown name is fatal. */
zvrt_result zvrt_mem_pool_attach(const char *name, zvrt_mem_pool *pool_out);
/* The size of the first range of "OEM_POOL". */
uint32_t zvrt_oem_pool_size_get(void);

/* Fixed regions. */
#define MEM_REGION_ID_APP_MODULES 1u
#define MEM_REGION_ID_TZ_APPS 2u
/* 0; -4 (both outputs zeroed) for another id or a null output; -7 when the
 * id is not in the table. */
zvrt_result zvrt_getMemRegionInfo(uint32_t id, uint32_t *base_out, uint32_t *size_out);

/* ---- regions ---------------------------------------------------------- */
enum {
    ZVRT_MEM_REGION_KIND_DEFAULT = 0,   /* physical from the pool */
    ZVRT_MEM_REGION_KIND_PHYS = 1,      /* physical address given */
    ZVRT_MEM_REGION_KIND_FIXED = 2,     /* physical = virtual, both given */
    ZVRT_MEM_REGION_KIND_VIRTUAL = 4,   /* virtual addresses only, not mapped */
};
enum {
    ZVRT_MEM_CACHE_MODE_DEVICE_NONSHARED = 0,   /* attribute 16 */
    ZVRT_MEM_CACHE_MODE_DEVICE_SHARED = 1,      /* attribute 2 */
    ZVRT_MEM_CACHE_MODE_STRONGLY_ORDERED = 2,   /* attribute 0 */
    ZVRT_MEM_CACHE_MODE_ATTRIBUTE = 3,          /* the attribute byte as given */
    ZVRT_MEM_CACHE_MODE_UNKNOWN = 10,
};
#define ZVRT_MEM_ADDR_NONE 0xFFFFFFFFu
#define ZVRT_MEM_CACHE_INVALID 63u

typedef struct zvrt_mem_region_attr {
    uint8_t kind;
    uint8_t cache_mode;
    uint8_t cache_attr;
    uint8_t perm;
    uint32_t physaddr;
    uint32_t virtaddr;
    uint32_t size;
    uint32_t asid;
} zvrt_mem_region_attr;

typedef struct zvrt_mem_region_obj *zvrt_mem_region;

/* Defaults: kind 0, mode 3, attribute 14, permission 6, no addresses, size 0,
 * ASID 0. Nothing for null. */
void zvrt_mem_region_attr_init(zvrt_mem_region_attr *attr);
/* 0 with *region_out set; -4 for null arguments; -3 when the ranges or the
 * mapping cannot be had. The execute permission is kept only in "OEM_POOL". */
zvrt_result zvrt_mem_region_create(zvrt_mem_region *region_out, uint32_t size,
                                   zvrt_mem_pool pool, const zvrt_mem_region_attr *attr);
/* Unmaps the region and gives its ranges back; 0. Null is fatal. */
zvrt_result zvrt_mem_region_delete(zvrt_mem_region region);
/* 0; -4 for a null argument. Addresses and size are those the caller asked
 * for (a physical address need not be page aligned). */
zvrt_result zvrt_mem_region_attr_get(zvrt_mem_region region, zvrt_mem_region_attr *attr_out);
/* A zeroed region of "DEFAULT_PHYSPOOL" that this processor and another side
 * (the secure world, a peer processor) both read and write: the handle, its
 * view here and its physical address. */
typedef struct zvrt_phys_region {
    zvrt_mem_region region; /* null: none */
    uint8_t *host;
    uint32_t phys;
    uint32_t size;
} zvrt_phys_region;
/* 0 with *out filled; -4 for size 0 or null; -3 when the pool cannot give it
 * (*out then empty, nothing kept). */
zvrt_result zvrt_phys_region_create(uint32_t size, zvrt_phys_region *out);
/* Gives the region back and empties the record; nothing for an empty one. */
void zvrt_phys_region_delete(zvrt_phys_region *r);

/* The mapped region holding virt (physical ZVRT_MEM_ADDR_NONE) or phys
 * (virtual ZVRT_MEM_ADDR_NONE): 0; -3 none; -4 both or neither given. */
zvrt_result zvrt_mem_region_query(zvrt_mem_region *region_out, uint32_t virt, uint32_t phys);

/* ---- mappings --------------------------------------------------------- */
/* Maps [virt, virt + size) to phys with the largest pages size and alignment
 * allow; all or nothing. size must be a multiple of 4 KB (else fatal).
 * 0; -3, -4 or -13 from the page tables. */
zvrt_result zvrt_mapping_create_with_asid(uint32_t virt, uint32_t phys, uint32_t size,
                                          uint32_t cache, uint32_t perm, uint32_t asid);
zvrt_result zvrt_mapping_create(uint32_t virt, uint32_t phys, uint32_t size, uint32_t cache,
                                uint32_t perm);
/* Unmaps in the pieces the mapping used; 0, or -4 for an ASID above 8. */
zvrt_result zvrt_mapping_remove_with_asid(uint32_t virt, uint32_t phys, uint32_t size,
                                          uint32_t asid);
zvrt_result zvrt_mapping_remove(uint32_t virt, uint32_t phys, uint32_t size);
/* The virtual address of phys inside the mapped region holding it, when the
 * region has exactly this cache attribute and permission and holds all of
 * [phys, phys + size): 0. Otherwise *virt_out = all ones and -2 (attributes
 * or extent differ) or -3 (no region); -4 for a null output. */
zvrt_result zvrt_mapping_lookup(uint32_t *virt_out, uint32_t phys, uint32_t size,
                                uint32_t cache, uint32_t perm);
/* Through the tables of the active address spaces, ASID 0 first; 0 when
 * no table maps it. */
uint32_t zvrt_lookup_physaddr(uint32_t virt);

/* ---- byte helpers ----------------------------------------------------- */
void zvrt_mem_fill(void *dst, uint8_t value, size_t size);
/* 1-based position of the first differing byte; 0 when equal. */
size_t zvrt_mem_compare(const void *a, const void *b, size_t size);
size_t zvrt_mem_copy(void *dst, const void *src, size_t size);

/* ---- cache and TLB ---------------------------------------------------- */
#define ZVRT_MEM_CACHE_LINE 64u
enum {
    ZVRT_CACHE_OP_CLEAN = 0,
    ZVRT_CACHE_OP_INVALIDATE = 1,
    ZVRT_CACHE_OP_CLEAN_INVALIDATE = 2,
    ZVRT_CACHE_OP_CLEAN_ALL = 3,
    ZVRT_CACHE_OP_CLEAN_INVALIDATE_ALL = 4,
    ZVRT_CACHE_OP_TLB_INVALIDATE_ALL = 5,
};
enum { ZVRT_CACHE_INSTRUCTION = 0, ZVRT_CACHE_DATA = 1 };
/* 0; -4 for an unknown cache, operation or a range that wraps. */
zvrt_result zvrt_mem_cache_clean(uint32_t address, uint32_t size, uint32_t operation,
                                 uint32_t cache);

/* ---- module memory ---------------------------------------------------- */
/* What the memory layer needs to know of the calling thread's module.
 * Ends are inclusive (last byte); an unset data area is 0..0. */
typedef struct zvrt_user_space {
    uint32_t code_start;
    uint32_t code_end;
    uint32_t data_start;
    uint32_t data_end;
    uint32_t shared_base;   /* optional extra region, size 0 = none */
    uint32_t shared_size;
    uint32_t asid;          /* its address space (0 = kernel tables) */
} zvrt_user_space;

/* The module manager tells the memory layer which module a thread belongs
 * to: the resolver fills *out and returns 1 for a module thread, 0 for a
 * kernel thread. Null removes it (every thread is then a kernel thread).
 * zvrt_mem_init forgets it, so it is set after the start-up map. */
typedef int (*zvrt_user_space_resolver)(TX_THREAD *thread, zvrt_user_space *out);
void zvrt_user_space_resolver_set(zvrt_user_space_resolver resolver);

/* 1 when the caller is a module thread and addr lies in its data area. */
int zvrt_is_user_address(uint32_t addr);
/* The same for its code area. */
int zvrt_is_user_code_address(uint32_t addr);
/* 1 when addr is mapped in the kernel table and no active module table maps
 * it with the module's read-write (or read-write-execute) access: a
 * kernel-only address.
 * 0 otherwise and for 0. */
int zvrt_addr_is_mapped(uint32_t addr);
/* Copies min(dst_size, src_size) bytes into the calling module's memory.
 * 0; -4 no module caller, null pointer or zero size; -9 when the source
 * wraps or [dst, dst + dst_size) is not wholly in the module's data area or
 * its extra region, or touches kernel-only memory. Nothing is copied unless
 * the result is 0. */
zvrt_result zvrt_copy_to_user(uint32_t dst, uint32_t dst_size, const void *src,
                              uint32_t src_size);
/* Copies min(dst_size, src_size) bytes from module memory (a kernel caller:
 * from kernel-only memory). 0 (also when both sizes are 0); -2 null pointer,
 * zero size on one side, a range that wraps or overlapping ranges; 14 no
 * calling thread; -9 source outside the caller's memory; -4 the module's
 * data bounds are unset. Nothing is copied unless the result is 0. */
zvrt_result zvrt_copy_from_user(void *dst, uint32_t dst_size, uint32_t src,
                                uint32_t src_size);
/* Where the kernel reaches [va, va + size) of the calling module's memory,
 * for a service that fills or reads it after the call returns: its host
 * address when the range lies wholly in the module's data area (or its extra
 * region), touches no kernel-only memory and is one piece of memory; null
 * otherwise, and for a caller that is not a module. */
void *zvrt_user_range_host(uint32_t va, uint32_t size);

#ifdef __cplusplus
}
#endif
