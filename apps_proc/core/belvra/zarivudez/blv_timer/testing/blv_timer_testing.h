// Module timers for tests that start a fresh kernel.
#pragma once

// Forgets the service (its thread, queue and semaphores went with the kernel).
void blv_timer_testing_forget();
