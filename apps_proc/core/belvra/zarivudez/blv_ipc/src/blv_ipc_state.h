// The registry's state, shared by its set-up and its test fixture.
#pragma once

#include <stdint.h>

#include "blv_ipc.h"
#include "zv_rtos.h"

namespace blv_ipc {

// Room for the largest kernel object an entry holds (a mutex), or a pointer.
constexpr uint32_t kObjectRoom = 52;

struct ObjectEntry {
    uint8_t kind;
    char name[BLV_IPC_NAME_LEN];
    alignas(8) uint8_t object[kObjectRoom];
};

struct QueueEntry {
    uint32_t used;
    char name[BLV_IPC_NAME_LEN];
};

struct Registry {
    ObjectEntry objects[BLV_IPC_OBJECTS];
    QueueEntry queues[BLV_IPC_QUEUES];
    TX_SEMAPHORE lock;
    uint32_t set_up;
};

extern Registry g_registry;

}  // namespace blv_ipc
