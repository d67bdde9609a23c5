#include "blv_ipc_testing.h"

#include <string.h>

#include "blv_ipc_state.h"

using blv_ipc::g_registry;

uint8_t *blv_ipc_testing_kind(uint32_t i) { return &g_registry.objects[i].kind; }
char *blv_ipc_testing_name(uint32_t i) { return g_registry.objects[i].name; }
uint32_t *blv_ipc_testing_queue_used(uint32_t i) { return &g_registry.queues[i].used; }
TX_SEMAPHORE *blv_ipc_testing_lock() { return &g_registry.lock; }

void blv_ipc_testing_power_up() {
    if (g_registry.set_up != 0) tx_semaphore_delete(&g_registry.lock);
    memset(&g_registry, 0, sizeof g_registry);
}
