// The sleep tests' graph: a fresh NPA graph with its workers on a
// virtual-time kernel and the sleep logs, for a body that defines what it
// needs.
#pragma once

#include <functional>

#include "dsr.h"
#include "dsr_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sleep_log.h"
#include "ulog_text.h"
#include "zv_kernel_test.h"

namespace sleep_test {

inline void run_on_graph(const std::function<void()> &body) {
    // Per graph: a test of another chip in the same process may have put a
    // table of its own in use since.
    const dsr_test::Records records;
    zv_test::run_in_kernel(
        [&] {
            dsr_init();
            ulog_text::forget_all();
            npa_testing_forget_all();
            npa_init();
            sleep_fw::log_init(4);
            body();
        },
        100);
}

}  // namespace sleep_test
