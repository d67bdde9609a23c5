// The device-information handle for tests with a fresh start.
#pragma once

// Forgets the handle.
void blv_devinfo_testing_forget();
