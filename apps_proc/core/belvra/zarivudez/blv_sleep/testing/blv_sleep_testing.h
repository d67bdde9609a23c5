// Deep sleep for tests that start a fresh kernel.
#pragma once

// Forgets the deep-sleep event (it went with the kernel) and the counters;
// the sleep time is 5 s again.
void blv_sleep_testing_forget();
