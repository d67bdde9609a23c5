// lpr_definition_rpm_sync, "rpm.sync": the sleep set and the next-active set flushed to the power
// processor with the wake-up time, and its acknowledgement awaited on exit.
#include "lpr_rpm_sync.h"

#include "err.h"
#include "hw_io.h"
#include "mpmint.h"
#include "npa_rpm.h"
#include "rpm.h"
#include "sleep_log.h"
#include "sleep_stats.h"
#include "ulog.h"

namespace sleep_fw {

namespace {

constexpr uint32_t kPowerHost = 6;

// The shared-memory interrupt from the power processor, as the platform
// wired it (none: nothing to switch).
int32_t (*g_host_enable)(uint32_t) = nullptr;
int32_t (*g_host_disable)(uint32_t) = nullptr;

struct Sync {
    bool rpm_initialised = false;
    bool sleep_set_sent = false;
    bool in_progress = false;
    uint32_t sleep_msg = 0, next_msg = 0;
    Wakeup wakeup{};
    PowerStats power{};
};
Sync g;

// The power processor's statistics lie just before the wake-up block.
const uint8_t *power_stats_record() {
    const uint32_t block = mpmint_block_address();
    if (block < kPowerStatsSize) return nullptr;
    return static_cast<const uint8_t *>(sim_phys_to_virt(block - kPowerStatsSize));
}

}  // namespace

void rpm_sync_reset() { g = Sync{}; }

void rpm_sync_init() { g.rpm_initialised = rpm_is_up() != 0; }

void rpm_sync_enter(uint64_t wake_time) {
    if (!g.rpm_initialised) return;
    g.in_progress = true;
    mpm_set_wakeup_time(wake_time);
    // Votes put off past the budget go first, so the sets carry them.
    npa_rpm_flush_deferred();
    g.sleep_msg = rpm_force_sync(RPM_SLEEP_SET);
    g.next_msg = rpm_force_sync(RPM_NEXT_ACTIVE_SET);
    log(kLogInfo, "Sleep set sent (wakeup time requested: 0x%llx)", ULOG_ARG64(wake_time));
    // The power processor's answer must be able to wake the processor.
    if ((g.sleep_msg != 0 || g.next_msg != 0) && g_host_enable != nullptr && g_host_enable(kPowerHost) != 0)
        ERR_FATAL(kPowerHost, 0, 0);
    g.sleep_set_sent = true;
}

void rpm_sync_exit() {
    if (!g.rpm_initialised) return;
    // Polled: interrupts are off on the idle thread.
    rpm_churn_queue(g.next_msg != 0 ? g.next_msg : g.sleep_msg);
    if ((g.sleep_msg != 0 || g.next_msg != 0) && g_host_disable != nullptr && g_host_disable(kPowerHost) != 0)
        ERR_FATAL(kPowerHost, 0, 1);
    if (const uint8_t *record = power_stats_record()) {
        g.power = power_stats_parse(record);
        wakeup_record(power_reason(g.power.reason), g.power.bringup_ack);
    }
    g.in_progress = false;
    g.sleep_set_sent = false;
}

PowerStats rpm_last_power_stats() { return g.power; }

// smd_host_intr_enable / smd_host_intr_disable: the shared-memory interrupt from the power processor.
void rpm_sync_host_interrupt(int32_t (*enable)(uint32_t host), int32_t (*disable)(uint32_t host)) {
    g_host_enable = enable;
    g_host_disable = disable;
}

bool rpm_sync_in_progress() { return g.in_progress; }
void rpm_sync_in_progress_set(bool on) { g.in_progress = on; }
bool rpm_sleep_set_sent() { return g.sleep_set_sent; }

void wakeup_record(uint8_t reason, uint64_t time) { g.wakeup = Wakeup{reason, time}; }

Wakeup wakeup_take() {
    const Wakeup w = g.wakeup;
    g.wakeup.time = 0;
    return w;
}

}  // namespace sleep_fw
