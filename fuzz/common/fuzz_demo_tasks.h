// The demo's two application tasks in fuzz targets of their console rows:
// waiting until both ran what a row queued, and a line's words as the
// console hands them to a row (the texts stay the caller's).
#pragma once

#include <string>
#include <vector>

#include "multi_app_testing.h"
#include "zvcli.h"
#include "zvrt.h"

namespace fuzz_demo_tasks {

// Returns once both tasks are idle with nothing queued; a task that never
// gets there is a fault.
inline void settle() {
    for (int i = 0; i < 1000; ++i) {
        if (multi_app_testing_queued(0) == 0 && multi_app_testing_queued(1) == 0 && multi_app_testing_busy(0) == 0 &&
            multi_app_testing_busy(1) == 0)
            return;
        zvrt_thread_sleep_ticks(1);
    }
    __builtin_trap();
}

// The words as console parameters pointing into them, numbers parsed.
inline std::vector<zvcli_parameter> borrowed(std::vector<std::string> &words) {
    std::vector<zvcli_parameter> params;
    for (std::string &s : words) {
        zvcli_parameter p{s.data(), 0, 0};
        p.value_valid = zvcli_parse_integer(p.text, &p.value);
        params.push_back(p);
    }
    return params;
}

}  // namespace fuzz_demo_tasks
