// The customer module's reset, power-off and application watchdog calls.
// Each reset or power-off first brings the boot-loader copies in line and
// runs the shutdown coordination, so that every service stops and
// acknowledges before the system monitor takes the chip down.
#include "blv_reset_calls.h"

#include <algorithm>

#include "blv_fota.h"
#include "blv_module_log.h"
#include "blv_power.h"
#include "blv_power_debug.h"
#include "blv_reset.h"
#include "blv_reset_calls_testing.h"
#include "sys_m.h"
#include "time_of_day.h"
#include "zv_rtos.h"
#include "zvapi_device_info.h"
#include "zvrt_guard.h"

namespace {

// How long a call waits for the reset it asked for (ticks: 3 s).
constexpr uint32_t kResetWaitTicks = 300;
// The PMIC watchdog's time-out of the watchdog reset.
constexpr uint32_t kWatchdogResetSeconds = 1;

#define KERNEL_LOG(fmt, ...) BLV_MODULE_LOG(BLV_LOG_KERNEL, fmt, ##__VA_ARGS__)

void system_reset() { zvapi_Device_Info_Reset(); }

// The application watchdog.
struct blv_app_wdog {
    uint64_t deadline = 0;   // uptime in seconds at which it bites; 0 when off
    uint32_t timeout = 0;    // seconds; 0 when off
};

struct ResetCalls {
    blv_app_wdog wdog;
    void (*reset)() = system_reset;
    void (*poweroff)() = sys_m_request_poweroff;
};
ResetCalls g_calls;

// In 64 bits: a deadline never wraps, however long the module runs.
uint64_t uptime_secs() {
    uint64_t ms = 0;
    time_get_uptime_ms(&ms);
    return ms / 1000;
}

void shutdown_services(const char *call) {
    KERNEL_LOG("%s() - shutdown belvra service\n\r", call);
    blv_sbl_sync(1);
    blv_shutdown_checker();
}

void request_reset() {
    void (*reset)();
    {
        zvrt::IntLock lock;
        reset = g_calls.reset;
    }
    reset();
}

}  // namespace

extern "C" {

void at_reset(void) {
    shutdown_services(__func__);
    KERNEL_LOG("%s() - call system reset\n\r", __func__);
    request_reset();
    tx_thread_sleep(kResetWaitTicks);
    blv_printf("AT_RESET(SW): FAILED !\n\r");
}

void at_reset_WD(void) {
    shutdown_services(__func__);
    KERNEL_LOG("%s() - trigger wd reset\n\r", __func__);
    pmic_wdog_arm(kWatchdogResetSeconds);
    tx_thread_sleep(kResetWaitTicks);
    blv_printf("AT_RESET_WD(HW): FAILED !\n\r");
    at_reset();
}

void at_shutdown(void) {
    shutdown_services(__func__);
    KERNEL_LOG("%s() - call system shutdown\n\r", __func__);
    void (*poweroff)();
    {
        zvrt::IntLock lock;
        poweroff = g_calls.poweroff;
    }
    poweroff();
    blv_shutdown_status_ready_wait();
    KERNEL_LOG("%s() - system_shutdown is ready\n\r", __func__);
}

void at_WatchdogStart(uint16_t seconds) {
    KERNEL_LOG("%s()\n\r", __func__);
    pmic_wdog_arm(seconds);
    const uint64_t now = uptime_secs();
    zvrt::IntLock lock;
    g_calls.wdog.deadline = now + seconds;
    g_calls.wdog.timeout = seconds;
}

uint16_t at_WatchdogKick(void) {
    KERNEL_LOG("%s()\n\r", __func__);
    pmic_wdog_kick();
    const uint64_t now = uptime_secs();
    zvrt::IntLock lock;
    blv_app_wdog &w = g_calls.wdog;
    if (w.timeout == 0) return 0;
    const uint64_t left = w.deadline > now ? w.deadline - now : 0;
    const uint64_t result = std::min<uint64_t>({left, w.timeout, 0xFFFFu});
    w.deadline = now + w.timeout;
    return uint16_t(result);
}

void at_WatchdogKill(void) {
    KERNEL_LOG("%s()\n\r", __func__);
    pmic_wdog_disarm();
    zvrt::IntLock lock;
    g_calls.wdog = blv_app_wdog{};
}

void blv_reset_calls_testing_use(void (*reset)(void), void (*poweroff)(void)) {
    zvrt::IntLock lock;
    g_calls.reset = reset != nullptr ? reset : system_reset;
    g_calls.poweroff = poweroff != nullptr ? poweroff : sys_m_request_poweroff;
}

uint64_t blv_reset_calls_testing_deadline(void) {
    zvrt::IntLock lock;
    return g_calls.wdog.deadline;
}

uint32_t blv_reset_calls_testing_timeout(void) {
    zvrt::IntLock lock;
    return g_calls.wdog.timeout;
}

void blv_reset_calls_testing_forget(void) {
    zvrt::IntLock lock;
    g_calls = ResetCalls{};
}

}  // extern "C"
