// The PMIC drivers' tests: a fresh chip with the timer and deferred
// services, the drivers started with pm unless asked not to.
#pragma once

#include <functional>

#include "dsr.h"
#include "npa_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "timer_test_util.h"
#include "ulog_text.h"

namespace pmic_test {

// The deferred-service workers' records beside the timer service's.
inline void dsr_records(rcinit_test::TestTable &t) {
    for (const char *name : {"dsr_isr_0", "dsr_isr_1", "dsr_isr_2", "dsr_isr_3"}) t.task(name, 0, 4, nullptr, 2048);
    for (const char *name : {"dsr_workloop_0", "dsr_workloop_1"}) t.task(name, 0, 147, nullptr, 2048);
}

inline void with_pmic(const std::function<void()> &body, bool start = true) {
    timer_test::with_timers(
        [&] {
            ulog_text::forget_all();
            npa_testing_forget_all();
            pm_testing_forget();
            dsr_init();
            if (start) pm();
            body();
        },
        dsr_records);
}

}  // namespace pmic_test
