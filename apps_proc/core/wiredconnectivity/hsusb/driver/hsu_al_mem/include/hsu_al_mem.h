/*
 * Uncached memory of the USB adaptation layers: regions the controller
 * reaches by physical address while the processor uses the virtual one.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A zero-filled uncached region of size bytes: 1 with its addresses, or 0. */
int usb_alloc_memory(uint32_t size, void **virt_out, uint32_t *phys_out);
/* Gives a region back by its virtual address: 1, or 0 when unknown (a null
 * address is fatal). */
int usb_free_memory(void *virt);

#ifdef __cplusplus
}
#endif
