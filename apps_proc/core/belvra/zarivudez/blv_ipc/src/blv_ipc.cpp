// The named-IPC registry's set-up and its text tables.
#include "blv_ipc.h"

#include "blv_ipc_state.h"

namespace blv_ipc {

Registry g_registry;

namespace {

const char *const kResultNames[] = {
    "BLV_IPC_OK",           "BLV_IPC_DUP",           "BLV_IPC_FULL",
    "BLV_IPC_NOT_FOUND",    "BLV_IPC_CALLER_ERROR",  "BLV_IPC_INHERIT_ERROR",
    "BLV_IPC_PTR_ERROR",    "BLV_IPC_SIZE_ERROR",    "BLV_IPC_UNKNOWN_ERROR",
};
const char *const kTypeNames[] = {
    "IPC_TYPE_NONE", "IPC_TYPE_MUTEX", "IPC_TYPE_SEMAPHORE", "IPC_TYPE_EVENT_FLAGS", "IPC_TYPE_PTR",
};

template <size_t N>
const char *name_in(const char *const (&table)[N], uint32_t index, uint32_t fallback) {
    return table[index < N ? index : fallback];
}

}  // namespace

}  // namespace blv_ipc

using blv_ipc::g_registry;

extern "C" int blv_ipc_init(void) {
    if (g_registry.set_up != 0) return 0;
    tx_semaphore_create(&g_registry.lock, "blv_ipc_list_lock", 1);
    for (blv_ipc::ObjectEntry &e : g_registry.objects) e.kind = IPC_TYPE_NONE;
    for (blv_ipc::QueueEntry &q : g_registry.queues) q.used = 0;
    g_registry.set_up = 1;
    return 0;
}

// The tables are indexed by the callers' own codes; a code outside them
// gets a name rather than a read past the table.
extern "C" const char *blv_ipc_result_name(uint32_t result) {
    return blv_ipc::name_in(blv_ipc::kResultNames, result, BLV_IPC_UNKNOWN_ERROR);
}

extern "C" const char *blv_ipc_type_name(uint32_t kind) {
    return blv_ipc::name_in(blv_ipc::kTypeNames, kind, IPC_TYPE_NONE);
}
