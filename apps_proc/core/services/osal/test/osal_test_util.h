// Runs a test body on a kernel thread of a fresh virtual-time kernel.
#pragma once

#include <cstdint>

#include "zv_kernel_test.h"
#include "zvrt.h"

namespace osal_test {

constexpr uint32_t kBodyPriority = 10;

// Brings the OS layer up as the application-define step would, runs f, gives
// the threads it started a tick to finish, then reaps them as "Idle" would.
template <typename F>
void in_kernel(F f, uint32_t priority = kBodyPriority) {
    zv_test::run_in_kernel(
        [&] {
            zvrt_thread_lists_init();
            zvrt_tls_init();
            f();
            zvrt_thread_sleep_ticks(1);
            zvrt_thread_reap();
        },
        priority);
}

// Creates a thread running a captureless callable with a context pointer.
inline zvrt_thread spawn(const char *name, uint16_t priority, zvrt_thread_entry entry,
                         void *arg) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, priority);
    zvrt_thread_attr_set_stack_size(&attr, 4096);
    zvrt_thread t = nullptr;
    if (zvrt_thread_create(&t, &attr, entry, arg) != 0) return nullptr;
    return t;
}

// Kernel ticks since the call of a stopwatch's constructor.
class Ticks {
public:
    Ticks() : start_(tx_time_get()) {}
    uint32_t elapsed() const { return tx_time_get() - start_; }

private:
    uint32_t start_;
};

}  // namespace osal_test
