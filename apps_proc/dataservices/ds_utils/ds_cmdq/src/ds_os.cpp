// The data services' wrappers of the OS layer.
#include "ds_os.h"

#include "msg.h"

// Wraps the mutex, signal and thread-attribute calls of the OS layer so that callers get 0 or -1
// while the log gets the numeric code and its text from result_text. The signal and mutex wrappers
// keep no state of their own; the objects belong to the caller. timed_wait is built on
// mutex_unlock and mutex_lock, so it must be entered with the mutex held, and a failure of either
// step is logged by them.
MSG_SSID_REGISTER(MSG_SSID_DS);

namespace {

constexpr uint32_t kTimedWaitBit = 0x1u;
constexpr uint64_t kXoPerMs = 19200u;

}  // namespace

namespace ds_os {

// Covers both the ZVRT_ and the TX_ results in one switch. An unlisted code falls to the default,
// so the text is never null and can go straight into a %s.
const char *result_text(int code) {
    switch (code) {
    case ZVRT_EOK: return "success";
    case ZVRT_EFAILED: return "failed";
    case ZVRT_ENOMEM: return "no memory";
    case ZVRT_EINVALID: return "invalid argument";
    case ZVRT_ETIMEDOUT: return "timed out";
    case ZVRT_EKERNEL: return "kernel refused";
    case TX_DELETED: return "object deleted";
    case TX_GROUP_ERROR: return "bad signal object";
    case TX_NO_EVENTS: return "no events";
    case TX_CALLER_ERROR: return "not allowed from this caller";
    case TX_WAIT_ABORTED: return "wait aborted";
    case TX_MUTEX_ERROR: return "bad mutex";
    case TX_NOT_AVAILABLE: return "not available";
    case TX_NOT_OWNED: return "not owned";
    default: return "kernel error";
    }
}

void thread_attr(zvrt_thread_attr *attr, const char *name, uint16_t priority,
                 uint32_t stack_size) {
    zvrt_thread_attr_init(attr);
    zvrt_thread_attr_set_name(attr, name);
    zvrt_thread_attr_set_priority(attr, priority);
    zvrt_thread_attr_set_stack_size(attr, stack_size);
}

int mutex_init(zvrt_mutex *m) {
    const int rc = zvrt_mutex_init(m);
    if (rc == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_mutex_init failed: (%d)%s", rc, result_text(rc));
    return -1;
}

int mutex_lock(zvrt_mutex *m) {
    const int rc = zvrt_mutex_lock(m);
    if (rc == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_mutex_lock failed: (%d)%s", rc, result_text(rc));
    return -1;
}

int mutex_unlock(zvrt_mutex *m) {
    const int rc = zvrt_mutex_unlock(m);
    if (rc == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_mutex_unlock failed: (%d)%s", rc, result_text(rc));
    return -1;
}

int mutex_destroy(zvrt_mutex *m) {
    zvrt_mutex_destroy(m);
    return 0;
}

zvrt_thread thread_self() { return zvrt_thread_get_id(); }

int signal_init(zvrt_signal *s) {
    const int rc = zvrt_signal_init_default(s);
    if (rc == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_cond_init failed: (%d)%s", rc, result_text(rc));
    return -1;
}

int signal_destroy(zvrt_signal *s) {
    zvrt_signal_destroy(s);
    return 0;
}

int signal_set(zvrt_signal *s, uint32_t bits) {
    const int rc = zvrt_signal_set(s, bits);
    if (rc == 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_cond_signal failed: (%d)%s", rc, result_text(rc));
    return -1;
}

int signal_clear(zvrt_signal *s, uint32_t bits) { return zvrt_signal_clear(s, bits) == 0 ? 0 : -1; }

int signal_wait(zvrt_signal *s, uint32_t mask) {
    // Success is tested the other way round from the wrappers above: nonzero means the wait was
    // met. A zero carries no reason, so ZVRT_EFAILED stands in for it in the log.
    if (zvrt_signal_wait(s, mask, ZVRT_SIGNAL_ATTR_WAIT_ALL) != 0) return 0;
    MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_cond_wait failed: (%d)%s", ZVRT_EFAILED,
                    result_text(ZVRT_EFAILED));
    return -1;
}

int timed_wait(zvrt_signal *s, zvrt_mutex *m, uint32_t ms) {
    // Widened before multiplying: 30 ms gives 576000 ticks, and a 32-bit product would wrap from
    // 223697 ms on.
    const xo_ticks counts = uint64_t(ms) * kXoPerMs;
    // The mutex has to be free during the wait, or a thread that needs it before setting the bit
    // could never get there.
    if (mutex_unlock(m) != 0) return -1;
    uint32_t bits = 0;
    const zvrt_result rc =
        zvrt_signal_wait_timed(s, kTimedWaitBit, ZVRT_SIGNAL_ATTR_WAIT_ALL, &bits, counts);
    // Retaken before the wait's result is looked at, so a time-out also returns with the mutex
    // held. If this fails the answer is -1 and the wait's own result is dropped.
    if (mutex_lock(m) != 0) return -1;
    // A time-out is an ordinary outcome here, returned without a log entry.
    if (rc != 0 && rc != ZVRT_ETIMEDOUT)
        MSG_LOG_SPRINTF(MSG_LVL_ERROR, "pthread_cond_wait failed: (%d)%s", rc, result_text(rc));
    return rc;
}

}  // namespace ds_os
