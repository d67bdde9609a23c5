// Runs a test body on a kernel thread of a fresh virtual-time kernel, as the
// firmware's own code runs. Components wrap it with their own set-up.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>

#include "sim_kernel.h"

namespace zv_test {

inline constexpr uint32_t kBodyPriority = 10;

// Returns when f returns. f is called in place, not copied.
template <typename F>
void run_in_kernel(F &&f, uint32_t priority = kBodyPriority) {
    using Body = std::remove_reference_t<F>;
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *ctx) { (*static_cast<Body *>(ctx))(); },
        const_cast<void *>(static_cast<const void *>(std::addressof(f))), priority);
}

}  // namespace zv_test
