// Crash injection: a crash of a chosen kind after a delay, armed from the
// device configuration "tms_eic" at start-up or by a subsystem-37 request.
#include <string.h>

#include "devcfg.h"
#include "diag.h"
#include "diagpkt.h"
#include "dog.h"
#include "eic.h"
#include "eic_internal.h"
#include "err.h"
#include "sim_cpu.h"
#include "zvrt.h"
#include "zvrt_guard.h"

namespace eic {

namespace {

constexpr char kSettings[] = "tms_eic";
constexpr uint32_t kMinConfigDelay = 60;   // seconds
constexpr uint8_t kLastType = 3;

Hook g_crash;
diagpkt_user_table_entry_type g_entry;
diagpkt_user_table_type g_table = {0, 255, kSubsysTms, 1, DIAGPKT_PROC_LOCAL, 0, DIAGPKT_NOT_MODULE, &g_entry};

// The kinds of crash. Type 3 returns; the others never do.
void inject(uint8_t type, uint32_t delay) {
    {
        zvrt::IntLock lock;
        g_crash.armed = false;
    }
    switch (type) {
    case 0:
        ERR_FATAL_IN("err_inject_crash", type, delay, 0);
    case 1:
        MSG_LOG(MSG_LVL_HIGH, "err_inject_crash: watchdog bite");
        zvrt_intlock_save();
        dog_force_bite_freeze();
    case 2: {
        MSG_LOG(MSG_LVL_HIGH, "err_inject_crash: read through a null pointer");
        // Through the processor: a host null read would only end the process.
        const uint32_t never = sim_cpu_load32(0);
        ERR_FATAL_IN("err_inject_crash", never, 0, 0);
    }
    case 3: {
        // The processor's divide gives 0 without a trap: the system runs on.
        volatile int32_t dividend = 1, divisor = 0;
        volatile uint32_t udividend = 1;
        const int32_t q = sim_cpu_sdiv(dividend, divisor);
        const uint32_t uq = sim_cpu_udiv(udividend, uint32_t(divisor));
        MSG_LOG(MSG_LVL_HIGH, "err_inject_crash: division by zero gave %d and %u", q, uq);
        return;
    }
    default:
        MSG_LOG(MSG_LVL_ERROR, "err_inject_crash: crash type %d unknown", type);
        return;
    }
}

void crash_due(timer_cb_data_type) {
    uint8_t type;
    uint32_t delay;
    {
        zvrt::IntLock lock;
        type = g_crash.type;
        delay = g_crash.delay;
    }
    inject(type, delay);
}

// Arms the hook: false when it was armed already. A type outside 0 to 3
// leaves it armed without a timer, so that later requests are only logged.
bool arm(uint8_t type, uint32_t delay) {
    {
        zvrt::IntLock lock;
        if (g_crash.armed) return false;
        g_crash.armed = true;
        g_crash.type = type;
        g_crash.delay = delay;
    }
    if (type > kLastType) {
        MSG_LOG(MSG_LVL_ERROR, "err_inject_crash: crash type %d unknown: not injected", type);
        return true;
    }
    MSG_LOG(MSG_LVL_HIGH, "err_inject_crash: type %d in %d s", type, delay);
    if (delay == 0)
        inject(type, delay);
    else
        timer_set(&g_crash.timer, delay, 0, T_SEC);
    return true;
}

// A number of the settings: false when absent.
bool setting(const dal_prop_handle &h, const char *name, uint32_t *out) {
    dal_prop_value v{};
    if (dal_sys_get_property_value(&h, name, 0, &v) != DAL_SUCCESS || v.kind != DAL_PROP_TYPE_NUMBER) return false;
    *out = v.val.number;
    return true;
}

void arm_from_settings() {
    dal_prop_handle h{};
    uint32_t enable = 0, type = 0, delay = kMinConfigDelay;
    if (dal_sys_get_property_handle_str(kSettings, &h) != DAL_SUCCESS || !setting(h, "eic_crash_enable", &enable) ||
        enable == 0)
        return;
    setting(h, "eic_crash_type", &type);
    if (type > kLastType) {
        MSG_LOG(MSG_LVL_ERROR, "err_inject_crash: configured crash type %d ignored", type);
        return;
    }
    setting(h, "eic_crash_delay", &delay);
    if (delay < kMinConfigDelay) delay = kMinConfigDelay;
    arm(uint8_t(type), delay);
}

}  // namespace

void parse(const void *request, uint16_t length, uint8_t *type, uint32_t *delay) {
    const auto *r = static_cast<const uint8_t *>(request);
    *type = length >= 5 ? r[4] : 0;
    *delay = length >= 6 ? r[5] : 1;
}

void *crash_command(void *request, uint16_t length) {
    if (request == nullptr || length < kHeader) return nullptr;
    void *rsp = tms_diag_send_ack(request, length);
    uint8_t type;
    uint32_t delay;
    parse(request, length, &type, &delay);
    if (!arm(type, delay)) MSG_LOG(MSG_LVL_HIGH, "err_inject_crash: armed already: type %d ignored", type);
    return rsp;
}

bool crash_armed() {
    zvrt::IntLock lock;
    return g_crash.armed;
}

}  // namespace eic

using namespace eic;

extern "C" void err_inject_crash_init(void) {
    g_crash = Hook{};
    timer_def(&g_crash.timer, &timer_non_deferrable_group, TIMER_FUNC1_CB_TYPE, reinterpret_cast<void *>(crash_due),
              0);
    tms_diag_make_entry(&g_entry, kCmdCrash, crash_command);
    diagpkt_tbl_reg(&g_table);
    arm_from_settings();
}
