// The SMS service for tests that start a fresh kernel.
#pragma once

// Forgets the thread and the client (they went with the last kernel).
void blv_sms_testing_forget();
