// What tests see of the environment's stand-in.
#pragma once

// Forgets the variables held in memory and the cached selections (the next
// read loads them from the "env" partition again); called inside the chip
// whose kernel made the lock.
void blv_env_pending_forget();
// Drops the cached selections, as a reset does; the variables stay.
void blv_env_pending_reboot();
