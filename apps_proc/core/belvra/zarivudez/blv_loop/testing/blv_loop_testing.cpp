/*
 * Resets the loop's shared state to its initial value between test kernels.
 */
#include "blv_loop_testing.h"

#include "blv_loop_state.h"

void blv_loop_testing_forget() { blv_loop_internal::g_loop = {}; }
