// Runs a test body on a kernel thread of a fresh virtual-time kernel with an
// empty store of names.
#pragma once

#include <cstdint>

#include "rcnode.h"
#include "zvrt_test_util.h"
#include "zvrt.h"

namespace rcevt_test {

constexpr uint16_t kBodyPriority = 20;

template <typename F>
void in_kernel(F f) {
    rcnode_store_reset();
    zvrt_test::in_os_kernel(f, kBodyPriority);
}

using zvrt_test::spawn;

// Counts of the 19.2 MHz counter in a number of milliseconds.
constexpr uint64_t ms_counts(uint64_t ms) { return ms * 19200; }

}  // namespace rcevt_test
