/*
 * The POSIX-like layer of the location services over the OS layer: mutexes,
 * condition variables and one kind of thread. Every location thread is made
 * here, so every one has the OS name "location", the priority of the
 * start-up record "location" (121 when there is none) and a 20480-byte
 * stack.
 *
 * The names keep their POSIX spelling but live in a namespace of their own,
 * with C++ linkage: as global C symbols they would replace the host's own
 * thread library in a host build.
 *
 * Unless a comment says otherwise each call ignores the OS result and
 * returns 0.
 */
#pragma once

#include <stdint.h>

#include "zvrt.h"

namespace loc_pthread {

typedef zvrt_mutex pthread_mutex_t;
typedef zvrt_cond pthread_cond_t;
typedef zvrt_thread pthread_t;
typedef void pthread_mutexattr_t;   // attributes are ignored
typedef void pthread_condattr_t;
typedef zvrt_thread_attr pthread_attr_t;

constexpr uint32_t kLocThreadStackSize = 20480;
constexpr uint16_t kLocThreadDefaultPriority = 121;
constexpr const char *kLocThreadName = "location";

int pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int pthread_mutex_lock(pthread_mutex_t *mutex);
int pthread_mutex_unlock(pthread_mutex_t *mutex);
int pthread_mutex_destroy(pthread_mutex_t *mutex);

// The record is zeroed before the OS layer sets it up.
int pthread_cond_init(pthread_cond_t *cond, const pthread_condattr_t *attr);
int pthread_cond_signal(pthread_cond_t *cond);
int pthread_cond_broadcast(pthread_cond_t *cond);
int pthread_cond_wait(pthread_cond_t *cond, pthread_mutex_t *mutex);
// Waits whole seconds. Always 0: a caller learns of a time-out only from
// its own state. The mutex is held again on return in every case.
int pthread_cond_timedwait(pthread_cond_t *cond, pthread_mutex_t *mutex, uint32_t seconds);
int pthread_cond_destroy(pthread_cond_t *cond);

// Without attributes: "location", loc_thread_priority(), 20480 bytes.
// Returns the OS result.
int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*entry)(void *),
                   void *arg);
int pthread_detach(pthread_t thread);
// Waits for the thread to end; -12 when it is not live (or is the caller).
int pthread_join(pthread_t thread);
// Ends the thread if it is still live; the OS result (the handle or null).
zvrt_thread pthread_release(pthread_t thread);

uint16_t loc_thread_priority();

}  // namespace loc_pthread
