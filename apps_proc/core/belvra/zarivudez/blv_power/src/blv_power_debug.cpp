// The power-debug locks, switches and deep-sleep suspend flags.
#include <atomic>

#include "blv_power_debug.h"
#include "blv_power_state.h"
#include "blv_print.h"

namespace blv_power_internal {
// The one instance behind the locks, the shutdown checker and the ready flag. Static storage
// starts it zeroed, so before init no lock counts as made and no service is registered.
PowerState g_power;
}  // namespace blv_power_internal

namespace {

using blv_power_internal::g_power;

// Indexed by the BLV_POWER_DEBUG_LOCK_ numbers, so the order must follow them.
const char *const kLockNames[BLV_POWER_DEBUG_LOCKS] = {"timer", "deepsleep"};
const char *const kSwitchNames[BLV_POWER_DEBUG_SWITCHES] = {"i2c", "uart2"};
// Not the same numbering as the switches: "uart2" is switch 1 but suspend flag 2.
const char *const kSuspendNames[BLV_POWER_DEBUG_SUSPEND_FLAGS] = {"i2c", "uart", "uart2"};

// Guards the calls that touch a semaphore: with a lock number out of range, or before init has
// made the semaphores, they return 1 without reaching the kernel.
bool lock_ok(uint32_t lock) { return lock < BLV_POWER_DEBUG_LOCKS && g_power.locks_made; }

}  // namespace

extern "C" {

void blv_power_debug_init(void) {
    // The exchange lets one caller through; a repeated init would otherwise create semaphores that
    // are already in use.
    if (g_power.init_started.exchange(true)) return;
    // A count of 1 makes each semaphore a gate that starts open and admits one holder at a time.
    for (uint32_t i = 0; i < BLV_POWER_DEBUG_LOCKS; ++i)
        if (tx_semaphore_create(&g_power.locks[i], kLockNames[i], 1) != TX_SUCCESS)
            blv_printf("[%s] Error, create sema[%s]\n\r", "blv_power_debug_init", kLockNames[i]);
    for (int &f : g_power.suspend) f = 1;
    // Raised last, so that lock_ok refuses callers until the create calls have been made.
    g_power.locks_made = true;
}

int blv_power_debug_lock(uint32_t lock) {
    if (!lock_ok(lock)) return 1;
    // Waits without limit: while a tester holds the gate through blv_power_debug_userlock, the
    // activity that asks here stands still until the gate is given back.
    const uint32_t rc = tx_semaphore_get(&g_power.locks[lock], TX_WAIT_FOREVER);
    if (rc == TX_SUCCESS) return 0;
    blv_printf("Error: [%s]: Lock[%s]: sema_get = %u\n\r", "blv_power_debug_lock", kLockNames[lock], unsigned(rc));
    return 1;
}

// A semaphore has no owner, so nothing here checks that the caller holds the gate; each call must
// pair with a successful blv_power_debug_lock.
int blv_power_debug_unlock(uint32_t lock) {
    if (!lock_ok(lock)) return 1;
    const uint32_t rc = tx_semaphore_put(&g_power.locks[lock]);
    if (rc == TX_SUCCESS) return 0;
    blv_printf("Error: [%s]: Lock[%s]: sema_put = %u\n\r", "blv_power_debug_unlock", kLockNames[lock], unsigned(rc));
    return 1;
}

int blv_power_debug_userlock(uint32_t lock) {
    if (!lock_ok(lock)) return 1;
    // Without this test the user would wait the full timeout for a gate only the user can open.
    if (g_power.user_held[lock]) {
        blv_printf("Error: [%s] Already locked by user\n\r", kLockNames[lock]);
        return 1;
    }
    // Bounded, unlike blv_power_debug_lock, so a service that keeps the gate cannot hang the
    // console: 1000 ticks are 10 s.
    const uint32_t rc = tx_semaphore_get(&g_power.locks[lock], 1000);
    if (rc == TX_SUCCESS) {
        g_power.user_held[lock] = true;
        return 0;
    }
    if (rc == TX_NO_INSTANCE)
        blv_printf("Error: [%s] Failed to lock - Timeout\n\r", kLockNames[lock]);
    else
        blv_printf("Error: [%s]: Lock[%s]: sema_get = %u\n\r", "blv_power_debug_userlock", kLockNames[lock],
                   unsigned(rc));
    return 1;
}

int blv_power_debug_userunlock(uint32_t lock) {
    // Only what the user holds is given back: a second unlock would raise
    // the gate's count past one and let two activities through.
    if (!lock_ok(lock) || !g_power.user_held[lock]) return 1;
    // Cleared before the put: in the other order, a userlock coming in between would be refused as
    // already held although the gate was free.
    g_power.user_held[lock] = false;
    return blv_power_debug_unlock(lock);
}

int blv_power_debug_is_userlocked(uint32_t lock) {
    return lock < BLV_POWER_DEBUG_LOCKS && g_power.user_held[lock] ? 1 : 0;
}

const char *blv_power_debug_lock_name(uint32_t lock) { return lock < BLV_POWER_DEBUG_LOCKS ? kLockNames[lock] : ""; }

int blv_power_debug_switch(uint32_t sw, int on) {
    // The range is tested first, so the table is not read past its end; a null entry means no
    // owner has supplied a function.
    if (sw >= BLV_POWER_DEBUG_SWITCHES || g_power.switches[sw] == nullptr) {
        blv_printf("Error[%s]: No switch function[%u]\n\r", "blv_power_debug_switch", unsigned(sw));
        return -1;
    }
    return g_power.switches[sw](on);
}

const char *blv_power_debug_switch_name(uint32_t sw) { return sw < BLV_POWER_DEBUG_SWITCHES ? kSwitchNames[sw] : ""; }

int blv_power_debug_suspend_flag_get(uint32_t peripheral) {
    // An unknown peripheral reads as 0, the same as a cleared flag.
    return peripheral < BLV_POWER_DEBUG_SUSPEND_FLAGS ? g_power.suspend[peripheral] : 0;
}

void blv_power_debug_suspend_flag_set(uint32_t peripheral, int flag) {
    // Any non-zero value is stored as 1, so setting 5 reads back as 1; an unknown peripheral is
    // ignored.
    if (peripheral < BLV_POWER_DEBUG_SUSPEND_FLAGS) g_power.suspend[peripheral] = flag ? 1 : 0;
}

const char *blv_power_debug_suspend_flag_name(uint32_t peripheral) {
    return peripheral < BLV_POWER_DEBUG_SUSPEND_FLAGS ? kSuspendNames[peripheral] : "";
}

}  // extern "C"
