// Test support of the application helpers.
#pragma once

extern "C" {
// Forgets the helper clients' handles, counts and state (a fresh chip).
void iotapp_testing_reset(void);
}

extern "C" {
// Forgets the start-up loader's instances and count.
void iotapp_dam_app_testing_forget(void);
}
