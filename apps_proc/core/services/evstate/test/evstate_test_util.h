// Runs a test body on a kernel thread of a fresh virtual-time kernel with an
// empty store of names.
#pragma once

#include <cstdint>

#include "rcnode.h"
#include "zvrt_test_util.h"
#include "zvrt.h"

namespace evstate_test {

template <typename F>
void in_kernel(F f) {
    rcnode_store_reset();
    zvrt_test::in_os_kernel(f, 20);
}

using zvrt_test::spawn;

}  // namespace evstate_test
