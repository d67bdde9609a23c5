// PENDING: the device application's PMIC reset controls. There is no PMIC
// watchdog or reset configuration to program yet: the calls are recorded
// and logged, so that a reset that follows shows them. The device
// application replaces this file.
#include "blv_reset.h"
#include "blv_reset_pending_testing.h"
#include "msg.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kNone = 0xFFFFFFFFu;

struct BlvReset {
    uint32_t disarms;
    uint32_t type = kNone;
    uint32_t resets;
};
BlvReset g_reset;

}  // namespace

extern "C" {

void pmic_wdog_disarm(void) {
    {
        zvrt::IntLock lock;
        ++g_reset.disarms;
    }
    MSG_LOG(MSG_LVL_HIGH, "PMIC watchdog disarmed");
}

int blv_zv_reset_config_set(uint32_t reset_type) {
    if (reset_type > BLV_RESET_WARM_ALT) {
        MSG_LOG(MSG_LVL_ERROR, "PMIC reset type %d unknown: not set", reset_type);
        return -1;
    }
    {
        zvrt::IntLock lock;
        g_reset.type = reset_type;
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "PMIC reset type %d (%s reset) for the next reset", reset_type,
            reset_type == BLV_RESET_HARD ? "hard" : reset_type == BLV_RESET_XVDD ? "xvdd" : "warm");
    return 0;
}

void pmic_wdog_kick(void) { MSG_LOG(MSG_LVL_HIGH, "PMIC watchdog kicked"); }

void pmic_wdog_arm(uint32_t seconds) { MSG_LOG(MSG_LVL_HIGH, "PMIC watchdog armed for %d s", seconds); }

// Nothing to select: the next reset keeps the type last set.
void config_reset_type(void) {}

void at_WatchdogKill(void) { pmic_wdog_disarm(); }

// No shutdown coordination exists yet to run before the reset: the request
// is recorded and returns, as a reset that did not happen.
void at_reset(void) {
    {
        zvrt::IntLock lock;
        ++g_reset.resets;
    }
    MSG_LOG(MSG_LVL_HIGH, "orderly reset requested: not available");
}

uint32_t blv_reset_pending_resets(void) { return g_reset.resets; }
uint32_t blv_reset_pending_disarms(void) { return g_reset.disarms; }
uint32_t blv_reset_pending_type(void) { return g_reset.type; }

void blv_reset_pending_reset(void) {
    zvrt::IntLock lock;
    g_reset = BlvReset{};
}

}  // extern "C"
