// The trace component on a fresh chip, with the diagnostic task when the
// commands are tested, and the capture decoded as the host tool decodes it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chipinfo.h"
#include "dalsys_test_chip.h"
#include "err.h"
#include "err_reset.h"
#include "diag_testing.h"
#include "memory_map_testing.h"
#include "npa_testing.h"
#include "pm.h"
#include "clock_driver.h"
#include "clock_testing.h"
#include "sim_trace.h"
#include "sydb.h"
#include "trace_decode.h"
#include "tracer.h"
#include "zvdss_control.h"
#include "zvdss_testing.h"
#include "zvrt_mem.h"

namespace zvdss_test {

constexpr uint32_t kImageEnd = 0x81900000u;

struct TraceSetup {
    bool control = true;       // run zvdss_control
    bool tracer = true;        // run tracer_simple
    uint32_t config_word = 0;  // the tracer's configuration word before start-up
    bool fatal_path = false;   // the fatal-error service up first (crash callbacks)
    bool capture = false;      // the buffer sink, the STM and every event on at start-up
};
inline TraceSetup g_setup;

// What start-up runs for the trace component (group 0 and 1).
inline void start_trace() {
    if (g_setup.fatal_path) err_init();
    kernel_boot_test::memory_map_up(kImageEnd);
    product_buffer_init();
    clock_testing_local_clocks();   // the trace clock and the SD rail the component votes on (no power processor here)
    pm();
    zvdss_testing_reset();
    *reinterpret_cast<volatile uint32_t *>(shared_imem_get_base()) = g_setup.config_word;
    zvdss();
    if (g_setup.tracer) tracer_simple();
    zvdss_err();
    if (g_setup.control) zvdss_control();
    if (g_setup.capture) {
        zvdss_sink_set(ZVDSS_SINK_ETB);
        zvdss_stm_set(1);
        tracer_event_control(TRACER_EVENT_ALL, 1);
    }
}

// With the diagnostic task: the trace component starts in its group 1.
template <typename F>
void with_trace_diag(F body, TraceSetup s = {}) {
    g_setup = s;
    diag_testing::Options opt;
    opt.group1_init = start_trace;
    diag_testing::with_diag([&] {
        sim_trace::take_log();
        body();
    }, opt);
}

// Without it (the diagnostic tables are registered all the same).
template <typename F>
void with_trace(F body, TraceSetup s = {}, bool debug = true) {
    g_setup = s;
    sim_chip_config config = {};
    config.irq_fd = -1;
    config.debug_disabled = debug ? 0 : 1;
    dalsys_test::run(
        [&] {
            npa_testing_forget_all();
            start_trace();
            sim_trace::take_log();
            body();
        },
        &config);
}

inline std::vector<std::string> decoded() {
    std::string error;
    std::vector<std::string> out;
    for (const auto &r : trace_decode::decode(sim_trace::capture(), &error)) out.push_back(trace_decode::format(r));
    EXPECT_EQ(error, "");
    return out;
}

inline std::vector<trace_decode::Record> records() {
    std::string error;
    return trace_decode::decode(sim_trace::capture(), &error);
}

}  // namespace zvdss_test
