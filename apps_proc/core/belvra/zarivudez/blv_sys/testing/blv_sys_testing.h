// The ADC handle and the memory monitor for tests with a fresh chip.
#pragma once

// Forgets the ADC handle and its mutex, and the monitor (stopped and
// deleted first when it runs), inside the chip that made them.
void blv_sys_testing_forget();
