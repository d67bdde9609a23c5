/*
 * The data services' command queue: commands run one at a time, in the
 * order they were queued, on the queue's own thread.
 *
 * Any thread may queue. A command belongs to its producer until the queue
 * hands it to its free operation: after execute, or instead of it when the
 * queue is flushed or taken down. Execute and free run on the command
 * thread without the queue's lock held, so they may queue more commands.
 * Every call answers 0, or -1 on failure.
 */
#pragma once

#include <stdint.h>

#include "ds_list.h"
#include "zvrt.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ds_cmd ds_cmd;
/* Mandatory. */
typedef int (*ds_cmd_execute_f)(ds_cmd *cmd, void *data);
/* May be null; then the command is only executed. */
typedef void (*ds_cmd_free_f)(ds_cmd *cmd, void *data);

/* The header every queued command begins with. */
struct ds_cmd {
    ds_cmd_execute_f execute_f;
    ds_cmd_free_f free_f;
    void *data;
};

/* Bit of the thread's signal: commands are waiting. */
#define DS_CMDQ_SIG_CMD 0x10u
#define DS_CMDQ_STACK_SIZE 8192u
#define DS_CMDQ_DEFAULT_NAME "ds_cmdq"

/* One per queue; the caller owns the record, the queue owns its nodes. */
typedef struct ds_cmdq_info {
    ds_dll_node *head;
    ds_dll_node *tail;
    int32_t nel;      /* commands waiting */
    int32_t nmax;     /* above it enqueueing warns; it is no limit */
    zvrt_thread thread;
    zvrt_thread_attr thread_attr;
    zvrt_signal signal;
    zvrt_mutex mutex;
    uint8_t running;
    uint8_t started;  /* the thread was created */
} ds_cmdq_info;

/* Zeroes the record, makes the list and the lock and starts the thread
 * (name "ds_cmdq" when none is given, stack 8192 bytes). */
int ds_cmdq_init(ds_cmdq_info *cmdq, int32_t nmax, uint16_t priority, const char *thread_name);
/* Queues a command; refused without an execute operation. */
int ds_cmdq_enq(ds_cmdq_info *cmdq, ds_cmd *cmd);
/* The first waiting command taken off (its node freed), or null. */
ds_cmd *ds_cmdq_deq(ds_cmdq_info *cmdq);
/* Hands every waiting command to its free operation without running it;
 * a command being executed is not touched. */
int ds_cmdq_flush(ds_cmdq_info *cmdq);
/* Asks the thread to leave its loop after the command it runs. */
int ds_cmdthrd_deinit(ds_cmdq_info *cmdq);
/* 0 when the command thread was started, else -1. */
int ds_cmdq_join_thread(ds_cmdq_info *cmdq);
/* Stops the thread and waits until it has ended (unless called from it),
 * frees what still waits, and takes the queue down; the record is zeroed. */
int ds_cmdq_deinit(ds_cmdq_info *cmdq);

#ifdef __cplusplus
}
#endif
