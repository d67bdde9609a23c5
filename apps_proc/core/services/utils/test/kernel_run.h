// Runs a test body on a kernel thread in virtual time.
#pragma once

#include <functional>

#include "zv_kernel_test.h"

inline void in_kernel(const std::function<void()> &body) {
    zv_test::run_in_kernel(body);
}
