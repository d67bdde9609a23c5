// The GPIO monitor for tests that start a fresh kernel.
#pragma once

// Ends the monitor's thread and forgets its table, interval and events.
void blv_gpio_testing_forget();
