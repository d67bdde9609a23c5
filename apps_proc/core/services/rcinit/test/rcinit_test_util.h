// A start-up table built by a test, and a boot of the framework over it in a
// fresh virtual-time kernel: "kernel_root" starts the framework, and an
// observer thread (priority 200) runs the test's checks and stops the kernel.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "rcevt.h"
#include "rcinit.h"
#include "rcinit_internal.h"
#include "rcinit_testing.h"
#include "rcnode.h"
#include "sim_kernel.h"
#include "zvrt.h"
#include "zvrt_test_util.h"

namespace rcinit_test {

// A trace the table's functions write.
inline std::string g_trace;



inline std::function<void()> g_observer;

using zvrt_test::spawn;

inline void boot(TestTable &table, std::function<void()> observer) {
    rcnode_store_reset();
    rcinit_table_use(table.finish());
    g_lines.clear();
    g_trace.clear();
    rcinit_log_hook_set([](const char *line) { g_lines.emplace_back(line); });
    g_observer = std::move(observer);
    sim_kernel_boot(SIM_CLOCK_VIRTUAL, [](void *) {
        zvrt_thread_lists_init();
        zvrt_tls_init();
        spawn("kernel_root", 1, [](void *) { rcinit_thread_start(); }, nullptr);
        spawn("observer", 200, [](void *) {
            g_observer();
            sim_kernel_stop();
        }, nullptr);
    });
    rcinit_log_hook_set(nullptr);
    rcinit_table_use(nullptr);
}



inline void sleep_ms(uint32_t ms) { zvrt_thread_sleep_ticks(ms / 10); }

}  // namespace rcinit_test
