/*
 * Lets tests watch and reset the harness's shared state: the queue count is read under the task's
 * lock, the busy flag atomically.
 */
#include "multi_app_testing.h"

#include "multi_app_state.h"

using namespace multi_app;

extern "C" {

uint32_t multi_app_testing_busy(uint32_t app_id) { return app_id < kApps && g_apps.busy[app_id].load() ? 1u : 0u; }

uint32_t multi_app_testing_queued(uint32_t app_id) {
    if (app_id >= kApps) return 0;
    zvrt_mutex_lock(&g_apps.task[app_id].lock);
    const uint32_t n = g_apps.task[app_id].count;
    zvrt_mutex_unlock(&g_apps.task[app_id].lock);
    return n;
}

void multi_app_testing_forget(void) {
    for (uint32_t app = 0; app < kApps; ++app) {
        g_apps.started[app] = false;
        g_apps.busy[app].store(false);
        // Wipes the lock and wake-up signal without deleting them, so no task may still use them.
        g_apps.task[app] = TaskState{};
    }
    g_apps.current_app = 0;
    for (uint32_t id = 0; id <= MULTI_APP_CMD_ID_MAX; ++id) multi_app_testing_work_set(uint8_t(id), nullptr);
}

}  // extern "C"
