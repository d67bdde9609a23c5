/*
 * Puts the shared power state back to its unstarted values, so a test's next kernel can create the
 * semaphores and event groups anew. The kernel objects' records are zeroed, not deleted through
 * the kernel, and the file system lock is untouched.
 */
#include "blv_power_debug_testing.h"

#include <cstring>

#include "blv_power_state.h"

void blv_power_debug_testing_forget() {
    using blv_power_internal::g_power;
    // Lowered so that the next blv_power_debug_init does its work again instead of returning at
    // once.
    g_power.init_started = false;
    g_power.locks_made = false;
    std::memset(static_cast<void *>(g_power.locks), 0, sizeof g_power.locks);
    std::memset(g_power.user_held, 0, sizeof g_power.user_held);
    std::memset(g_power.callbacks, 0, sizeof g_power.callbacks);
    g_power.pending = 0;
    g_power.checker_started = false;
    g_power.acks_ready = false;
    std::memset(static_cast<void *>(&g_power.acks), 0, sizeof g_power.acks);
    g_power.done = false;
    g_power.ready_made = false;
    std::memset(static_cast<void *>(&g_power.ready), 0, sizeof g_power.ready);
    g_power.notified = false;
    // Notifications power off again after this, so a test must ask for keep_power after
    // forgetting, not before.
    g_power.keep_power = false;
}

void blv_power_testing_keep_power(bool keep) { blv_power_internal::g_power.keep_power = keep; }
