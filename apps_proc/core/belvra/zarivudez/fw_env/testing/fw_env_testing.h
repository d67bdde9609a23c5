// The firmware environment for tests that start a fresh kernel.
#pragma once

// Forgets the block and the lock (made again by the next fw_env_init).
void fw_env_testing_forget();

// Starts the environment over two copies in RAM, blank (the defaults are
// written): 0, or -1. fw_env_core_deinit ends it.
int fw_env_testing_ram_start();
