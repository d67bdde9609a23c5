/*
 * Scope guards over the OS layer's interrupt lock and mutexes, for C++
 * callers. C callers pair the calls in zvrt.h by hand.
 */
#pragma once

#include "zvrt.h"

#ifdef __cplusplus

namespace zvrt {

// Masks interrupts for the life of the guard; nests, since each guard puts
// back the posture it found.
class IntLock {
public:
    IntLock() : saved_(zvrt_intlock_save()) {}
    ~IntLock() { zvrt_intlock_restore(saved_); }
    IntLock(const IntLock &) = delete;
    IntLock &operator=(const IntLock &) = delete;

private:
    uint32_t saved_;
};

// Holds a mutex for the life of the guard. The lock waits for ever and the
// misuses are fatal inside zvrt_mutex_lock, so the guard keeps no result.
class MutexGuard {
public:
    explicit MutexGuard(zvrt_mutex *m) : m_(m) { zvrt_mutex_lock(m_); }
    ~MutexGuard() { zvrt_mutex_unlock(m_); }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

private:
    zvrt_mutex *m_;
};

// A mutex made by its first user, for state whose calls may come before any
// start-up of its component. Zero-initialised, as part of the state.
struct LazyMutex {
    bool ready;
    zvrt_mutex mutex;

    zvrt_mutex *get() {
        if (!ready) {
            // One CPU: with interrupts masked nothing runs between the test
            // and the creation.
            IntLock lock;
            if (!ready) {
                zvrt_mutex_init(&mutex);
                ready = true;
            }
        }
        return &mutex;
    }
};

}  // namespace zvrt

#endif
