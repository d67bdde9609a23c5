// The firmware environment for tests that start a fresh kernel.
#pragma once

// Forgets the block and the lock (made again by the next fw_env_init).
void fw_env_testing_forget();
