/*
 * Kernel event flags used directly by their owner (the OS layer's checks
 * over the kernel's event-flags group).
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- kernel event flags ------------------------------------------------ */
/* The kernel's event-flags group used directly by its owner; results are the
 * kernel's: 0; 6 no such object (or, for create, one already there, left as
 * it is); 19 from interrupt context; get also 3 null output, 8 bad option.
 * cb_size must be sizeof(zvrt_kernel_event_flags). */
typedef TX_EVENT_FLAGS_GROUP zvrt_kernel_event_flags;
#define ZVRT_EVENT_FLAGS_OR 0u             /* set: OR the bits in */
#define ZVRT_EVENT_FLAGS_ANY_CLEAR 1u      /* get: any requested bit, cleared on return */
#define ZVRT_EVENT_FLAGS_WAIT_FOREVER 0xFFFFFFFFu
uint32_t zvrt_kernel_event_flags_create(zvrt_kernel_event_flags *flags, const char *name, uint32_t cb_size);
/* Releases the waiters (they see 6). */
uint32_t zvrt_kernel_event_flags_delete(zvrt_kernel_event_flags *flags);
/* Waits (wait: kernel ticks, ZVRT_EVENT_FLAGS_WAIT_FOREVER) for the
 * requested bits; *actual gets the bits as they were when satisfied. */
uint32_t zvrt_kernel_event_flags_get(zvrt_kernel_event_flags *flags, uint32_t requested, uint32_t option,
                                     uint32_t *actual, uint32_t wait);
uint32_t zvrt_kernel_event_flags_set(zvrt_kernel_event_flags *flags, uint32_t bits, uint32_t option);

#ifdef __cplusplus
}
#endif
