/*
 * The OS services of the bus drivers (I2C, SPI): memory, events, mutex
 * objects, waits, copies and uncached DMA buffers, so that the drivers never
 * name the kernel. Results are in their own code space (below); the calls
 * that say otherwise answer 0 / -1.
 */
#pragma once

#include <stdint.h>

#include "zvrt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t bus_os_result;
#define BUS_OS_SUCCESS 0u
#define BUS_OS_ERROR_FREE 0xF0000004u           /* free failed */
#define BUS_OS_ERROR_NO_MEMORY 0xF0000005u      /* allocation */
#define BUS_OS_ERROR_NO_BUFFER 0xF0000006u      /* no memory for a DMA buffer */
#define BUS_OS_ERROR_UNKNOWN_KIND 0xF000000Fu   /* not an object of that kind */
#define BUS_OS_ERROR_NULL 0xF0000010u           /* null object or argument */
#define BUS_OS_ERROR_REGION_ATTR 0xF0000011u    /* region attributes not readable */
#define BUS_OS_ERROR_REGION 0xF0000012u         /* memory region not created */

/* Event bits: a transfer's completion is bit 8 of the object's "done"
 * signal; bit 16 of its "sent" signal marks data handed to the hardware.
 * Bit 31 of "done" is this layer's own (the wait's time-out). */
#define BUS_OS_EVENT_DONE 0x100u
#define BUS_OS_EVENT_SENT 0x10000u

/* Events and mutex objects share one handle type; the kind tells them
 * apart. */
enum { BUS_OS_KIND_EVENT = 0, BUS_OS_KIND_MUTEX = 1 };
typedef struct bus_os_object *bus_os_handle;

/* ---- memory --------------------------------------------------------------- */
/* From the system heap: BUS_OS_SUCCESS, BUS_OS_ERROR_NO_MEMORY (*out null),
 * or BUS_OS_ERROR_NULL for a null out. */
bus_os_result bus_os_malloc(void **out, uint32_t size);
/* BUS_OS_SUCCESS; null is ignored. */
bus_os_result bus_os_free(void *ptr);
/* Copies length bytes when they fit in size: 0; else -1 and nothing is
 * written. Null pointers with a length give -1. */
int32_t bus_os_memcpy(void *dst, uint32_t size, const void *src, uint32_t length);
/* 0; -1 for a null pointer with a length. */
int32_t bus_os_memset(void *ptr, uint32_t value, uint32_t length);

/* ---- events and mutex objects ---------------------------------------------- */
bus_os_result bus_os_create_event(bus_os_handle *out);
bus_os_result bus_os_create_mutex(bus_os_handle *out);
/* Deletes what the object holds and frees it. BUS_OS_ERROR_NULL for null,
 * BUS_OS_ERROR_UNKNOWN_KIND for an object of neither kind (left alone). */
bus_os_result bus_os_destroy_object(bus_os_handle h);
/* Mutex objects: BUS_OS_SUCCESS; BUS_OS_ERROR_NULL; BUS_OS_ERROR_UNKNOWN_KIND
 * for an event. */
bus_os_result bus_os_lock(bus_os_handle h);
bus_os_result bus_os_unlock(bus_os_handle h);
/* Events: set the completion bit; clear it and the sent bit. Results as for
 * the mutex calls. */
bus_os_result bus_os_signal_event(bus_os_handle h);
bus_os_result bus_os_clear_event(bus_os_handle h);
/* Waits for the completion bit (left set) for at most value x 1,000 counts
 * of the 19.2 MHz counter, to the count: 0 signalled, 1 time-out, -1 error
 * (a null or non-event object, or called where a thread cannot wait). */
int32_t bus_os_wait_event(bus_os_handle h, uint32_t value);
/* Waits for the completion bit (left set) without a time-out: 0, or -1 as
 * above. */
int32_t bus_os_wait_event_forever(bus_os_handle h);

/* Spins for us microseconds. */
void bus_os_busy_wait(uint32_t us);

/* ---- uncached DMA buffers ---------------------------------------------------- */
/* The caller sets size; the allocation fills the rest. */
typedef struct bus_os_dma_buffer {
    zvrt_mem_region region;
    uint8_t *virt;            /* where the processor reaches it */
    uint32_t phys;            /* what the hardware is given */
    uint32_t size;
} bus_os_dma_buffer;

/* A memory region of size bytes from the default physical pool, uncached
 * (attribute bytes {0, 3, 8, 7}). BUS_OS_SUCCESS; BUS_OS_ERROR_NULL;
 * BUS_OS_ERROR_NO_BUFFER (no pool); BUS_OS_ERROR_REGION;
 * BUS_OS_ERROR_REGION_ATTR (the region is given back). */
bus_os_result bus_os_dma_alloc(bus_os_dma_buffer *buffer);
/* Deletes the region and clears the record; BUS_OS_ERROR_NULL for a null
 * record or one without a region. */
bus_os_result bus_os_dma_free(bus_os_dma_buffer *buffer);

#ifdef __cplusplus
}
#endif
