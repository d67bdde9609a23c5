// The "coap" task on a test chip: started on a thread of its own with
// fresh state (coap_task_forget), and stopped, waiting in virtual time
// until its loop has ended.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "coap_session.h"
#include "zvrt.h"

namespace coap_test {

inline std::atomic<bool> g_task_ended{false};

inline void start_task() {
    coap_task_forget();
    coap_init();
    g_task_ended = false;
    zvrt_thread task = nullptr;
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, "coap");
    zvrt_thread_attr_set_priority(&attr, 50);
    zvrt_thread_attr_set_stack_size(&attr, 8096);
    ASSERT_EQ(zvrt_thread_create(
                  &task, &attr,
                  [](void *) {
                      coap_task_loop();
                      g_task_ended = true;
                  },
                  nullptr),
              0);
}

// wait(ms) lets the task run (a sleep in virtual time, or a pump).
inline void stop_task(const std::function<void(uint32_t)> &wait) {
    coap_task_stop();
    for (int i = 0; i < 100 && !g_task_ended; ++i) wait(100);
    EXPECT_TRUE(g_task_ended);
}

}  // namespace coap_test
