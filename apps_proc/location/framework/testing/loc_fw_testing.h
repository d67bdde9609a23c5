// Test support of the location framework: a body run on a thread of the OS
// layer with the timer services up, as the framework's callers run.
#pragma once

#include <atomic>
#include <functional>

#include "loc_msg_task.h"
#include "loc_timer.h"
#include "timer_test_util.h"
#include "zv_kernel_test.h"
#include "zvrt_test_util.h"

namespace loc_fw_testing {

inline void sleep_ms(uint32_t ms) { timer_sleep(ms, T_MSEC, 1); }

// The body runs on a thread of the OS layer (a join wakes only those); the
// timer task ends with it.
template <typename F>
void with_timers_on_thread(F body) {
    timer_test::with_timers([&] {
        struct Run {
            F *body;
            zvrt_signal done;
        } run{&body, {}};
        zvrt_signal_init_default(&run.done);
        zvrt_test::spawn("test-body", zv_test::kBodyPriority, [](void *p) {
            auto *r = static_cast<Run *>(p);
            (*r->body)();
            loc_timer_testing_end();
            zvrt_signal_set(&r->done, 1);
        }, &run);
        zvrt_signal_wait(&run.done, 1, ZVRT_SIGNAL_ATTR_WAIT_ANY);
        zvrt_signal_destroy(&run.done);
    });
}

// Runs f on the task and returns once it has run (and with it everything
// posted to the task before); false when it did not run within a generous
// bound.
inline bool run_on(const MsgTask *task, std::function<void()> f = [] {}) {
    struct Marker : LocMsg {
        Marker(std::function<void()> f, std::atomic<bool> *done) : f(std::move(f)), done(done) {}
        void proc() const override {
            f();
            *done = true;
        }
        std::function<void()> f;
        std::atomic<bool> *done;
    };
    std::atomic<bool> done{false};
    task->sendMsg(new Marker(std::move(f), &done));
    for (int i = 0; i < 10000 && !done; i++) sleep_ms(1);
    return done;
}

}  // namespace loc_fw_testing
