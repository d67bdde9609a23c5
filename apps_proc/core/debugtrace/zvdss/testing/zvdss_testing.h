// For tests of the trace component: its state forgotten, as at a new boot
// of the chip (the driver framework forgets its devices the same way).
#pragma once

void zvdss_testing_reset(void);
