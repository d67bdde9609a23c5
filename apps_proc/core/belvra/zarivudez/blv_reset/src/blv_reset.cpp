// The PMIC watchdog service and the reset type. The PMIC's watchdog counts
// at most 127 s; a longer time-out is a pet timer that pets it every 10 s a
// counted number of times, with the watchdog itself at 20 s, so the chip
// resets about 20 s after the count runs out unless the application kicks.
#include "blv_reset.h"

#include "blv_print.h"
#include "blv_reset_testing.h"
#include "dog.h"
#include "msg.h"
#include "pm.h"
#include "timer.h"
#include "zvrt_guard.h"

namespace {

MSG_SSID_REGISTER(MSG_SSID_DFLT);

constexpr uint32_t kPmic = 0;
constexpr uint32_t kDirectMaxSeconds = 120;
constexpr uint32_t kPetPeriodSeconds = 10;
constexpr uint32_t kPettedWatchdogSeconds = 20;
constexpr uint32_t kInitSeconds = 3600;

struct ResetType {
    uint32_t pmic_code;
    uint32_t dload_on_fatal;
    const char *name;
};
// Indexed by the reset type.
constexpr ResetType kResetTypes[] = {
    {PM_PON_RESET_WARM, 1, "WARM_RESET"},
    {PM_PON_RESET_HARD, 0, "HARD_RESET"},
    {7, 0, "XVDD_RESET"},
    {PM_PON_RESET_WARM, 0, "WARM_RESET"},
};
static_assert(sizeof kResetTypes / sizeof kResetTypes[0] == BLV_RESET_WARM_ALT + 1);

struct WdogService {
    uint32_t total = 0;     // seconds; 0 until armed
    uint32_t period = 1;    // seconds between pets
    uint32_t left = 0;      // pets still to give
    timer_client timer{};
    bool timer_defined = false;
    uint32_t disarms = 0;
    uint32_t reset_type = BLV_RESET_HARD;
    uint32_t requested = 0xFFFFFFFFu;   // the type asked for last, for tests
};
// Given by the secure-call client; kept over a test's forget as its start is.
void (*g_dload_pref_set)(uint32_t) = nullptr;
WdogService g_wdog;

void pet_timer_cb(timer_cb_data_type) {
    bool last;
    {
        zvrt::IntLock lock;
        last = g_wdog.left == 1;
        if (g_wdog.left > 0) --g_wdog.left;
    }
    if (last) {
        timer_clr(&g_wdog.timer, T_SEC);
        return;
    }
    pm_pon_wdog_pet(kPmic);
}

void pet_timer_stop() {
    if (g_wdog.timer_defined) timer_clr(&g_wdog.timer, T_SEC);
}

void program(uint32_t seconds) {
    pm_pon_wdog_enable(kPmic, 0);
    pm_pon_wdog_cfg(kPmic, 0, seconds, PM_PON_RESET_HARD);
    pm_pon_wdog_pet(kPmic);
    pm_pon_wdog_enable(kPmic, 1);
}

}  // namespace

extern "C" {

void pmic_wdog_kick(void) {
    {
        zvrt::IntLock lock;
        if (g_wdog.total != 0 && g_wdog.period != 0) g_wdog.left = g_wdog.total / g_wdog.period - 1;
    }
    pm_pon_wdog_pet(kPmic);
}

void pmic_wdog_arm(uint32_t seconds) {
    if (seconds <= kDirectMaxSeconds) {
        pet_timer_stop();
        {
            zvrt::IntLock lock;
            g_wdog.total = seconds;
        }
        program(seconds);
        return;
    }
    if (!g_wdog.timer_defined) {
        timer_def(&g_wdog.timer, nullptr, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(pet_timer_cb), 0);
        g_wdog.timer_defined = true;
    }
    {
        zvrt::IntLock lock;
        g_wdog.total = seconds;
        g_wdog.period = kPetPeriodSeconds;
        g_wdog.left = seconds / kPetPeriodSeconds - 1;
    }
    timer_set(&g_wdog.timer, kPetPeriodSeconds, kPetPeriodSeconds, T_SEC);
    program(kPettedWatchdogSeconds);
}

void pmic_wdog_disarm(void) {
    pet_timer_stop();
    pm_pon_wdog_enable(kPmic, 0);
    {
        zvrt::IntLock lock;
        ++g_wdog.disarms;
    }
    MSG_LOG(MSG_LVL_HIGH, "PMIC watchdog disarmed");
}

void pmic_wdog_init(void) {
    pmic_wdog_kick();
    pmic_wdog_arm(kInitSeconds);
}

int blv_zv_reset_config_set(uint32_t reset_type) {
    if (reset_type > BLV_RESET_WARM_ALT) {
        MSG_LOG(MSG_LVL_ERROR, "PMIC reset type %d unknown: not set", reset_type);
        return -1;
    }
    g_wdog.requested = reset_type;
    const ResetType &t = kResetTypes[reset_type];
    if (g_dload_pref_set != nullptr) g_dload_pref_set(t.dload_on_fatal);
    else MSG_LOG(MSG_LVL_ERROR, "crash download preference not set: no secure-call client");
    if (pm_pon_ps_hold_cfg(kPmic, t.pmic_code) != PM_ERR_FLAG_SUCCESS) {
        blv_printf("%s %s FAILED\n\r", "blv_zv_reset_config_set", t.name);
        return -1;
    }
    {
        zvrt::IntLock lock;
        g_wdog.reset_type = reset_type;
    }
    MSG_LOG_SPRINTF(MSG_LVL_HIGH, "PMIC reset type %d (%s) for the next reset", int(reset_type), t.name);
    return 0;
}

// dload_pref_set: the setter start-up gives (the secure world's download-mode preference).
void blv_reset_dload_pref_use(void (*set)(uint32_t value)) { g_dload_pref_set = set; }

uint32_t blv_zv_reset_config_get(void) { return g_wdog.reset_type & 0xFFu; }

void blv_watchdog_force_bite(void) { dog_force_bite(); }

void blv_hang(void) {
    volatile uint32_t spin = 0;
    for (;;) spin = spin + 1;
}

uint32_t blv_reset_testing_disarms(void) { return g_wdog.disarms; }
uint32_t blv_reset_testing_requested(void) { return g_wdog.requested; }
uint32_t blv_reset_testing_pets_left(void) { return g_wdog.left; }

// A fresh chip has a fresh timer service: the pet timer is defined anew.
void blv_reset_testing_forget(void) {
    zvrt::IntLock lock;
    g_wdog = WdogService{};
}

}  // extern "C"
