// A clock that stays off is the controller's doing (its model's knob).
#include "clock_testing.h"

#include "sim_clk.h"

extern "C" int clock_testing_refuse(const char *name, int stays_off, dal_result enable_result) {
    const int branch = clock_testing_branch(name);
    if (branch < 0) return -1;
    sim_clk_branch_stuck_off(uint32_t(branch), stays_off);
    return clock_testing_fail_enables(name, enable_result);
}
