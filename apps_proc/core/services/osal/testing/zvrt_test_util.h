// Test helpers of components that stand on the OS layer: a fresh
// virtual-time kernel with the OS layer up, and threads made in one call.
#pragma once

#include <cstdint>

#include "zv_kernel_test.h"
#include "zvrt.h"

namespace zvrt_test {

// Runs f on a kernel thread of a fresh kernel, after bringing the OS layer up
// as the application-define step would.
template <typename F>
void in_os_kernel(F &&f, uint32_t priority) {
    zv_test::run_in_kernel(
        [&] {
            zvrt_thread_lists_init();
            zvrt_tls_init();
            f();
        },
        priority);
}

// Creates a thread with a 4 KB stack; null when the OS layer refuses.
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

}  // namespace zvrt_test
