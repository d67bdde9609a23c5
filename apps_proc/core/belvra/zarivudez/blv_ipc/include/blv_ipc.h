/*
 * Two debugging services of the device application: the list of its
 * threads with their stack use, and kernel objects (mutexes, semaphores,
 * event-flag groups, pointer slots, queues) created and found by name,
 * also from the console group "blv_ipc_debug".
 */
#pragma once

#include <stdint.h>

#include "zv_rtos.h"

#ifdef __cplusplus
extern "C" {
#endif

#define BLV_THREAD_LIST_MAX 50u
#define BLV_IPC_SLOTS 32u
#define BLV_IPC_QUEUES 3u
#define BLV_IPC_NAME_BYTES 32u

typedef enum blv_ipc_type {
    IPC_TYPE_NONE = 0,
    IPC_TYPE_MUTEX = 1,
    IPC_TYPE_SEMAPHORE = 2,
    IPC_TYPE_EVENT_FLAGS = 3,
    IPC_TYPE_PTR = 4,
} blv_ipc_type;

typedef enum blv_ipc_result {
    BLV_IPC_OK = 0,
    BLV_IPC_DUP = 1,
    BLV_IPC_FULL = 2,
    BLV_IPC_NOT_FOUND = 3,
    BLV_IPC_CALLER_ERROR = 4,
    BLV_IPC_INHERIT_ERROR = 5,
    BLV_IPC_PTR_ERROR = 6,
    BLV_IPC_SIZE_ERROR = 7,
    BLV_IPC_UNKNOWN_ERROR = 8,
} blv_ipc_result;

const char *blv_ipc_type_name(int type);
const char *blv_ipc_result_name(int result);

/* ---- thread list ---- */
int blv_thread_list_add(TX_THREAD *thread);
int blv_thread_list_show(const char *filter);
int blv_thread_stack_probe_set(const char *name, int line, int min_percent, int count);
void blv_thread_stack_probe(const char *function, int line);

/* ---- named objects ---- */
int blv_ipc_init(void);
blv_ipc_result blv_ipc_new(void **object, int type, const char *name, const void *param);
void *blv_ipc_find(int type, const char *name);
blv_ipc_result blv_ipc_del(int type, const char *name);
blv_ipc_result blv_ipc_mutex_new(const char *name, uint32_t inherit);
blv_ipc_result blv_ipc_sema_new(const char *name, uint32_t initial);
blv_ipc_result blv_ipc_event_new(const char *name);
blv_ipc_result blv_ipc_ptr_new(const char *name);
TX_MUTEX *blv_ipc_mutex_find(const char *name);
TX_SEMAPHORE *blv_ipc_sema_find(const char *name);
TX_EVENT_FLAGS_GROUP *blv_ipc_event_find(const char *name);
void **blv_ipc_ptr_find(const char *name);
blv_ipc_result blv_ipc_mutex_del(const char *name);
blv_ipc_result blv_ipc_sema_del(const char *name);
blv_ipc_result blv_ipc_event_del(const char *name);
blv_ipc_result blv_ipc_ptr_del(const char *name);
blv_ipc_result blv_ipc_mq_create(TX_QUEUE **queue, const char *name);
TX_QUEUE *blv_ipc_mq_find(const char *name);
blv_ipc_result blv_ipc_mq_delete(const char *name);
int blv_ipc_list(int argc);
/* Registers "blv_ipc_debug" with the console command interpreter; 0, or -1
 * when refused. */
int blv_ipc_console_register(void);
/* The group "blv_ipc_debug" itself, which the device application's console
 * hook registers with the live console. */
struct zvcli_command_group;
const struct zvcli_command_group *blv_ipc_console_group(void);

#ifdef __cplusplus
}
#endif
