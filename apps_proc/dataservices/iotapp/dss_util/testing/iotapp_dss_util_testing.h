// Test support of the data-call contexts.
#pragma once

extern "C" {
// Forgets the contexts and the task (a fresh kernel).
void iot_dss_testing_forget(void);
}
