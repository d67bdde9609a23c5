// State of the power-debug locks and the shutdown checker, shared with the
// test fixture.
#pragma once

#include <atomic>

#include "blv_power_debug.h"
#include "zv_rtos.h"

namespace blv_power_internal {

struct PowerState {
    std::atomic<bool> init_started;
    bool locks_made;
    TX_SEMAPHORE locks[BLV_POWER_DEBUG_LOCKS];
    bool user_held[BLV_POWER_DEBUG_LOCKS];
    int (*switches[BLV_POWER_DEBUG_SWITCHES])(int on);   // none yet: their owners fill them
    int suspend[BLV_POWER_DEBUG_SUSPEND_FLAGS];

    blv_shutdown_cb callbacks[BLV_SHUTDOWN_SLOTS];
    std::atomic<uint32_t> pending;   // acknowledgements still owed, bit N for slot N
    std::atomic<bool> checker_started;
    std::atomic<bool> acks_ready;    // the acknowledgement group exists
    TX_EVENT_FLAGS_GROUP acks;       // "blv_shutdown event flags"
    std::atomic<bool> done;          // the checker ran to its end

    // The shutdown-ready flag the system monitor raises.
    bool ready_made;
    TX_EVENT_FLAGS_GROUP ready;      // "blv_shutdown ready flag", bit 1
    std::atomic<bool> notified;
    bool keep_power;                 // tests: a notification powers nothing off
};
extern PowerState g_power;

}  // namespace blv_power_internal
