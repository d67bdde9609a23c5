// The file system's OS layer: checked forwards to the kernel services.
#include "fs_osal.h"

#include "err.h"

namespace {

// Checks pointers, signal masks and sizes before passing calls on to the kernel and timer
// services, and stops with a fatal error on a null or zero argument. Waiting with a time limit
// combines two of the objects: a timer sets bits in a signal, and the waiter sleeps on that
// signal. Failures to create a thread or a storage key are fatal as well, so callers have no error
// code to handle.
constexpr const char *kFile = "fs_osal_zvrt";

void check(const void *p) {
    if (p == nullptr) ERR_FATAL_IN(kFile, 0, 0, 0);
}
void check_value(uint32_t v) {
    if (v == 0) ERR_FATAL_IN(kFile, 0, 0, 0);
}

}  // namespace

extern "C" {

void fs_osal_mutex_init(fs_os_mutex *m) {
    check(m);
    zvrt_pimutex_init(m);
}

void fs_osal_mutex_lock(fs_os_mutex *m) {
    check(m);
    zvrt_mutex_lock(m);
}

void fs_osal_mutex_unlock(fs_os_mutex *m) {
    check(m);
    zvrt_mutex_unlock(m);
}

void fs_osal_signal_init(fs_os_signal *s) {
    check(s);
    zvrt_signal_init_default(s);
}

void fs_osal_signal_destroy(fs_os_signal *s) {
    check(s);
    zvrt_signal_destroy(s);
}

// The thread argument is unused, since the bits belong to the signal object; callers may pass
// null.
void fs_osal_signal_clear(fs_os_thread, fs_os_signal *s, uint32_t bits) {
    check(s);
    check_value(bits);
    zvrt_signal_clear(s, bits);
}

int fs_osal_signal_set(fs_os_thread, fs_os_signal *s, uint32_t bits) {
    check(s);
    check_value(bits);
    return zvrt_signal_set(s, bits);
}

uint32_t fs_osal_signal_wait(fs_os_signal *s, uint32_t mask) {
    check(s);
    check_value(mask);
    return zvrt_signal_wait(s, mask, ZVRT_SIGNAL_ATTR_WAIT_ANY);
}

void fs_osal_timer_def(fs_os_timer *timer, fs_os_thread, fs_os_signal *s, uint32_t bits) {
    check(timer);
    timer_def(timer, nullptr, TIMER_NATIVE_OS_SIGNAL_TYPE, s, bits);
}

void fs_osal_timer_set(fs_os_timer *timer, uint32_t ms) {
    check(timer);
    timer_set(timer, ms, 0, T_MSEC);
}

void fs_osal_timer_undef(fs_os_timer *timer) {
    check(timer);
    // The timer is stopped before its definition is removed.
    timer_clr(timer, T_MSEC);
    timer_undef(timer);
}

// The wait has no limit of its own. It ends on expiry only if the timer was defined on this signal
// with a bit in the mask. If another bit ends it first, the timer is not stopped here.
uint32_t fs_osal_wait_timed(fs_os_signal *s, uint32_t mask, fs_os_timer *timer, uint32_t ms) {
    fs_osal_timer_set(timer, ms);
    return fs_osal_signal_wait(s, mask);
}

fs_os_thread fs_osal_thread_self(void) { return zvrt_thread_get_id(); }

int32_t fs_osal_thread_name(char *buf, uint32_t len) {
    check(buf);
    check_value(len);
    return zvrt_thread_get_name(buf, uint8_t(len % 256u));
}

void fs_osal_thread_create(fs_os_thread *thread, uint32_t stack_size, uint16_t priority,
                           zvrt_thread_entry entry, void *arg, const char *name) {
    check(thread);
    // The cast lets the shared null check take a function pointer.
    check(reinterpret_cast<const void *>(entry));
    check(name);
    check_value(stack_size);
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_stack_size(&attr, stack_size);
    zvrt_thread_attr_set_priority(&attr, priority);
    const zvrt_result rc = zvrt_thread_create(thread, &attr, entry, arg);
    if (rc != ZVRT_EOK) ERR_FATAL_IN(kFile, uint32_t(rc), 0, 0);
}

int fs_osal_errno_key_create(void) {
    int key = -1;
    const zvrt_result rc = zvrt_tls_create_key(&key, nullptr);
    if (rc != ZVRT_EOK) ERR_FATAL_IN(kFile, uint32_t(rc), 0, 0);
    return key;
}

}  // extern "C"
