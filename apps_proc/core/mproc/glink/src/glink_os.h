// G-Link's OS layer: mutexes, events, zeroed heap blocks, the system
// counter, threads and the interrupt devices. Failures to create an OS
// object are fatal: G-Link cannot run without them.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "zvrt.h"
#include "zvrt_guard.h"

namespace glink_os {

using mutex = zvrt_mutex;
using lock = zvrt::MutexGuard;   // holds a mutex for its scope
void mutex_init(mutex *mu);
void mutex_destroy(mutex *mu);

struct event {
    zvrt_signal s;
};
void event_init(event *ev);
void event_set(event *ev);
void event_clear(event *ev);
void event_destroy(event *ev);
// Waits until set (and clears it): 0; -5 when timeout_ms (0: no limit)
// passed. Any other failure is fatal.
int32_t event_wait(event *ev, uint32_t timeout_ms);

// Zero-filled heap block; null when out of memory.
void *calloc(size_t size);
void free(void *p);
// Copies at most dst_size - 1 characters and terminates; the source length.
size_t strlcpy(char *dst, const char *src, size_t dst_size);

// The 64-bit system counter (19.2 MHz).
uint64_t now();

typedef zvrt_thread thread;
// Creates a thread; failure is fatal.
thread thread_create(const char *name, uint16_t priority, uint32_t stack,
                     void (*entry)(void *arg), void *arg);

// Incoming interrupts: an edge on irq calls isr(ctx) in interrupt context.
// Attach, register or enable failures are fatal.
void irq_register(uint32_t irq, void (*isr)(void *ctx), void *ctx);
void irq_enable(uint32_t irq);
void irq_disable(uint32_t irq);
// Outgoing inter-processor interrupt, after a memory barrier.
void irq_send(uint32_t target, uint32_t irq);
// A data memory barrier.
void barrier();

// Forgets the devices attached (tests start a fresh driver framework).
void reset();

}  // namespace glink_os
