// The PMIC drivers' tests: a fresh chip with the timer and deferred
// services, the drivers started with pm unless asked not to.
#pragma once

#include <functional>

#include "dsr.h"
#include "dsr_testing.h"
#include "npa_testing.h"
#include "pm.h"
#include "pmic_testing.h"
#include "timer_test_util.h"
#include "ulog_text.h"

namespace pmic_test {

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
        dsr_test::add_records);
}

}  // namespace pmic_test
