// UART 2 for tests.
#pragma once

// Forgets the CAN line (its thread and events went with the kernel).
void blv_uart2_testing_forget();
