// Thin wrappers through which the list's users and the command queue reach
// the OS layer. Each answers 0 or -1 unless it says otherwise and logs a
// failure with the OS layer's code and its meaning.
#pragma once

#include <stdint.h>

#include "zvrt.h"

namespace ds_os {

void thread_attr(zvrt_thread_attr *attr, const char *name, uint16_t priority,
                 uint32_t stack_size);
int mutex_init(zvrt_mutex *m);
int mutex_lock(zvrt_mutex *m);
int mutex_unlock(zvrt_mutex *m);
int mutex_destroy(zvrt_mutex *m);
zvrt_thread thread_self();
int signal_init(zvrt_signal *s);
int signal_destroy(zvrt_signal *s);
int signal_set(zvrt_signal *s, uint32_t bits);
int signal_clear(zvrt_signal *s, uint32_t bits);
// Waits for every bit of the mask, without a time-out.
int signal_wait(zvrt_signal *s, uint32_t mask);
// Leaves the mutex, waits up to ms milliseconds for bit 0x1 and takes the
// mutex again: 0, or the OS layer's time-out code (-5) or error.
int timed_wait(zvrt_signal *s, zvrt_mutex *m, uint32_t ms);

// What an OS-layer or kernel result means, for the logs.
const char *result_text(int code);

}  // namespace ds_os
