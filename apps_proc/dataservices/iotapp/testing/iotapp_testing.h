// Test support of the application helpers.
#pragma once

extern "C" {
// Forgets the helper clients' handles, counts and state (a fresh chip).
void iotapp_testing_reset(void);
}
