// The application file interface's lock and suspend switch.
#include "zvapi_fs_lock.h"

#include "zv_rtos.h"
#include "zvrt.h"

namespace {

struct State {
    TX_MUTEX lock;
    volatile uint32_t suspended;   // bit 0; changed only atomically
};
State g;

constexpr uint32_t kSuspended = 1;

}  // namespace

extern "C" {

// Start-up: nothing is suspended and the lock is made afresh.
void zvapi_FS_lock_init(void) {
    g = State{};
    tx_mutex_create(&g.lock, "zvapi_FS_lock", TX_INHERIT);
}

uint32_t zvapi_FS_enter(void) {
    if (g.suspended & kSuspended) return 1;
    if (tx_mutex_get(&g.lock, TX_WAIT_FOREVER) != TX_SUCCESS) return 1;
    // Suspended while this call waited behind the one under way.
    if (g.suspended & kSuspended) {
        tx_mutex_put(&g.lock);
        return 1;
    }
    return 0;
}

void zvapi_FS_leave(void) { tx_mutex_put(&g.lock); }

uint32_t zvapi_FS_suspend(void) {
    if (os_atomic_or(&g.suspended, kSuspended) & kSuspended) return 0;
    return tx_mutex_get(&g.lock, TX_WAIT_FOREVER);
}

uint32_t zvapi_FS_resume(void) {
    if ((os_atomic_and(&g.suspended, ~kSuspended) & kSuspended) == 0) return 0;
    return tx_mutex_put(&g.lock);
}

uint32_t zvapi_FS_is_suspended(void) { return g.suspended & kSuspended; }

}  // extern "C"
