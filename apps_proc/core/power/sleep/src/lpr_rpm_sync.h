// The handshake with the power processor around a deep sleep ("rpm.sync"):
// the wake-up time and the sleep and next-active sets go out before the
// CPU collapses; after it wakes, the next-active acknowledgement is awaited
// and the power processor's statistics give the wake-up reason and time.
#pragma once

#include <stdint.h>

#include "sleep_stats.h"

namespace sleep_fw {

// Whether the power-processor client is up, asked when the LPR registers.
void rpm_sync_init();
void rpm_sync_enter(uint64_t wake_time);
void rpm_sync_exit();
bool rpm_sync_in_progress();
void rpm_sync_in_progress_set(bool on);
bool rpm_sleep_set_sent();
void rpm_sync_reset();
// The shared-memory interrupt from the power processor (host 6): enabled
// when the sets went out, disabled again once they are answered; a failure
// is fatal. Null: the platform has none to switch.
void rpm_sync_host_interrupt(int32_t (*enable)(uint32_t host), int32_t (*disable)(uint32_t host));
// The power processor's statistics record as the last exit read it.
PowerStats rpm_last_power_stats();

// The wake-up the modes recorded during the last sleep; the time is
// cleared when read.
struct Wakeup {
    uint8_t reason;
    uint64_t time;
};
void wakeup_record(uint8_t reason, uint64_t time);
Wakeup wakeup_take();

}  // namespace sleep_fw
