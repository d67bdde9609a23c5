/*
 * The USB adaptation-layer task "hsu_al_task": deferred work of the USB
 * stack runs there, one command at a time, in the order queued, and it asks
 * the host for a remote wake-up when an adaptation layer needs the bus.
 */
#pragma once

#include <stdint.h>

#include "queue.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*hsu_al_task_command)(void *arg);

/* The command ring's size: a command queued while all of them wait is
 * fatal. */
#define HSU_AL_TASK_COMMANDS 192u

/* Queues a command that runs under the stack's giant lock. Callable from
 * interrupt context and before the task runs; a null function or a full
 * command ring is fatal. */
void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg);
/* The same for a command that runs without the giant lock. */
void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg);
/* The four data queues, drained in this order: the network layer's control
 * messages and frames from the host, the serial layer's received chains,
 * and its flow-controlled received chains. */
enum {
    HSU_AL_TASK_QUEUE_NET_CONTROL = 0,
    HSU_AL_TASK_QUEUE_NET_DATA = 1,
    HSU_AL_TASK_QUEUE_SER_RX = 2,
    HSU_AL_TASK_QUEUE_SER_RX_FLOW = 3,
};
#define HSU_AL_TASK_QUEUES 4u
/* The owner's delivery of one item, on the task without the giant lock. */
typedef void (*hsu_al_task_deliver_fn)(void *item);
/* Flow-controlled queue: 1 while the item's receiver takes items. */
typedef int (*hsu_al_task_ready_fn)(void *item);
/* The layer that fills a queue names how its items are delivered (and, for
 * the flow-controlled queue, when) before it puts the first one. A queue
 * out of range, or the flow-controlled queue without a readiness test, is
 * fatal. */
void hsu_al_task_set_delivery(uint32_t queue, hsu_al_task_deliver_fn deliver, hsu_al_task_ready_fn ready);
/* Puts an item that begins with its queue link on a data queue and wakes
 * the task; task context only. A queue out of range or without delivery is
 * fatal. Items wait there until the task drains the queue: every item is
 * delivered once, in the order put; the flow-controlled queue's head waits
 * while its receiver is not ready, and what stands behind it waits too. */
void hsu_al_task_put(uint32_t queue, q_link *item);
/* Takes an item back off its queue before the task delivers it (nothing
 * when it is not there). */
void hsu_al_task_take_back(uint32_t queue, q_link *item);

/* Asks the task to signal a remote wake-up to the host (primary core). */
void hsu_al_task_request_remote_wakeup(void);

/* The task's entry (start-up record "hsu_al_task"). */
void hsu_al_task_main(uint32_t arg);

#ifdef __cplusplus
}
#endif
