/*
 * Deferred service routines: interrupt handlers and other time-critical code
 * hand work to threads. An object is created once; each enqueue with a
 * payload makes a worker of the object's kind call its callback later. An
 * object waits in the queue at most once, so a burst of enqueues before the
 * worker runs costs one callback with the first payload.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DSR_PRIORITY_MAX 2u

/* Kinds of worker: "ISR" workers for work from interrupt context (priority
 * 4), "work loop" workers for thread-level work (priority 147). */
enum {
    DSR_KIND_ISR = 0,
    DSR_KIND_WORKLOOP = 1,
};

struct dsr_obj;
typedef void (*dsr_callback)(struct dsr_obj *obj, void *ctx, void *payload);

typedef struct dsr_obj {
    struct dsr_obj *next;
    dsr_callback callback;
    void *ctx;
    void *payload;
    uint8_t priority;   /* 0..2, higher served first */
    uint8_t queued;
    uint8_t kind;
} dsr_obj;

/* Start-up init function: creates the workers of both kinds. */
void dsr_init(void);
/* 1 with *out set; 0 for a null out or callback or a priority above 2. */
int dsr_create(dsr_obj **out, dsr_callback callback, void *ctx, uint8_t priority, uint8_t kind);
/* 1 queued; 0 when already queued, not initialised or null. Kind 0 objects
 * may be enqueued from interrupt context, kind 1 only from threads. */
int dsr_enqueue(dsr_obj *obj, void *payload);
/* 1 after taking it off its queue (if queued) and freeing it; 0 for null. */
int dsr_destroy(dsr_obj *obj);
/* 1 while objects of the kind wait. */
int dsr_is_pending(uint8_t kind);

#ifdef __cplusplus
}
#endif
