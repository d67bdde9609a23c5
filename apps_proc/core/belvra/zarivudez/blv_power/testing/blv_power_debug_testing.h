// The power-debug locks and the shutdown checker for tests that start a
// fresh kernel.
#pragma once

// Forgets the locks, the registered callbacks and the checker's run.
void blv_power_debug_testing_forget();
