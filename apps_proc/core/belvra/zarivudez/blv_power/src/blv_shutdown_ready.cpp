// The shutdown-ready flag: the system monitor creates it when it starts and
// raises it when the system is about to go down; from then on the file
// system stays locked and the device application powers the module off.
#include "blv_power.h"
#include "blv_power_state.h"
#include "blv_print.h"
#include "chippower.h"
#include "fs_global_lock.h"

namespace {

using blv_power_internal::g_power;

constexpr uint32_t kReadyBit = 0x2;

void ready_log(const char *function, const char *text) {
    if (!blv_debug_level_get(BLV_LOG_KERNEL)) return;
    const uint32_t ms = get_uptime_msecs();
    blv_printf("[%u.%03u][%s] %s: %s\n\r", unsigned(ms / 1000), unsigned(ms % 1000),
               blv_log_module_names[BLV_LOG_KERNEL], function, text);
}

}  // namespace

extern "C" {

int32_t blv_shutdown_status_ready_init(void) {
    if (g_power.ready_made) return 0;
    if (tx_event_flags_create(&g_power.ready, "blv_shutdown ready flag") != TX_SUCCESS) {
        ready_log(__func__, "Err: event create");
        return -1;
    }
    g_power.ready_made = true;
    return 0;
}

int32_t blv_shutdown_status_ready_notify(void) {
    if (!g_power.notified.exchange(true)) {
        // Kept for good: no write may start while the power goes.
        fs_global_lock();
        ready_log(__func__, "file system locked");
    }
    if (!g_power.ready_made || tx_event_flags_set(&g_power.ready, kReadyBit, TX_OR) != TX_SUCCESS) {
        ready_log(__func__, "Err: event set");
        return -1;
    }
    ready_log(__func__, "notify shutdown is ready.");
    if (g_power.keep_power) return 0;
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_POWER, &h) != DAL_SUCCESS) {
        blv_printf("Error: [%s] no chip power to switch off\n\r", __func__);
        return -1;
    }
    chippower_power_off(h, 0);
}

int32_t blv_shutdown_status_ready_wait(void) {
    ready_log(__func__, "block for shutdown notification");
    uint32_t got = 0;
    if (!g_power.ready_made ||
        tx_event_flags_get(&g_power.ready, kReadyBit, TX_OR_CLEAR, &got, TX_WAIT_FOREVER) != TX_SUCCESS) {
        ready_log(__func__, "Err: event get");
        return -1;
    }
    ready_log(__func__, "notification received");
    return 0;
}

uint32_t blv_shutdown_status_ready_get(void) { return g_power.done ? 1u : 0u; }
uint32_t blv_shutdown_status_notified(void) { return g_power.notified ? 1u : 0u; }

}  // extern "C"
