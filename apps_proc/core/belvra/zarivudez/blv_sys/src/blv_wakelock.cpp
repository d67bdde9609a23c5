// Wakelocks: a non-deferrable timer that runs for the lock's duration again
// and again keeps the processor out of its deepest sleep while it is set.
#include "blv_print.h"
#include "blv_sys.h"
#include "memheap.h"
#include "timer.h"

namespace {

// A lock owns a heap-allocated timer and two flags: active means the timer is defined, armed that
// it was set. Starting defines the timer and may set it, configuring sets or clears it, and
// stopping undefines and frees it. Starting overwrites the structure without looking at it, so a
// lock still active must be stopped first.
timer_client *timer_of(blv_wakelock *lock) { return static_cast<timer_client *>(lock->timer); }

// The duration is both first expiry and reload: 1000 expires at 1000, 2000, 3000 ms and so on.
// Without the reload the lock would lapse after one expiry.
bool set(blv_wakelock *lock, uint64_t duration_ms) {
    return timer_set_64(timer_of(lock), duration_ms, duration_ms, T_MSEC) == TE_SUCCESS;
}

}  // namespace

extern "C" {

int blv_wakelock_start(blv_wakelock *lock, uint64_t duration_ms) {
    if (lock == nullptr) {
        blv_printf("%s:%d: error\r\n", "blv_wakelock_start", __LINE__);
        return -1;
    }
    *lock = blv_wakelock{};
    auto *t = static_cast<timer_client *>(sys_calloc(1, sizeof(timer_client)));
    if (t == nullptr || timer_def(t, &timer_non_deferrable_group, TIMER_NO_NOTIFY_TYPE, nullptr, 0) != TE_SUCCESS) {
        sys_free(t);
        blv_printf("%s:%d: fail to create timer\r\n", "blv_wakelock_start", __LINE__);
        return -1;
    }
    // Recorded before the timer is set: if setting fails, the lock is active but not armed, and
    // can still be configured or stopped.
    lock->timer = t;
    lock->active = 1;
    if (duration_ms != 0) {
        if (!set(lock, duration_ms)) {
            blv_printf("%s:%d: fail to set timer\r\n", "blv_wakelock_start", __LINE__);
            return -1;
        }
        lock->armed = 1;
    }
    return 0;
}

int blv_wakelock_config(blv_wakelock *lock, uint64_t duration_ms) {
    if (lock == nullptr || !lock->active) {
        blv_printf("%s:%d: fail\r\n", "blv_wakelock_config", __LINE__);
        return -1;
    }
    if (duration_ms != 0) {
        if (!set(lock, duration_ms)) {
            blv_printf("%s:%d: fail to set timer\r\n", "blv_wakelock_config", __LINE__);
            return -1;
        }
        lock->armed = 1;
        return 0;
    }
    if (lock->armed) {
        uint64_t left = 0;
        const timer_error_type r = timer_clr_status(timer_of(lock), T_MSEC, &left);
        // A timer that is no longer running counts as cleared.
        if (r != TE_SUCCESS && r != TE_TIMER_NOT_ACTIVE) {
            blv_printf("%s:%d: fail to stop timer\r\n", "blv_wakelock_config", __LINE__);
            return -1;
        }
        lock->armed = 0;
    }
    return 0;
}

int blv_wakelock_stop(blv_wakelock *lock) {
    if (lock == nullptr) {
        blv_printf("%s:%d: error\r\n", "blv_wakelock_stop", __LINE__);
        return -1;
    }
    if (!lock->active) return 0;
    const timer_error_type r = timer_undef(timer_of(lock));
    if (r != TE_SUCCESS && r != TE_TIMER_NOT_ACTIVE) {
        blv_printf("%s:%d: fail to delete timer: %d\r\n", "blv_wakelock_stop", __LINE__, int(r));
        return -1;
    }
    // Freed only once the timer is undefined, as the timer service may refer to it until then.
    // After a failure the lock is unchanged and stopping can be repeated.
    sys_free(lock->timer);
    *lock = blv_wakelock{};
    return 0;
}

}  // extern "C"
