// Fuzz targets whose inputs may end in the firmware's fatal-error path, run
// on the kernel thread of fuzz_kernel_thread.h: the fatal path's pre-reset
// sequence (err_fatal_path.h) returns to the harness instead of resetting
// the chip, so the input ends and the session goes on.
//
// A fatal error raised from one of the source files the target names is an
// outcome its inputs may have (a refusal the firmware defines). One from any
// other file, or on any thread but the harness's, is a crash.
//
// What the fatal path leaves behind on the thread is undone: interrupts are
// masked or not as before the input, every mutex the thread holds is
// released and its priority is restored. The component's own state is the target's to let go
// (its testing fixture's release).
#pragma once

#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "err.h"
#include "err_fatal_path.h"
#include "zv_rtos.h"

namespace fuzz_fatal {

struct State {
    jmp_buf back;
    TX_THREAD *thread = nullptr;   // the harness's, while a body runs
    const char *files[16] = {};    // null-terminated
    bool verbose = false;
};

inline State &state() {
    static State s;
    return s;
}

namespace detail {

inline void enter(uint32_t, const err_fatal_desc *, uint32_t, uint32_t, uint32_t) {}
inline void text(const char *) {}
inline uint64_t time() { return 0; }

inline bool expected(const char *file) {
    for (const char *const *f = state().files; *f != nullptr; ++f)
        if (strcmp(*f, file) == 0) return true;
    return false;
}

// The record holds the failure: back to the harness, or a crash.
inline void pre_reset() {
    State &s = state();
    const err_fatal_record *r = err_fatal_record_get();
    if (s.verbose) fprintf(stderr, "fuzz: fatal error %s:%u (%u %u %u)\n", r->file, r->line, r->value[0],
                           r->value[1], r->value[2]);
    if (s.thread == nullptr || tx_thread_identify() != s.thread) {
        fprintf(stderr, "fuzz: fatal error %s:%u outside the harness's thread\n", r->file, r->line);
        __builtin_trap();
    }
    if (!expected(r->file)) {
        fprintf(stderr, "fuzz: fatal error %s:%u, which no input of this target may cause\n", r->file, r->line);
        __builtin_trap();
    }
    longjmp(s.back, 1);
}

inline const err_fatal_path kPath = {enter, text, time, pre_reset};

// The thread as it was before the body: interrupts (a fatal error may come
// inside an interrupt lock), mutexes, priority.
inline void recover(TX_THREAD *self, uint32_t posture, uint32_t priority) {
    tx_interrupt_control(posture);
    while (TX_MUTEX *m = self->owned_mutexes) {
        while (m->owner == self)
            if (tx_mutex_put(m) != TX_SUCCESS) __builtin_trap();
    }
    uint32_t old = 0;
    tx_thread_priority_change(self, priority, &old);
}

}  // namespace detail

// From the kernel thread's set-up: the source files whose fatal errors are
// outcomes of the target's inputs. FUZZ_VERBOSE=1 prints each fatal error.
inline void install(std::initializer_list<const char *> files) {
    State &s = state();
    size_t n = 0;
    for (const char *f : files)
        if (n + 1 < sizeof s.files / sizeof s.files[0]) s.files[n++] = f;
    s.files[n] = nullptr;
    const char *v = getenv("FUZZ_VERBOSE");
    s.verbose = v != nullptr && strcmp(v, "1") == 0;
    err_fatal_path_install(&detail::kPath);
}

// Runs body() on the calling kernel thread: false when it returned, true
// when it ended in an expected fatal error.
template <typename F>
bool run(F &&body) {
    State &s = state();
    TX_THREAD *const self = tx_thread_identify();
    const uint32_t priority = self->base_priority;
    const uint32_t posture = tx_interrupt_control(TX_INT_DISABLE);
    tx_interrupt_control(posture);
    s.thread = self;
    if (setjmp(s.back) == 0) {
        body();
        s.thread = nullptr;
        return false;
    }
    s.thread = nullptr;
    detail::recover(self, posture, priority);
    return true;
}

}  // namespace fuzz_fatal
