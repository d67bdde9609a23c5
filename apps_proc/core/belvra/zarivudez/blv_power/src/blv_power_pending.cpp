// PENDING: the device application's shutdown coordination. The calls are
// recorded; its services are not built, so it is ready for a shutdown only
// when a test says so, and the first notification powers the module off
// through chip power, as the device application does once the system is
// ready to go down. The device application replaces this file.
#include "../testing/blv_power_pending_testing.h"
#include "blv_power.h"
#include "chippower.h"
#include "msg.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

struct BlvPower {
    uint32_t inits;
    uint32_t notifies;
    uint32_t ready;
    uint32_t notified;
    uint32_t keep_power;
};
BlvPower g_blv;

}  // namespace

extern "C" {

int32_t blv_shutdown_status_ready_init(void) {
    zvrt::IntLock lock;
    ++g_blv.inits;
    return 0;
}

int32_t blv_shutdown_status_ready_notify(void) {
    bool first;
    {
        zvrt::IntLock lock;
        ++g_blv.notifies;
        first = g_blv.notified == 0;
        g_blv.notified = 1;
    }
    if (!first || g_blv.keep_power) return 0;
    MSG_LOG(MSG_LVL_HIGH, "shutdown is ready: powering off");
    dal_device_handle h = nullptr;
    if (dal_device_attach(DAL_DEVICE_ID_CHIP_POWER, &h) != DAL_SUCCESS) return -1;
    chippower_power_off(h, 0);
}

uint32_t blv_shutdown_status_ready_get(void) { return g_blv.ready; }
uint32_t blv_shutdown_status_notified(void) { return g_blv.notified; }

uint32_t blv_power_pending_inits(void) { return g_blv.inits; }
uint32_t blv_power_pending_notifies(void) { return g_blv.notifies; }
void blv_power_pending_set_ready(uint32_t ready) { g_blv.ready = ready; }
void blv_power_pending_keep_power(uint32_t keep) { g_blv.keep_power = keep; }

void blv_power_pending_reset(void) {
    zvrt::IntLock lock;
    g_blv = BlvPower{};
}

}  // extern "C"
