// The power-debug locks and the shutdown checker for tests that start a
// fresh kernel.
#pragma once

// Forgets the locks, the registered callbacks, the checker's run and the
// shutdown-ready flag.
void blv_power_debug_testing_forget();
// A raised shutdown-ready flag then powers nothing off.
void blv_power_testing_keep_power(bool keep);
