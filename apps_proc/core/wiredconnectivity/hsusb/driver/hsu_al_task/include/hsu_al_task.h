/*
 * The USB adaptation-layer task "hsu_al_task": deferred work of the USB
 * stack runs there, one command at a time, in the order queued, and it asks
 * the host for a remote wake-up when an adaptation layer needs the bus.
 */
#pragma once

#include <stdint.h>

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
/* Asks the task to signal a remote wake-up to the host (primary core). */
void hsu_al_task_request_remote_wakeup(void);

/* The task's entry (start-up record "hsu_al_task"). */
void hsu_al_task_main(uint32_t arg);

#ifdef __cplusplus
}
#endif
