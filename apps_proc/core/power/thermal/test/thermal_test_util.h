// What the thermal engine's tests share: a fresh chip with the graph, the
// file store, the sensors and the logs, and reading the logs back.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "dsr.h"
#include "dsr_testing.h"
#include "efs_pending_testing.h"
#include "npa.h"
#include "npa_resource.h"
#include "npa_testing.h"
#include "sim_tsens.h"
#include "thermal_task_internal.h"
#include "timer_test_util.h"
#include "ulog_core.h"
#include "ulog_testing.h"

namespace thermal_test {

inline void run(const std::function<void()> &body) {
    timer_test::with_timers(
        [&] {
            dsr_init();
            ulog_testing_forget_all();
            npa_testing_forget_all();
            npa_init();
            efs_pending_reset();
            thermal_testing_forget_all();
            for (uint32_t s = 0; s < SIM_TSENS_SENSORS; ++s) sim_tsens_free(s);
            sim_tsens_ambient(25000);
            body();
        },
        dsr_test::add_records);
}

// Lines written to a thermal log since the last look (level 0..3).
inline std::vector<std::string> lines(int level) {
    static const char *const names[] = {"therm WarningError", "therm Info", "therm Debug", "therm Stats"};
    return ulog_testing::new_lines(ulog_core_find(names[level]));
}

inline bool logged(int level, const std::string &text) {
    for (const std::string &l : lines(level))
        if (l.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace thermal_test
