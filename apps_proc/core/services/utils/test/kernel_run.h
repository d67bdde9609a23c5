// Runs a test body on a kernel thread in virtual time.
#pragma once

#include <functional>

#include "sim_kernel.h"

inline void in_kernel(const std::function<void()> &body) {
    sim_kernel_run(
        SIM_CLOCK_VIRTUAL, [](void *ctx) { (*static_cast<const std::function<void()> *>(ctx))(); },
        const_cast<std::function<void()> *>(&body), 10);
}
