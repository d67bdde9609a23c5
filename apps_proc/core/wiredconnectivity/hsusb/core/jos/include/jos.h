/*
 * USB core OS layer: what the device core and the controller driver use of
 * the OS, on the USB OS abstraction.
 *
 *  - a tracked allocator (jos_malloc) over the memory region given at stack
 *    start: 15 size classes with free lists, guard words and the caller's
 *    file and line in every block;
 *  - a DMA-buffer allocator over the same region (physical addresses for
 *    the controller, optional alignment and one-page placement);
 *  - jobs (delayed callbacks) run one at a time by the job thread
 *    "HS_USB_0" under the giant lock;
 *  - the registry mutex and the glue that turns a controller interrupt into
 *    a deferred routine on the job thread.
 *
 * Nothing here takes a lock of its own for memory: its callers hold the
 * giant lock. Broken invariants (a double free, a bad guard word, a job
 * thread index other than 0) are fatal errors.
 */
#pragma once

#include <stdint.h>

#include "hsu_os_abstract.h"
#include "hsu_os_bus.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- start and stop ------------------------------------------------------------ */
typedef struct jos_mem_region {
    void *virt;        /* host address of the region */
    uint32_t phys;     /* its physical address */
    uint32_t size;
} jos_mem_region;
#define JOS_MEM_POOLS 2u

/* The memory pools (the second may be empty), the job thread and the
 * registry mutex: 0, -22 (no first pool), -12, -1000. */
int jos_init(const jos_mem_region pools[JOS_MEM_POOLS]);
/* Stops the jobs and the thread, frees every DMA block, destroys the
 * registry mutex and writes the memory report. */
void jos_uninit(void);

/* ---- tracked memory ---------------------------------------------------------------- */
#define JOS_MALLOC_ZERO 0x1u
/* Null when the pool is exhausted. */
void *jos_malloc(uint32_t size, uint32_t flags, const char *file, uint32_t line);
/* A null pointer, a bad guard word or a second free is fatal; the fatal
 * error names the caller's file and line. */
void jos_free(void *p, const char *file, uint32_t line);
#define JOS_MALLOC(size) jos_malloc((size), JOS_MALLOC_ZERO, __FILE_NAME__, __LINE__)
#define JOS_FREE(p) jos_free((p), __FILE_NAME__, __LINE__)

/* Size classes; a block is its class's size plus the per-block overhead. */
#define JOS_MEM_CLASSES 15u
#define JOS_MEM_OVERHEAD 88u   /* header and trailing guards on this build */
typedef struct jos_mem_stats {
    uint32_t in_use[JOS_MEM_CLASSES + 1];     /* the last slot: blocks above the classes */
    uint32_t max_in_use[JOS_MEM_CLASSES + 1];
    uint32_t bytes_in_use, max_bytes;
    uint32_t live_blocks;
    uint32_t dma_in_use, dma_max, dma_bytes, dma_max_bytes, dma_free_list;
    uint32_t pool_size, pool_used;            /* the pools' bytes, and how many are taken */
} jos_mem_stats;
jos_mem_stats jos_mem_get_stats(void);
/* The memory report (into the "usb_eng" log). */
void dump_mem_status(void);
/* Every block still allocated and every DMA block not freed (stack stop). */
void jos_mem_leak_dump(void);

/* ---- DMA buffers --------------------------------------------------------------------- */
#define JDMA_ZERO 0x1u        /* zero-filled */
#define JDMA_CACHED 0x2u      /* of the cached kind, else the other kind */
#define JDMA_ONE_PAGE 0x4u    /* inside one 4 KB page */
typedef struct jdma_block *jdma_handle;
/* size 0 gives a placeholder for a caller's buffer (jdma_dummy_set). 0,
 * -12 (no memory), -22 (a one-page request above 4 KB, a block that misses
 * the request), -1000 (a corrupt free list). */
int jdma_alloc(uint32_t size, uint16_t alignment, void **virt, uint32_t *phys, uint16_t flags,
               jdma_handle *out);
/* A null or unknown handle is fatal. */
void jdma_free(jdma_handle h);
void jdma_dummy_set(jdma_handle h, void *buffer, uint32_t phys, uint32_t size);
/* A block's (or a set placeholder's) addresses and size; a null handle is
 * fatal. */
void *jdma_virt(jdma_handle h);
uint32_t jdma_phys(jdma_handle h);
uint32_t jdma_size(jdma_handle h);
void jdma_free_all(void);

/* ---- jobs ------------------------------------------------------------------------------ */
typedef struct jtask jtask;
typedef void (*jtask_fn)(void *arg);
/* 0; -22 for a null out; -12. Only thread index 0 exists. */
int jtask_init(jtask **out, uint8_t thread_index);
/* Due in delay_ms; a pending job moves to the new time, a running one runs
 * again. 0, or -22 for a null job or one being stopped. */
int jtask_schedule(jtask *task, uint32_t delay_ms, jtask_fn fn, void *arg, const char *file,
                   uint32_t line);
#define JTASK_SCHEDULE(task, ms, fn, arg) jtask_schedule((task), (ms), (fn), (arg), __FILE_NAME__, __LINE__)
/* A pending job is taken off; a running one is waited for. */
void jtask_stop(jtask *task);
void jtask_uninit(jtask *task);
int jtask_pending(const jtask *task);

/* ---- registry mutex -------------------------------------------------------------------- */
void jos_registry_lock(void);
void jos_registry_unlock(void);

/* ---- controller interrupts -------------------------------------------------------------- */
/* The service routine runs in interrupt context (1: run the deferred
 * routine); the deferred routine runs as a job on the job thread. */
typedef struct jinterrupt *jinterrupt_handle;
int jinterrupt_setup(uint32_t bus, hsu_os_isr_fn isr, void *isr_arg, jtask_fn dsr, void *dsr_arg,
                     jinterrupt_handle *out);
void jinterrupt_teardown(uint32_t bus, jinterrupt_handle h);

/* ---- module debug levels ----------------------------------------------------------------- */
#define JOS_DEBUG_MODULES 241u
void jos_debug_levels_reset(void);
uint8_t jos_debug_level(uint32_t module);

#ifdef __cplusplus
}
#endif
