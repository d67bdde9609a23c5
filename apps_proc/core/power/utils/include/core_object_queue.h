/*
 * CoreObjectQueue: hands posted items to a handler on the work-loop workers
 * of the deferred service routines.
 *
 * Handlers of every queue in the system run one at a time under one run
 * lock, so a handler must never post an item and wait for it. Items are
 * blocks from core_malloc; once posted (result 0) the queue frees them after
 * the handler has run. A refused post (-1) leaves the item to the caller.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Called with each posted item; must return 0 (anything else is fatal). */
typedef int32_t (*CoreObjectQueueHandler)(void *item);

struct CoreObjectQueueWorker;

typedef struct CoreObjectQueue {
    struct CoreObjectQueueWorker *head;   /* workers, idle ones found from here */
    struct CoreObjectQueueWorker *tail;
    uint32_t created;
    uint32_t current;
    uint32_t idle;
    uint32_t retired;
    CoreObjectQueueHandler handler;
} CoreObjectQueue;

/* Makes the queue with 10 workers. Fatal for null arguments or no memory. */
void core_object_queue_create(CoreObjectQueue **out, CoreObjectQueueHandler handler);
/* 0 when handed to a worker, -1 when its routine could not be enqueued.
 * Fatal for a null queue. */
int32_t core_object_queue_post(CoreObjectQueue *queue, void *item);

#ifdef __cplusplus
}
#endif
