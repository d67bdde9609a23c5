// What is logged after a sleep in which modes were entered: the wake-up
// reason and time, the power processor's statistics when it woke the
// processor, and a late exit.
#pragma once

#include <stdint.h>

#include "sleep_lpr.h"

namespace sleep_fw {

// Wake-up reasons: 0 "Rude", 1 "Timer", 2 "Unknown" as the power processor
// reports them; 3 "Timer", 4 "Rude" as the CPU's power collapse finds them.
constexpr uint8_t kReasonPowerRude = 0, kReasonPowerTimer = 1, kReasonPowerUnknown = 2, kReasonLocalTimer = 3,
                  kReasonLocalRude = 4;
const char *wakeup_reason_name(uint32_t reason);
// A reason the power processor reported, kept to its own three.
uint8_t power_reason(uint32_t reported);

// The power processor's sleep statistics record (little-endian, in the
// message RAM 128 bytes before the wake-up block).
constexpr uint32_t kPowerStatsSize = 128;
struct PowerStats {
    uint64_t wakeup_ind;
    uint64_t bringup_req;
    uint64_t bringup_ack;    // taken as the actual wake-up time
    uint32_t reason;
    uint32_t sleep_trans;
    uint32_t wake_trans;
};
PowerStats power_stats_parse(const uint8_t *record);

struct CycleStats {
    const SynthMode *mode;
    const FreqRecord *freq;
    uint64_t wake_time;
    uint8_t reason;
    uint64_t hard_deadline;
    uint64_t exit_time;
    uint64_t backoff_deadline;
    const PowerStats *power;   // the record when the power processor woke the processor, else null
};
void stats_after_sleep(const CycleStats &c);

}  // namespace sleep_fw
