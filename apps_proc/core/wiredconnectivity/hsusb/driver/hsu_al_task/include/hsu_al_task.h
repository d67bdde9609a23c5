/*
 * The USB adaptation-layer task "hsu_al_task": deferred work of the USB
 * stack runs there, one command at a time, in the order queued.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*hsu_al_task_command)(void *arg);

/* Queues a command that runs under the stack's giant lock. Callable from
 * interrupt context; a null function or a full command ring is fatal. */
void hsu_al_task_queue_command(hsu_al_task_command fn, void *arg);
/* The same for a command that runs without the giant lock. */
void hsu_al_task_queue_command_unlocked(hsu_al_task_command fn, void *arg);

#ifdef __cplusplus
}
#endif
