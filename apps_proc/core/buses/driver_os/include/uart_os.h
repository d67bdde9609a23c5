/*
 * The OS services of the UART driver: events, mutexes, memory records for
 * uncached and existing physical memory, property reads, sleeping and the
 * trace hook, so that the driver never names the kernel. Null arguments are
 * accepted everywhere: the call does nothing or answers none (-1).
 */
#pragma once

#include <stdint.h>

#include "dal.h"
#include "zvrt_mem.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- events: bit 1 of one signal (bit 31 is this layer's own) -------------- */
#define UART_OS_EVENT_BIT 0x2u
typedef struct uart_os_event uart_os_event;

uart_os_event *uart_os_event_create(void);   /* null when out of memory */
void uart_os_event_destroy(uart_os_event *event);
void uart_os_event_set(uart_os_event *event);
void uart_os_event_clear(uart_os_event *event);
/* Waits for the event (left set) for at most ms milliseconds (ms x 19,200
 * counts, to the count): 0 set, 1 time-out, -1 error or null. */
int32_t uart_os_event_wait(uart_os_event *event, uint32_t ms);

/* ---- mutexes ----------------------------------------------------------------- */
typedef struct uart_os_mutex uart_os_mutex;

uart_os_mutex *uart_os_mutex_create(void);   /* null when out of memory */
void uart_os_mutex_destroy(uart_os_mutex *mutex);
void uart_os_mutex_lock(uart_os_mutex *mutex);
void uart_os_mutex_unlock(uart_os_mutex *mutex);

/* ---- memory ------------------------------------------------------------------ */
void *uart_os_malloc(uint32_t size);   /* from the system heap; null when none */
void uart_os_free(void *ptr);
void uart_os_memcpy(void *dst, const void *src, uint32_t size);

typedef struct uart_os_mem {
    zvrt_mem_region region;   /* null for a range that already existed */
    uint32_t phys;
    uint8_t *virt;            /* where the processor reaches it */
    uint32_t size;
} uart_os_mem;

/* New uncached memory: a region of size bytes in the default physical pool
 * (attribute bytes {0, 3, 8, 7}); null when it cannot be had. */
uart_os_mem *uart_os_mem_alloc(uint32_t size);
/* Deletes the region and frees the record. */
void uart_os_mem_release(uart_os_mem *mem);
/* A record of memory that exists at phys; null when the range is not
 * memory the processor can reach. */
uart_os_mem *uart_os_mem_map(uint32_t phys, uint32_t size);
/* Frees a record of uart_os_mem_map. */
void uart_os_mem_unmap(uart_os_mem *mem);

/* ---- configuration, time and tracing ------------------------------------------ */
/* 0 with *out only when the device's property exists and is a 32-bit number;
 * -1 otherwise. */
int32_t uart_os_get_property(dal_device_id device, const char *name, uint32_t *out);
/* Sleeps through the timer service (deferrable: it need not wake the
 * processor). */
void uart_os_sleep(uint32_t ms);
/* The driver's trace lines: discarded in this system. */
void uart_os_log(uint32_t level, const char *format, ...);

#ifdef __cplusplus
}
#endif
