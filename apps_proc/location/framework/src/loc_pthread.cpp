// The POSIX-shaped mutexes, condition variables and threads of the location
// services, each a thin call into the OS layer.
#include "loc_pthread.h"

#include <cstring>
#include <new>

#include "memheap.h"
#include "rcinit.h"
#include "zvrt_timer.h"

namespace loc_pthread {

namespace {

constexpr uint32_t kUnitSeconds = 3;   // of the system timer's conversion

// What the trampoline needs: the entry of the POSIX shape and its argument.
struct Start {
    void *(*entry)(void *);
    void *arg;
};

void trampoline(void *p) {
    Start start = *static_cast<Start *>(p);
    sys_free(p);
    start.entry(start.arg);
}

}  // namespace

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *) {
    zvrt_mutex_init(mutex);
    return 0;
}
int pthread_mutex_lock(pthread_mutex_t *mutex) {
    zvrt_mutex_lock(mutex);
    return 0;
}
int pthread_mutex_unlock(pthread_mutex_t *mutex) {
    zvrt_mutex_unlock(mutex);
    return 0;
}
int pthread_mutex_destroy(pthread_mutex_t *mutex) {
    zvrt_mutex_destroy(mutex);
    return 0;
}

int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *) {
    std::memset(cond, 0, sizeof *cond);
    zvrt_cond_init(cond);
    return 0;
}
int pthread_cond_signal(pthread_cond_t *cond) {
    zvrt_cond_signal(cond);
    return 0;
}
int pthread_cond_broadcast(pthread_cond_t *cond) {
    zvrt_cond_broadcast(cond);
    return 0;
}
int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex) {
    if (zvrt_cond_wait(cond, mutex) != ZVRT_EOK) zvrt_mutex_lock(mutex);
    return 0;
}
int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t seconds) {
    const xo_ticks ticks = zvrt_timer_convert_time_to_ticks(seconds, kUnitSeconds);
    // The OS layer leaves the mutex unlocked after a time-out; callers expect
    // it held, as after any wait.
    if (zvrt_cond_wait_timed(cond, mutex, ticks) != ZVRT_EOK) zvrt_mutex_lock(mutex);
    return 0;
}
int pthread_cond_destroy(pthread_cond_t *cond) {
    zvrt_cond_destroy(cond);
    return 0;
}

uint16_t loc_thread_priority() {
    const int32_t prio = rcinit_lookup_prio(kLocThreadName);
    return prio > 0 ? static_cast<uint16_t>(prio) : kLocThreadDefaultPriority;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                   void *arg) {
    // One static record, set up again on every call.
    static zvrt_thread_attr location_attr;
    zvrt_thread_attr *use = const_cast<zvrt_thread_attr *>(attr);
    if (use == nullptr) {
        zvrt_thread_attr_init(&location_attr);
        zvrt_thread_attr_set_name(&location_attr, kLocThreadName);
        zvrt_thread_attr_set_priority(&location_attr, loc_thread_priority());
        zvrt_thread_attr_set_stack_size(&location_attr, kLocThreadStackSize);
        use = &location_attr;
    }
    auto *start = static_cast<Start *>(sys_malloc(sizeof(Start)));
    if (start == nullptr) return ZVRT_ENOMEM;
    *start = {entry, arg};
    const zvrt_result rc = zvrt_thread_create(thread, use, trampoline, start);
    if (rc != ZVRT_EOK) sys_free(start);
    return rc;
}

int pthread_detach(pthread_t) { return 0; }

int pthread_join(pthread_t thread) {
    // Joining oneself would wait for ever.
    if (thread == zvrt_thread_get_id()) return ZVRT_ENOTFOUND;
    return zvrt_thread_join(thread, nullptr);
}

zvrt_thread pthread_release(pthread_t thread) { return zvrt_thread_remove(thread); }

}  // namespace loc_pthread
