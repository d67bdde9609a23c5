// The message loop for tests that start a fresh kernel.
#pragma once

// Forgets the loop (its thread, queue and history went with the kernel).
void blv_loop_testing_forget();
