/*
 * The device application's registry of named IPC objects (mutexes,
 * counting semaphores, event-flag groups, pointer slots) and of named
 * message queues: its one-time set-up and the names of its results and
 * object kinds.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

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

typedef enum blv_ipc_type {
    IPC_TYPE_NONE = 0,
    IPC_TYPE_MUTEX = 1,
    IPC_TYPE_SEMAPHORE = 2,
    IPC_TYPE_EVENT_FLAGS = 3,
    IPC_TYPE_PTR = 4,
} blv_ipc_type;

#define BLV_IPC_OBJECTS 32u
#define BLV_IPC_QUEUES 3u
#define BLV_IPC_NAME_LEN 32u

/* Creates the registry's lock and marks every entry free, once; a later
 * call changes nothing. 0. */
int blv_ipc_init(void);
/* The result's name ("BLV_IPC_FULL"); "BLV_IPC_UNKNOWN_ERROR" for a code
 * outside the table. */
const char *blv_ipc_result_name(uint32_t result);
/* The kind's name ("IPC_TYPE_EVENT_FLAGS"); "IPC_TYPE_NONE" for a kind
 * outside the table. */
const char *blv_ipc_type_name(uint32_t kind);

#ifdef __cplusplus
}
#endif
