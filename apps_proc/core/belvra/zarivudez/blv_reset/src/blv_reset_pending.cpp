// PENDING: the shutdown coordination and the watchdog module calls are not built yet; the orderly reset
// is recorded and logged as a reset that did not happen, and the watchdog
// service's stop disarms the PMIC watchdog. Their owners replace this file.
#include "blv_reset.h"
#include "blv_reset_pending_testing.h"
#include "msg.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

uint32_t g_resets;

}  // namespace

extern "C" {

void at_WatchdogKill(void) { pmic_wdog_disarm(); }

void at_reset(void) {
    {
        zvrt::IntLock lock;
        ++g_resets;
    }
    MSG_LOG(MSG_LVL_HIGH, "orderly reset requested: not available");
}

uint32_t blv_reset_pending_resets(void) { return g_resets; }

void blv_reset_pending_reset(void) {
    zvrt::IntLock lock;
    g_resets = 0;
}

}  // extern "C"
