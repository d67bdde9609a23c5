// Runs a test body on a kernel thread of a fresh virtual-time kernel.
#pragma once

#include <cstdint>

#include "zvrt_test_util.h"
#include "zvrt.h"

namespace osal_test {

constexpr uint32_t kBodyPriority = 10;

// Brings the OS layer up as the application-define step would, runs f, gives
// the threads it started a tick to finish, then reaps them as "Idle" would.
template <typename F>
void in_kernel(F f, uint32_t priority = kBodyPriority) {
    zvrt_test::in_os_kernel(
        [&] {
            f();
            zvrt_thread_sleep_ticks(1);
            zvrt_thread_reap();
        },
        priority);
}

using zvrt_test::spawn;

// Kernel ticks since the call of a stopwatch's constructor.
class Ticks {
public:
    Ticks() : start_(tx_time_get()) {}
    uint32_t elapsed() const { return tx_time_get() - start_; }

private:
    uint32_t start_;
};

}  // namespace osal_test
