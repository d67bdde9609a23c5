// State of the thread list and the named objects, shared with the fixture.
#pragma once

#include <atomic>

#include "blv_ipc.h"
#include "zvcli.h"

namespace blv_ipc_internal {

struct Slot {
    uint8_t type;
    char name[BLV_IPC_NAME_BYTES];
    union {
        TX_MUTEX mutex;
        TX_SEMAPHORE semaphore;
        TX_EVENT_FLAGS_GROUP events;
        void *ptr;
    } object;
};

struct QueueSlot {
    uint32_t in_use;
    char name[BLV_IPC_NAME_BYTES];
    TX_QUEUE queue;
    uint32_t storage[96 * 8];   // 96 messages of 32 bytes
};

struct Probe {
    char name[65];
    int line, min_percent, budget;
};

struct IpcState {
    TX_THREAD *threads[BLV_THREAD_LIST_MAX];
    std::atomic<uint32_t> thread_count;
    blv_ipc_internal::Probe probe;
    TX_SEMAPHORE lock;   // "blv_ipc_list_lock"
    bool initialised;
    Slot slots[BLV_IPC_SLOTS];
    QueueSlot queues[BLV_IPC_QUEUES];
};
extern IpcState g_ipc;
extern const zvcli_command_group kConsoleGroup;

}  // namespace blv_ipc_internal
