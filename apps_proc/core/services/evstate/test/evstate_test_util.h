// Runs a test body on a kernel thread of a fresh virtual-time kernel with an
// empty store of names.
#pragma once

#include <cstdint>

#include "rcnode.h"
#include "zv_kernel_test.h"
#include "zvrt.h"

namespace evstate_test {

template <typename F>
void in_kernel(F f) {
    rcnode_store_reset();
    zv_test::run_in_kernel(
        [&] {
            zvrt_thread_lists_init();
            zvrt_tls_init();
            f();
        },
        20);
}

inline zvrt_thread spawn(const char *name, uint16_t priority, zvrt_thread_entry entry, void *arg) {
    zvrt_thread_attr attr;
    zvrt_thread_attr_init(&attr);
    zvrt_thread_attr_set_name(&attr, name);
    zvrt_thread_attr_set_priority(&attr, priority);
    zvrt_thread_attr_set_stack_size(&attr, 4096);
    zvrt_thread t = nullptr;
    return zvrt_thread_create(&t, &attr, entry, arg) == 0 ? t : nullptr;
}

}  // namespace evstate_test
