// Test support: the timer services and the task "dog" on a fresh chip,
// with the real watchdog model behind the registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>

#include "dog.h"
#include "dog_internal.h"
#include "err.h"
#include "hw_io.h"
#include "intc.h"
#include "rcevt.h"
#include "timer_test_util.h"

namespace dog_test {

using timer_test::kMs;
constexpr uint64_t kSec = 1000 * kMs;

inline uint64_t g_t0;   // when the dog started: its first kick

inline zvrt_thread start_thread(const char *name, uint16_t priority, zvrt_thread_entry entry,
                                void *arg) {
    zvrt_thread th = nullptr;
    zvrt_thread_attr a;
    zvrt_thread_attr_init(&a);
    zvrt_thread_attr_set_name(&a, name);
    zvrt_thread_attr_set_priority(&a, priority);
    zvrt_thread_attr_set_stack_size(&a, 4096);
    EXPECT_EQ(zvrt_thread_create(&th, &a, entry, arg), ZVRT_EOK);
    return th;
}

// The body runs once the dog is up; with start_up_done the event
// "initgroups" has come too.
template <typename F>
void with_dog(F body, bool start_up_done = true) {
    timer_test::with_timers([&] {
        rcnode_store_reset();  // names of an earlier test's kernel are gone
        dog_init();
        start_thread("dog", 10, [](void *) { dog_task(0); }, nullptr);
        g_t0 = sim_clock_now();
        tx_thread_sleep(1);  // the dog registers for the event first
        if (start_up_done) {
            rcevt_signal_by_name("initgroups");
            // Half a second away from the dog's once-a-second countdown.
            timer_sleep(500, T_MSEC, 1);
        }
        body();
        out_dword(DOG_HW_BASE + DOG_HW_ENABLE, 0);
        intc_unregister_isr(dog_impl::g.intc, DOG_HW_BARK_IRQ);
        dal_device_detach(dog_impl::g.intc);
    });
}

inline uint64_t ms_since(uint64_t t) { return (sim_clock_now() - t) / kMs; }

}  // namespace dog_test
